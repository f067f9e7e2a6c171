import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppShell } from "./shell/AppShell";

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
}
