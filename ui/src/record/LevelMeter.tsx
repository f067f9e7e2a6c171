const kBars = 24;

// Lit bars follow the level; each bar stands a little taller than the one before.
export function LevelMeter({ level, label }: { level: number; label: string }) {
  return (
    <div className="level-meter" title={label} aria-hidden="true" data-testid="level-meter">
      {Array.from({ length: kBars }, (_, n) => (
        <span
          key={n}
          className={level > n / kBars ? "level-bar level-bar-lit" : "level-bar"}
          style={{ height: 8 + (28 * n) / kBars }}
        />
      ))}
    </div>
  );
}
