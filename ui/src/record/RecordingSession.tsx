// The recording lives above the views: leaving the Record view and coming back shows the
// recording that still runs, its clock and its notices, and a stop or an import that
// finishes while another view shows still lands in the library. Once nothing runs, the view
// opens as new: elapsed 0, both sources on, no lines.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { errorText, isDesktopShell, openFileDialog, subscribeEvent, type Unsubscribe } from "../bridge";
import { importAudio, recorderStart, recorderStop, type RecordingSource } from "../commands";
import { useLocale } from "../locale";
import { isRecorderLost, translateRecorderCodes } from "./recordText";

export type RecordPhase = "idle" | "arming" | "recording" | "stopping" | "importing";

export interface RecordingState {
  mic: boolean;
  system: boolean;
  phase: RecordPhase;
  error: string;
  notice: string;
  level: number;
  // When the running recording started (page clock, ms); null when none runs.
  startedAt: number | null;
  // What the clock showed when Stop was last pressed.
  lastElapsedMs: number;
}

export interface RecordingSession extends RecordingState {
  // Called by the Record view as it opens.
  enterView: () => void;
  setSource: (source: RecordingSource, on: boolean) => void;
  pressRecord: () => void;
  importFile: () => void;
}

// Every extension the import accepts; the shell's dialog matches them in any letter case.
export const kImportExtensions = [
  "wav", "wave", "mp3", "m4a", "aac", "ogg", "oga", "flac", "webm", "mp4", "mpeg", "mpga", "opus",
] as const;

const kLevelGain = 4;

const kInitialState: RecordingState = {
  mic: true,
  system: true,
  phase: "idle",
  error: "",
  notice: "",
  level: 0,
  startedAt: null,
  lastElapsedMs: 0,
};

// What the clock shows once the recording ends now.
const stoppedClock = (s: RecordingState) => (s.startedAt === null ? s.lastElapsedMs : Date.now() - s.startedAt);

// The recorder is gone, or ended the recording by itself (its file could not be written), and
// the host has stored what it wrote: nothing records any more, so the view leaves the recording
// as a stop would. A stop already pressed keeps the time it stopped the clock at.
const recordingEnded = (s: RecordingState, error: string): Partial<RecordingState> => ({
  phase: "idle",
  error,
  notice: "",
  level: 0,
  startedAt: null,
  lastElapsedMs: s.phase === "recording" ? stoppedClock(s) : s.lastElapsedMs,
});

export function isBusy(phase: RecordPhase): boolean {
  return phase === "arming" || phase === "stopping" || phase === "importing";
}

interface RecorderEvent {
  event?: unknown;
  rms?: unknown;
  message?: unknown;
}

const RecordingContext = createContext<RecordingSession | null>(null);

export function useRecordingSession(): RecordingSession {
  const session = useContext(RecordingContext);
  if (!session) throw new Error("useRecordingSession needs a RecordingProvider");
  return session;
}

