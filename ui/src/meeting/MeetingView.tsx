import { useState } from "react";
import { errorText } from "../bridge";
import { Button } from "../components/Button";
import { deleteMeeting, exportMeeting, type ExportFormat, type Meeting } from "../commands";
import { translateErrorCode, useLocale } from "../locale";
import { MeetingErrorBoundary } from "./MeetingErrorBoundary";
import { MeetingHeader } from "./MeetingHeader";
import { NotesCard } from "./NotesCard";
import { PlaybackCard } from "./PlaybackCard";
import { ProcessingCard, showsProcessing } from "./ProcessingCard";
import { saveTextDownload } from "./saveDownload";
import { TranscriptCard } from "./TranscriptCard";
import { useCopy } from "./useCopy";
import { isBlank, useMeeting, type MeetingState } from "./useMeeting";

// One meeting: its processing, recording, transcript and notes.
export type MeetingViewProps = {
  meetingId: string;
  onBack: () => void;
  onDeleted: () => void;
};

function BackToLibrary({ message, onBack }: { message: string; onBack: () => void }) {
  const { t } = useLocale();
  return (
    <div className="pane-alert" role="alert">
      <p>{message}</p>
      <Button variant="outline" onClick={onBack}>
        {t("navLibrary")}
      </Button>
    </div>
  );
}

function ErrorBox({ state, meeting }: { state: MeetingState; meeting: Meeting }) {
  const { t } = useLocale();
  // The core keeps why processing failed, a code among its sentences; the page shows it
  // beside its own error line, unless that line already says the same.
  const why = meeting.status === "error" ? translateErrorCode(meeting.error, t) : "";
  const stored = why !== state.error ? why : "";
  if (!state.error && !stored) return null;
  const retry = !state.error
    ? null
    : isBlank(meeting.transcript)
      ? state.retryProcessing
      : isBlank(meeting.summaryMd)
        ? state.retryNotes
        : null;

  return (
    <div className="pane-alert" role="alert">
      {state.error && <p>{state.error}</p>}
      {stored && <p>{stored}</p>}
      {retry && (
        <Button variant="outline" onClick={retry}>
          {t("retry")}
        </Button>
      )}
    </div>
  );
}

// Why the last export or deletion failed. It stands apart from the processing error box, whose
// "Try again" would start processing that these actions have nothing to do with.
function ActionErrorLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <div className="pane-alert" role="alert">
      <p>{text}</p>
    </div>
  );
}

function MeetingPage({ meetingId, onBack, onDeleted }: MeetingViewProps) {
  const { t } = useLocale();
  const state = useMeeting(meetingId);
  const { copied, copy } = useCopy();
  const [actionError, setActionError] = useState("");
  const { meeting } = state;

  if (!meeting) {
    if (state.loading) return <p className="pane-help">{t("loadingMeeting")}</p>;
    return <BackToLibrary message={state.error || t("libraryError")} onBack={onBack} />;
  }

  const actionFailed = (failure: unknown) => setActionError(translateErrorCode(errorText(failure), t));
  const onExport = (format: ExportFormat) => {
    setActionError("");
    exportMeeting(meetingId, format).then(({ filename, text }) => saveTextDownload(filename, text), actionFailed);
  };
  const onDelete = () => {
    setActionError("");
    deleteMeeting(meetingId).then(onDeleted, actionFailed);
  };
  const notes = state.liveNotes || meeting.summaryMd;

  return (
    <>
      <MeetingHeader meeting={meeting} onBack={onBack} onExport={onExport} onDelete={onDelete} />
      {showsProcessing(meeting.status, state.separating) && (
        <ProcessingCard status={meeting.status} percent={state.percent} separating={state.separating} />
      )}
      <ErrorBox state={state} meeting={meeting} />
      <ActionErrorLine text={actionError} />
      <PlaybackCard wavPath={meeting.wavPath} />
      <div className="mv-columns">
        <TranscriptCard
          segments={meeting.segments}
          transcript={meeting.transcript}
          canTranscribeAgain={!!meeting.wavPath && meeting.status !== "transcribing"}
          onTranscribeAgain={state.transcribeAgain}
          copied={copied === "transcript"}
          onCopy={(text) => copy("transcript", text)}
        />
        <NotesCard
          text={notes}
          notesOff={state.notesSetting === false}
          copied={copied === "notes"}
          onCopy={(text) => copy("notes", text)}
        />
      </div>
    </>
  );
}

export function MeetingView(props: MeetingViewProps) {
  const { t } = useLocale();
  return (
    <section className="app-view mv-view" data-view="meeting" data-meeting-id={props.meetingId}>
      <MeetingErrorBoundary
        resetKey={props.meetingId}
        fallback={<BackToLibrary message={t("meetingDetailError")} onBack={props.onBack} />}
      >
        <MeetingPage {...props} />
      </MeetingErrorBoundary>
    </section>
  );
}
