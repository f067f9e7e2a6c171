import { memo, useMemo } from "react";
import { Button } from "../components/Button";
import { useLocale } from "../locale";

// Streamed notes grow at the end only. Cut at line breaks into pieces of about this size,
// every piece but the last stays as it is in the page while tokens arrive; only the last is
// laid out anew on each frame, so it is kept short.
const kPieceChars = 2048;

export function notesPieces(text: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (text.length - start > kPieceChars) {
    const cut = text.indexOf("\n", start + kPieceChars);
    if (cut < 0) break;
    pieces.push(text.slice(start, cut + 1));
    start = cut + 1;
  }
  pieces.push(text.slice(start));
  return pieces;
}

const NotesPiece = memo(function NotesPiece({ text }: { text: string }) {
  return <span className="mv-notes-piece">{text}</span>;
});

interface NotesCardProps {
  text: string;
  notesOff: boolean;
  copied: boolean;
  onCopy: (text: string) => void;
}

export function NotesCard({ text, notesOff, copied, onCopy }: NotesCardProps) {
  const { t } = useLocale();
  const pieces = useMemo(() => notesPieces(text), [text]);

  return (
    <section className="pane-card mv-column" aria-labelledby="mv-notes-title">
      <div className="mv-column-head">
        <h2 id="mv-notes-title" className="pane-title font-display">
          {t("notes")}
        </h2>
        <div className="mv-actions">
          <Button variant="ghost" disabled={!text} onClick={() => onCopy(text)}>
            {copied ? t("copied") : t("copyNotes")}
          </Button>
        </div>
      </div>
      {text ? (
        <pre className="mv-notes" data-testid="notes-text">
          {pieces.map((piece, index) => (
            <NotesPiece key={index} text={piece} />
          ))}
        </pre>
      ) : (
        <p className="mv-plain">{notesOff ? t("notesEmptyOff") : t("notesEmpty")}</p>
      )}
    </section>
  );
}
