import { useLayoutEffect } from "react";
import { Button } from "../components/Button";
import { isDesktopShell } from "../bridge";
import { useLocale } from "../locale";
import type { TextKey } from "../strings";
import { LevelMeter } from "./LevelMeter";
import { RecordClock } from "./RecordClock";
import { isBusy, useRecordingSession, type RecordPhase } from "./RecordingSession";
import { SourceToggle } from "./SourceToggle";

const kRecordLabels: Record<RecordPhase, TextKey> = {
  idle: "record",
  arming: "arming",
  recording: "stop",
  stopping: "stopping",
  importing: "record",
};

// The recording itself lives in RecordingSession, so this view only shows it.
export function RecordView() {
  const { t } = useLocale();
  const session = useRecordingSession();
  // Before the first paint, so an ended recording's clock is never drawn.
  const { enterView } = session;
  useLayoutEffect(enterView, [enterView]);
  const inShell = isDesktopShell();
  const { phase } = session;
  const recording = phase === "recording";
  const switchesOff = !inShell || phase !== "idle";

  return (
    <section className="app-view record-view" aria-label={t("navRecord")} data-view="record">
      {!inShell && (
        <div className="view-alert" role="alert">
          <p className="view-alert-title">{t("shellTitle")}</p>
          <p>{t("shellBody")}</p>
        </div>
      )}
      <div className="record-card">
        <div className="record-sources" data-tour="record-sources">
          <SourceToggle
            label={t("sourceMic")}
            help={t("sourceMicHelp")}
            checked={session.mic}
            disabled={switchesOff}
            onChange={(on) => session.setSource("mic", on)}
          />
          <SourceToggle
            label={t("sourceSystem")}
            help={t("sourceSystemHelp")}
            checked={session.system}
            disabled={switchesOff}
            onChange={(on) => session.setSource("system", on)}
          />
        </div>
        <RecordClock running={recording} startedAt={session.startedAt} lastElapsedMs={session.lastElapsedMs} />
        <Button
          size="lg"
          variant={recording ? "default" : "outline"}
          className="record-button"
          data-tour="record-button"
          aria-pressed={recording}
          aria-busy={isBusy(phase)}
          aria-disabled={isBusy(phase) || undefined}
          disabled={!inShell}
          onClick={session.pressRecord}
        >
          {t(kRecordLabels[phase])}
        </Button>
        <LevelMeter level={recording ? session.level : 0} label={t("meter")} />
        <RecordMessages notice={session.notice} error={session.error} />
        <p className="record-hint">{t("emptyHint")}</p>
        <div className="record-import">
          <Button variant="outline" disabled={!inShell || phase !== "idle"} onClick={session.importFile}>
            {t(phase === "importing" ? "importing" : "importAudio")}
          </Button>
          <p className="record-hint">{t("importAudioHelp")}</p>
        </div>
      </div>
    </section>
  );
}

function RecordMessages({ notice, error }: { notice: string; error: string }) {
  return (
    <>
      {notice && (
        <p className="record-notice" role="status">
          {notice}
        </p>
      )}
      {/* Always present so that a new error is announced when it appears. */}
      <div role="alert" className="record-error-slot">
        {error && <p className="record-error">{error}</p>}
      </div>
    </>
  );
}
