import { useState } from "react";
import { BootScreen } from "../boot/BootScreen";
import { isDesktopShell } from "../bridge";
import { LocaleProvider, useLocale } from "../locale";
import type { TextKey } from "../strings";
import { AppHeader } from "./AppHeader";
import { GuidedTour } from "./GuidedTour";

export type NavTarget = "record" | "library" | "settings";

export type AppView = { name: NavTarget } | { name: "meeting"; id: string };

export const kTourStorageKey = "pallorin-tour";
const kTourDone = "done";

// Storage can be unavailable; the tour then shows on every start, as on a first one.
function tourFinished(): boolean {
  try {
    return window.localStorage.getItem(kTourStorageKey) === kTourDone;
  } catch {
    return false;
  }
}

function rememberTourFinished(): void {
  try {
    window.localStorage.setItem(kTourStorageKey, kTourDone);
  } catch {
    // The tour is still hidden for the rest of this session.
  }
}

function tourView(name: string): NavTarget {
  if (name === "library" || name === "settings") return name;
  return "record";
}

const kViewLabels: Record<AppView["name"], TextKey> = {
  record: "navRecord",
  library: "navLibrary",
  meeting: "navLibrary",
  settings: "navSettings",
};

// Each view is made when shown and dropped when another is shown; until a view is built
// its pane stays empty rather than show anything it cannot do.
function ViewPane({ view }: { view: AppView }) {
  const { t } = useLocale();
  return <section className="app-view" aria-label={t(kViewLabels[view.name])} data-view={view.name} />;
}

function ShellFrame() {
  // In a plain browser there is nothing to prepare, so the page starts ready.
  const [ready, setReady] = useState(() => !isDesktopShell());
  const [view, setView] = useState<AppView>({ name: "record" });
  const [tourShown, setTourShown] = useState(() => !tourFinished());

  if (!ready) return <BootScreen onReady={() => setReady(true)} />;

  return (
    <>
      <AppHeader view={view} onNavigate={(name) => setView({ name })} />
      <main className="app-content">
        <ViewPane key={view.name === "meeting" ? `meeting:${view.id}` : view.name} view={view} />
      </main>
      {tourShown && (
        <GuidedTour
          onNavigate={(name) => setView({ name: tourView(name) })}
          onDone={() => {
            rememberTourFinished();
            setTourShown(false);
          }}
        />
      )}
    </>
  );
}

export function AppShell() {
  return (
    <LocaleProvider>
      <ShellFrame />
    </LocaleProvider>
  );
}
