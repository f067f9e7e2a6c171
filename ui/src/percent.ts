// A percentage as the page shows it: a report past either end never reads or draws beyond it.
export function clampPercent(percent: number): number {
  return Math.min(100, Math.max(0, percent));
}
