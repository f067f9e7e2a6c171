import { Button } from "../components/Button";

interface WhisperModelRowProps {
  title: string;
  help: string;
  present: boolean;
  selected: boolean;
  onSelect: () => void;
  onDownload: () => void;
  presentLabel: string;
  missingLabel: string;
  downloadLabel: string;
}

export function WhisperModelRow(props: WhisperModelRowProps) {
  const { title, help, present, selected, onSelect, onDownload } = props;
  return (
    <div className="sv-row">
      <div className="sv-row-text">
        <p className="sv-row-title">{title}</p>
        <p className="pane-help">{help}</p>
        <p className="sv-row-state">{present ? props.presentLabel : props.missingLabel}</p>
      </div>
      <div className="sv-row-actions">
        <Button variant={selected ? "default" : "outline"} aria-pressed={selected} onClick={onSelect}>
          {title}
        </Button>
        {!present && (
          <Button variant="outline" onClick={onDownload}>
            {props.downloadLabel}
          </Button>
        )}
      </div>
    </div>
  );
}
