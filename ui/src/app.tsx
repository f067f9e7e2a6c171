import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { prepareMeetingDates } from "./library/meetingFormat";
import { AppShell } from "./shell/AppShell";

// How long after the first frame the page does work that only later screens need, where the
// engine can't say when it is idle.
const kIdleFallbackMs = 1000;

export function renderApp(root: HTMLElement): void {
  // The first frame is rendered while the module runs, not in a task of its own that waits
  // behind whatever else the page has queued.
  const app = createRoot(root);
  flushSync(() => {
    app.render(
      <StrictMode>
        <AppShell />
      </StrictMode>,
    );
  });
  whenIdle(prepareMeetingDates);
}

function whenIdle(task: () => void): void {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(() => task());
  else setTimeout(task, kIdleFallbackMs);
}
