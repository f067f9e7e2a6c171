import { useLocale } from "../locale";

export function NotesChoice({ onChoose }: { onChoose: (summaries: boolean) => void }) {
  const { t } = useLocale();
  return (
    <section className="boot-choice">
      <h1 className="boot-choice-title">{t("modeTitle")}</h1>
      <button type="button" className="boot-card" onClick={() => onChoose(false)}>
        <span className="boot-card-title">{t("modeTranscript")}</span>
        <span className="boot-card-help">{t("modeTranscriptHelp")}</span>
      </button>
      <button type="button" className="boot-card" onClick={() => onChoose(true)}>
        <span className="boot-card-title">{t("modeNotes")}</span>
        <span className="boot-card-help">{t("modeNotesHelp")}</span>
      </button>
    </section>
  );
}
