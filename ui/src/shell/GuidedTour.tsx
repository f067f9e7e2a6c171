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

function boxOf(element: Element): Box {
  const { top, left, width, height } = element.getBoundingClientRect();
  return { top, left, width, height };
}

function sameBox(a: Box | null, b: Box | null): boolean {
  if (!a || !b) return a === b;
  return a.top === b.top && a.left === b.left && a.width === b.width && a.height === b.height;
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

  const overlay = useRef<HTMLDivElement>(null);
  const onNavigateRef = useRef(onNavigate);
  onNavigateRef.current = onNavigate;

  // The page changes view only where the tour moves to another one.
  useEffect(() => {
    const previous = index > 0 ? kTourSteps[index - 1]!.view : null;
    if (previous !== step.view) onNavigateRef.current(step.view);
  }, [index, step.view]);

  // The target is looked for on the next frame, and again whenever the page changes or the
  // target changes size: a view that is still loading puts its sections in later, and a line
  // that appears above the target moves it. Window resizes measure again too; scrolling alone
  // leaves the highlight where it was.
  useEffect(() => {
    let frame = 0;
    let found: Element | null = null;
    // Nothing measured yet for this step: the previous step's highlight must go either way.
    let measured: Box | null | undefined;
    const schedule = () => {
      if (!frame) frame = window.requestAnimationFrame(measure);
    };
    const sizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    const measure = () => {
      frame = 0;
      const element = findTarget(step.target);
      if (element !== found) {
        found = element;
        sizes?.disconnect();
        if (element) {
          sizes?.observe(element);
          element.scrollIntoView({ block: "center", inline: "nearest" });
        }
      }
      const next = element ? boxOf(element) : null;
      if (measured !== undefined && sameBox(next, measured)) return;
      measured = next;
      setBox(next);
    };
    // The overlay's own changes (the highlight moving, the card's texts) move nothing on the page.
    const changes = new MutationObserver((records) => {
      if (records.some((record) => !overlay.current?.contains(record.target))) schedule();
    });
    changes.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
    schedule();
    window.addEventListener("resize", schedule);
    return () => {
      window.cancelAnimationFrame(frame);
      window.removeEventListener("resize", schedule);
      changes.disconnect();
      sizes?.disconnect();
    };
  }, [step.target]);

  return (
    <div className="tour-overlay" ref={overlay}>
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