export function RecordingProvider({ onSaved, children }: { onSaved: (meetingId: string) => void; children: ReactNode }) {
  const { t } = useLocale();
  const [state, setState] = useState<RecordingState>(kInitialState);
  // Presses are judged against the phase as it is now, not as the last render saw it, so a
  // double click can't start two recordings.
  const stateRef = useRef(state);
  // A change that changes nothing draws nothing again (the view opening on a fresh state).
  const update = useCallback((change: (previous: RecordingState) => Partial<RecordingState>) => {
    const previous = stateRef.current;
    const changed = change(previous);
    const keys = Object.keys(changed) as (keyof RecordingState)[];
    if (keys.every((key) => changed[key] === previous[key])) return;
    const next = { ...previous, ...changed };
    stateRef.current = next;
    setState(next);
  }, []);

  const onSavedRef = useRef(onSaved);
  onSavedRef.current = onSaved;
  const tRef = useRef(t);
  tRef.current = t;
  // Counts recordings that ended without the view's Stop, so that a stop they cut short changes
  // nothing when its answer comes after the page has already moved on.
  const lostCount = useRef(0);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let open = true;
    let unsubscribe: Unsubscribe | null = null;
    const onEvent = (payload: RecorderEvent) => {
      if (payload === null || typeof payload !== "object") return;
      const message = typeof payload.message === "string" ? payload.message : "";
      switch (payload.event) {
        case "level": {
          const rms = typeof payload.rms === "number" && Number.isFinite(payload.rms) ? payload.rms : 0;
          update(() => ({ level: Math.min(1, Math.max(0, kLevelGain * rms)) }));
          return;
        }
        case "warning":
        case "source_lost":
          update(() => ({ notice: translateRecorderCodes(message, tRef.current) }));
          return;
        case "error": {
          const error = translateRecorderCodes(message, tRef.current);
          const { phase } = stateRef.current;
          // While it records, no command of the page waits for an answer, so an error is the
          // recording's end: the recorder ended it by itself, or is gone. While it stops, the
          // stop's own answer ends the recording, unless the recorder is gone.
          const ended = phase === "recording" || (phase === "stopping" && isRecorderLost(message));
          if (!ended) {
            update(() => ({ error }));
            return;
          }
          lostCount.current += 1;
          update((s) => recordingEnded(s, error));
          return;
        }
      }
    };
    subscribeEvent<RecorderEvent>("recorder-event", onEvent).then(
      (stop) => {
        if (open) unsubscribe = stop;
        else stop();
      },
      () => {},
    );
    return () => {
      open = false;
      unsubscribe?.();
    };
  }, [update]);

  const actions = useMemo(() => {
    const translate = (failure: unknown) => translateRecorderCodes(errorText(failure), tRef.current);

    const enterView = () => {
      if (stateRef.current.phase === "idle") update(() => kInitialState);
    };

    const setSource = (source: RecordingSource, on: boolean) => {
      const current = stateRef.current;
      if (!isDesktopShell() || current.phase !== "idle") return;
      const other = source === "mic" ? current.system : current.mic;
      if (!on && !other) {
        update(() => ({ error: tRef.current("needSource") }));
        return;
      }
      update(() => ({ [source]: on, error: "" }));
    };

    // The clock stops with the press: finishing the WAV is not part of the recording.
    const stop = () => {
      update((s) => ({ phase: "stopping", error: "", notice: "", lastElapsedMs: stoppedClock(s) }));
      const lostBefore = lostCount.current;
      const cutShort = () => lostCount.current !== lostBefore;
      recorderStop().then(
        (meeting) => {
          // The Library takes up the stored meeting; the page has already said where it is.
          if (cutShort()) return;
          update(() => ({ phase: "idle", startedAt: null, level: 0 }));
          if (typeof meeting?.id === "string") onSavedRef.current(meeting.id);
        },
        // The recorder answers a stop with an error only once it is idle again, and the host
        // ends a recorder that stops answering, so nothing records any more: staying in
        // "recording" would leave a Stop button that can never succeed.
        (failure) => {
          if (!cutShort()) update(() => ({ phase: "idle", startedAt: null, level: 0, error: translate(failure) }));
        },
      );
    };

    const start = () => {
      const { mic, system } = stateRef.current;
      const sources: RecordingSource[] = [];
      if (mic) sources.push("mic");
      if (system) sources.push("system");
      update(() => ({ phase: "arming", error: "", notice: "", level: 0 }));
      recorderStart(sources).then(
        () => update(() => ({ phase: "recording", startedAt: Date.now(), lastElapsedMs: 0 })),
        (failure) => update(() => ({ phase: "idle", error: translate(failure) })),
      );
    };

    // Presses while the recorder is opening, stopping or importing change nothing.
    const pressRecord = () => {
      const { phase } = stateRef.current;
      if (!isDesktopShell() || isBusy(phase)) return;
      if (phase === "recording") stop();
      else start();
    };

    const importFile = () => {
      if (!isDesktopShell() || stateRef.current.phase !== "idle") return;
      update(() => ({ error: "", notice: "" }));
      openFileDialog({
        multiple: false,
        title: tRef.current("importAudio"),
        filters: [{ name: "Audio", extensions: [...kImportExtensions] }],
      })
        .then((path) => {
          if (!path || stateRef.current.phase !== "idle") return;
          update(() => ({ phase: "importing" }));
          return importAudio(path).then((meeting) => {
            update(() => ({ phase: "idle" }));
            if (typeof meeting?.id === "string") onSavedRef.current(meeting.id);
          });
        })
        // Import errors are shown as the core wrote them: the recorder's codes mean nothing here.
        .catch((failure) => update(() => ({ phase: "idle", error: errorText(failure) })));
    };

    return { enterView, setSource, pressRecord, importFile };
  }, [update]);

  const value = useMemo<RecordingSession>(() => ({ ...state, ...actions }), [state, actions]);
  return <RecordingContext.Provider value={value}>{children}</RecordingContext.Provider>;
}
