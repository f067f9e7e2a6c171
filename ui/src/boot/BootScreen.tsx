import { useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import logoUrl from "../assets/logo-on-dark.png";
import { useLocale } from "../locale";
import { BootProgress } from "./BootProgress";
import { BootRun, kInitialBootState, takeEarlyBoot, type BootState } from "./bootRun";
import { NotesChoice } from "./NotesChoice";
import { TaglineTypewriter } from "./TaglineTypewriter";

// Ours, not the stylesheet's: the bar slides while the size of a download is unknown.
const kSlideKeyframes = "@keyframes pallorin-slide { 0% { left: -40%; } 100% { left: 100%; } }";

const noRun = () => () => {};
const initialState = () => kInitialBootState;

export function BootScreen({ onReady }: { onReady: () => void }) {
  const { t } = useLocale();
  const [run, setRun] = useState<BootRun | null>(null);
  const state: BootState = useSyncExternalStore(run?.subscribe ?? noRun, run?.getState ?? initialState);

  // The effects below must not restart when the parent hands in a new callback or the
  // language changes; they read the latest ones through refs.
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  const tRef = useRef(t);
  tRef.current = t;

  // The run the page started as it loaded, or a new one; it ends when the screen closes. It
  // starts before the screen's first paint, so its round trips overlap the painting.
  useLayoutEffect(() => {
    const early = takeEarlyBoot();
    const current = early ?? new BootRun(tRef.current, { shown: true });
    if (!early) current.start();
    setRun(current);
    return () => current.close();
  }, []);

  useLayoutEffect(() => {
    run?.setLookup(t);
  }, [run, t]);

  // Before the next paint, so the screen is not drawn once more after it succeeded.
  useLayoutEffect(() => {
    if (state.ready) onReadyRef.current();
  }, [state.ready]);

  // A preparation with notes that failed can go on without them, on every start: a computer
  // where the notes engine can't be had would otherwise never get past this screen.
  const offerTranscriptOnly = state.mode === true;

  return (
    <main className="boot-screen">
      <style>{kSlideKeyframes}</style>
      <img className="boot-logo" src={logoUrl} alt="Pallorin" />
      <TaglineTypewriter />
      {state.mode === "ask" ? (
        <NotesChoice onChoose={(summaries) => run?.choose(summaries)} />
      ) : (
        <BootProgress
          progress={state.progress}
          log={state.log}
          error={state.error}
          onRetry={() => run?.retry()}
          onTranscriptOnly={offerTranscriptOnly ? () => run?.choose(false) : undefined}
        />
      )}
    </main>
  );
}
