import { useLayoutEffect, useRef, useState } from "react";
import logoUrl from "../assets/logo-on-dark.png";
import { errorText, subscribeEvent, type Unsubscribe } from "../bridge";
import { bootPlan, prepareLocalRuntime } from "../commands";
import { useLocale } from "../locale";
import { appendBootLog, asBootstrapProgress, bootStatusText, kInitialProgress, type BootstrapProgress } from "./bootStatus";
import { BootProgress } from "./BootProgress";
import { NotesChoice } from "./NotesChoice";
import { TaglineTypewriter } from "./TaglineTypewriter";

// "loading" until the plan answers, "ask" while the user chooses, then the notes choice.
export type BootMode = "loading" | "ask" | boolean;

// Ours, not the stylesheet's: the bar slides while the size of a download is unknown.
const kSlideKeyframes = "@keyframes pallorin-slide { 0% { left: -40%; } 100% { left: 100%; } }";

export function BootScreen({ onReady }: { onReady: () => void }) {
  const { t } = useLocale();
  const [mode, setMode] = useState<BootMode>("loading");
  const [asked, setAsked] = useState(false);
  const [progress, setProgress] = useState<BootstrapProgress>(kInitialProgress);
  const [log, setLog] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [attempt, setAttempt] = useState(0);

  // The effects below must not restart when the parent hands in a new callback or the
  // language changes; they read the latest ones through refs.
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  const tRef = useRef(t);
  tRef.current = t;

  // Both steps start as soon as the screen is in the document, not after its first paint: the
  // round trips to the core then overlap the painting, and with nothing to prepare the main
  // screens follow the first frame at once.
  useLayoutEffect(() => {
    let open = true;
    bootPlan().then(
      (plan) => {
        if (!open) return;
        if (plan?.needsChoice === true) {
          setAsked(true);
          setMode("ask");
          return;
        }
        setMode(plan?.summaries === true);
      },
      () => {
        if (!open) return;
        setAsked(true);
        setMode("ask");
      },
    );
    return () => {
      open = false;
    };
  }, []);

  useLayoutEffect(() => {
    if (typeof mode !== "boolean") return;
    let current = true;
    let unsubscribe: Unsubscribe | null = null;
    setError("");

    const onProgress = (payload: unknown) => {
      const report = asBootstrapProgress(payload);
      if (!current || !report) return;
      setProgress(report);
      const status = bootStatusText(tRef.current, report);
      setLog((lines) => appendBootLog(lines, report.phase, status));
    };

    // Preparation starts only once the subscription stands, so no progress is missed.
    subscribeEvent("bootstrap", onProgress).then(
      (stop) => {
        if (!current) {
          stop();
          return;
        }
        unsubscribe = stop;
        prepareLocalRuntime(mode).then(
          () => {
            if (current) onReadyRef.current();
          },
          (failure) => {
            if (current) setError(errorText(failure));
          },
        );
      },
      (failure) => {
        if (current) setError(errorText(failure));
      },
    );

    return () => {
      current = false;
      unsubscribe?.();
    };
  }, [mode, attempt]);

  // A first run that failed while preparing notes can still go on without them.
  const offerTranscriptOnly = asked && mode === true;

  return (
    <main className="boot-screen">
      <style>{kSlideKeyframes}</style>
      <img className="boot-logo" src={logoUrl} alt="Pallorin" />
      <TaglineTypewriter />
      {mode === "ask" ? (
        <NotesChoice onChoose={setMode} />
      ) : (
        <BootProgress
          progress={progress}
          log={log}
          error={error}
          onRetry={() => setAttempt((n) => n + 1)}
          onTranscriptOnly={offerTranscriptOnly ? () => setMode(false) : undefined}
        />
      )}
    </main>
  );
}
