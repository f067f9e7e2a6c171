import { useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { useLocale } from "../locale";
import type { TextKey } from "../strings";
import type { NavTarget } from "./AppShell";

export interface TourStep {
  copy: TextKey;
  target: string;
  view: NavTarget;
}

export const kTourSteps: readonly TourStep[] = [
  { copy: "tourRecord", target: "record-button", view: "record" },
  { copy: "tourSources", target: "record-sources", view: "record" },
  { copy: "tourTranscript", target: "settings-transcript", view: "settings" },
  { copy: "tourReport", target: "settings-language", view: "settings" },
  { copy: "tourLibrary", target: "nav-library", view: "record" },
];

// The highlight stands this far outside the target on every side.
const kHighlightMargin = 8;

interface Box {
  top: number;
  left: number;
  width: number;
  height: number;
}

function findTarget(target: string): Element | null {
  return document.querySelector(`[data-tour="${CSS.escape(target)}"]`);
}

export function GuidedTour({ onNavigate, onDone }: { onNavigate: (view: string) => void; onDone: () => void }) {
  const { t } = useLocale();
  const [index, setIndex] = useState(0);
  const [box, setBox] = useState<Box | null>(null);
  const step = kTourSteps[index]!;
  const last = index === kTourSteps.length - 1;

  const onNavigateRef = useRef(onNavigate);
  onNavigateRef.current = onNavigate;

  // The page changes view only where the tour moves to another one.
  useEffect(() => {
    const previous = index > 0 ? kTourSteps[index - 1]!.view : null;
    if (previous !== step.view) onNavigateRef.current(step.view);
  }, [index, step.view]);

  // Measured a frame later, once the view of the step is on screen; followed on resizes
  // only, so scrolling the page leaves the highlight where it was.
  useEffect(() => {
    let frame = 0;
    const measure = () => {
      const element = findTarget(step.target);
      if (!element) {
        setBox(null);
        return;
      }
      element.scrollIntoView({ block: "center", inline: "nearest" });
      const { top, left, width, height } = element.getBoundingClientRect();
      setBox({ top, left, width, height });
    };
    const schedule = () => {
      window.cancelAnimationFrame(frame);
      frame = window.requestAnimationFrame(measure);
    };
    schedule();
    window.addEventListener("resize", schedule);
    return () => {
      window.cancelAnimationFrame(frame);
      window.removeEventListener("resize", schedule);
    };
  }, [step.target]);

  return (
    <div className="tour-overlay">
      {box && (
        <div
          className="tour-highlight"
          data-testid="tour-highlight"
          style={{
            top: box.top - kHighlightMargin,
            left: box.left - kHighlightMargin,
            width: box.width + 2 * kHighlightMargin,
            height: box.height + 2 * kHighlightMargin,
          }}
        />
      )}
      <section className="tour-card" role="dialog" aria-labelledby="tour-title">
        <p className="tour-counter font-display">
          {index + 1} / {kTourSteps.length}
        </p>
        <h2 id="tour-title" className="tour-title font-display">
          {t("tourTitle")}
        </h2>
        <p className="tour-copy">{t(step.copy)}</p>
        <div className="tour-actions">
          <Button variant="ghost" onClick={onDone}>
            {t("tourSkip")}
          </Button>
          <Button onClick={last ? onDone : () => setIndex(index + 1)}>{t(last ? "tourDone" : "tourNext")}</Button>
        </div>
      </section>
    </div>
  );
}
