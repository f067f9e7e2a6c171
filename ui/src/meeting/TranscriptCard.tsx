import { useMemo } from "react";
import { Button } from "../components/Button";
import { useLocale } from "../locale";
import { mergeSegments } from "./segments";
import { TranscriptRows } from "./TranscriptRows";

interface TranscriptCardProps {
  segments: unknown;
  transcript: string;
  canTranscribeAgain: boolean;
  onTranscribeAgain: () => void;
  copied: boolean;
  onCopy: (text: string) => void;
}

export function TranscriptCard({ segments, transcript, canTranscribeAgain, onTranscribeAgain, copied, onCopy }: TranscriptCardProps) {
  const { t } = useLocale();
  const rows = useMemo(() => mergeSegments(segments), [segments]);
  const copyText = useMemo(() => (rows.length ? rows.map((row) => row.text).join("\n\n") : transcript), [rows, transcript]);

  return (
    <section className="pane-card mv-column" aria-labelledby="mv-transcript-title">
      <div className="mv-column-head">
        <h2 id="mv-transcript-title" className="pane-title font-display">
          {t("transcript")}
        </h2>
        <div className="mv-actions">
          {canTranscribeAgain && (
            <Button variant="ghost" onClick={onTranscribeAgain}>
              {t("transcribeAgain")}
            </Button>
          )}
          <Button variant="ghost" disabled={!copyText} onClick={() => onCopy(copyText)}>
            {copied ? t("copied") : t("copyTranscript")}
          </Button>
        </div>
      </div>
      {rows.length ? <TranscriptRows rows={rows} /> : <p className="mv-plain">{transcript || t("transcriptEmpty")}</p>}
    </section>
  );
}
