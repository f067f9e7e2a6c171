import "@fontsource-variable/inter";
import "@fontsource/share-tech-mono";
import "./styles.css";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppShell } from "./shell/AppShell";

const root = document.getElementById("root");
if (root) {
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
