import { Button } from "../components/Button";
import { useLocale } from "../locale";
import { clampPercent } from "../percent";
import { bootStatusText, withoutPhaseWord, type BootstrapProgress } from "./bootStatus";

interface BootProgressProps {
  progress: BootstrapProgress;
  log: readonly string[];
  error: string;
  onRetry: () => void;
  onTranscriptOnly?: (() => void) | undefined;
}

export function BootProgress({ progress, log, error, onRetry, onTranscriptOnly }: BootProgressProps) {
  const { t } = useLocale();
  const sliding = !error && progress.percent < 0;
  const showPercent = !error && progress.percent >= 0;
  const lines = log.length > 0 ? log : [bootStatusText(t, progress)];

  return (
    <section className="boot-progress">
      <div className="boot-track">
        <div
          className={sliding ? "boot-fill boot-fill-sliding" : "boot-fill"}
          data-testid="boot-fill"
          style={sliding ? undefined : { width: `${clampPercent(progress.percent)}%` }}
        />
      </div>
      <div className="boot-percent font-display" data-testid="boot-percent">
        {showPercent ? `${progress.percent}%` : ""}
      </div>
      <ul className="boot-log font-display" aria-live="polite">
        {lines.map((line, index) => (
          <li key={index}>{withoutPhaseWord(line)}</li>
        ))}
      </ul>
      {error && (
        <div className="boot-error" role="alert">
          <p className="font-display">{t("bootFailed")}</p>
          <p className="boot-error-text">{error}</p>
          <div className="boot-error-actions">
            <Button onClick={onRetry}>{t("retry")}</Button>
            {onTranscriptOnly && (
              <Button variant="outline" onClick={onTranscriptOnly}>
                {t("modeTranscript")}
              </Button>
            )}
          </div>
        </div>
      )}
    </section>
  );
}
