import { Button } from "../components/Button";
import type { ExportFormat, Meeting } from "../commands";
import { useLocale } from "../locale";
import { formatDuration, formatMeetingDate } from "../library/meetingFormat";

interface MeetingHeaderProps {
  meeting: Meeting;
  onBack: () => void;
  onExport: (format: ExportFormat) => void;
  onDelete: () => void;
}

export function MeetingHeader({ meeting, onBack, onExport, onDelete }: MeetingHeaderProps) {
  const { t, locale } = useLocale();

  return (
    <header className="mv-header">
      <div className="mv-header-text">
        <button type="button" className="mv-back" onClick={onBack}>
          {`← ${t("libraryTitle")}`}
        </button>
        <h1 className="mv-title font-display">{formatMeetingDate(meeting.createdMs, locale)}</h1>
        <p className="pane-help">{`${formatDuration(meeting.durationMs)} · ${meeting.language}`}</p>
      </div>
      <div className="mv-actions">
        <Button variant="outline" onClick={() => onExport("md")}>
          {t("exportMd")}
        </Button>
        <Button variant="outline" onClick={() => onExport("txt")}>
          {t("exportTxt")}
        </Button>
        <Button variant="ghost" onClick={onDelete}>
          {t("delete")}
        </Button>
      </div>
    </header>
  );
}
