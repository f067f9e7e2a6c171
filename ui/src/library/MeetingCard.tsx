import * as Progress from "@radix-ui/react-progress";
import { memo, useId } from "react";
import { Button } from "../components/Button";
import type { Meeting } from "../commands";
import { fillPlaceholder, useLocale } from "../locale";
import { clampPercent } from "../percent";
import { formatDuration, formatMeetingDate, statusLabel } from "./meetingFormat";

interface MeetingCardProps {
  meeting: Meeting;
  // The last transcription percentage received for this meeting, if any.
  pct: number | undefined;
  onOpen: (id: string) => void;
  onDelete: (meeting: Meeting, button: HTMLButtonElement) => void;
}

// How much of the bar pulses while no percentage has come in.
const kUnknownFill = 40;

function isWorking(status: string): boolean {
  return status === "transcribing" || status === "summarizing";
}

export const MeetingCard = memo(function MeetingCard({ meeting, pct, onOpen, onDelete }: MeetingCardProps) {
  const { t, locale } = useLocale();
  const dateId = useId();
  const working = isWorking(meeting.status);
  const details = [formatDuration(meeting.durationMs), statusLabel(meeting.status, t)];
  if (working && pct !== undefined) details.push(fillPlaceholder(t("transcribingPct"), "{pct}", String(clampPercent(pct))));

  return (
    <li className="meeting-card" data-meeting-id={meeting.id}>
      <div className="meeting-card-text">
        <p className="meeting-card-date" id={dateId}>
          {formatMeetingDate(meeting.createdMs, locale)}
        </p>
        <p className="meeting-card-details">{details.join(" · ")}</p>
        {working && <MeetingProgress pct={pct} label={statusLabel(meeting.status, t)} />}
      </div>
      <div className="meeting-card-actions">
        <Button variant="outline" aria-describedby={dateId} onClick={() => onOpen(meeting.id)}>
          {t("open")}
        </Button>
        <Button variant="ghost" aria-describedby={dateId} onClick={(event) => onDelete(meeting, event.currentTarget)}>
          {t("delete")}
        </Button>
      </div>
    </li>
  );
}, sameCard);

// Only what a card shows decides whether it renders again: every search answers fresh
// objects for the same meetings, and a long library should redraw only what changed.
function sameCard(before: MeetingCardProps, after: MeetingCardProps): boolean {
  const a = before.meeting;
  const b = after.meeting;
  return (
    a.id === b.id &&
    a.createdMs === b.createdMs &&
    a.durationMs === b.durationMs &&
    a.status === b.status &&
    before.pct === after.pct &&
    before.onOpen === after.onOpen &&
    before.onDelete === after.onDelete
  );
}

function MeetingProgress({ pct, label }: { pct: number | undefined; label: string }) {
  const known = pct !== undefined && pct > 0;
  const width = known ? clampPercent(pct) : kUnknownFill;
  return (
    <Progress.Root className="meeting-progress" value={known ? width : null} aria-label={label}>
      <Progress.Indicator
        className={known ? "meeting-progress-fill" : "meeting-progress-fill animate-pulse"}
        style={{ width: `${width}%` }}
      />
    </Progress.Root>
  );
}
