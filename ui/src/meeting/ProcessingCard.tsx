import * as Progress from "@radix-ui/react-progress";
import type { MeetingStatus } from "../commands";
import { fillPlaceholder, useLocale } from "../locale";
import { clampPercent } from "../percent";

const kNotesFill = 70;
const kUnknownFill = 40;

export function showsProcessing(status: MeetingStatus, separating: boolean): boolean {
  return status === "transcribing" || status === "summarizing" || separating;
}

interface ProcessingCardProps {
  status: MeetingStatus;
  percent: number;
  separating: boolean;
}

export function ProcessingCard({ status, percent, separating }: ProcessingCardProps) {
  const { t } = useLocale();
  const known = status === "transcribing" && percent > 0;
  const line = separating ? t("diarizing") : status === "summarizing" ? t("summarizing") : t("transcribing");
  const fill = known ? clampPercent(percent) : status === "summarizing" ? kNotesFill : kUnknownFill;

  return (
    <section className="pane-card mv-processing" aria-live="polite">
      <p className="mv-processing-line font-display">
        {line}
        {known && ` ${fillPlaceholder(t("transcribingPct"), "{pct}", String(fill))}`}
      </p>
      <p className="pane-help">{t("processingHint")}</p>
      <Progress.Root className="mv-bar" value={known ? fill : null} aria-label={line}>
        <Progress.Indicator
          className={known ? "mv-bar-fill" : "mv-bar-fill animate-pulse"}
          data-testid="processing-fill"
          style={{ width: `${fill}%` }}
        />
      </Progress.Root>
    </section>
  );
}
