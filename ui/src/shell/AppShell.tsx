import { useCallback, useState } from "react";
import { earlyBootSucceeded } from "../boot/bootRun";
import { BootScreen } from "../boot/BootScreen";
import { isDesktopShell } from "../bridge";
import { startProcessing } from "../commands";
import { LibraryView } from "../library/LibraryView";
import { LocaleProvider } from "../locale";
import { MeetingView } from "../meeting/MeetingView";
import { RecordingProvider } from "../record/RecordingSession";
import { RecordView } from "../record/RecordView";
import { SettingsView } from "../settings/SettingsView";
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

// Each view is made when shown and dropped when another is shown; only the recording
// outlives its view (RecordingProvider).
function ViewPane({ view, show }: { view: AppView; show: (view: AppView) => void }) {
  const toLibrary = () => show({ name: "library" });
  switch (view.name) {
    case "record":
      return <RecordView />;
    case "library":
      return <LibraryView onOpen={(id) => show({ name: "meeting", id })} />;
    case "meeting":
      return <MeetingView key={view.id} meetingId={view.id} onBack={toLibrary} onDeleted={toLibrary} />;
    case "settings":
      return <SettingsView />;
  }
}

function ShellFrame() {
  // In a plain browser there is nothing to prepare, so the page starts ready; so does a page
  // whose boot finished while its script was loading.
  const [ready, setReady] = useState(() => !isDesktopShell() || earlyBootSucceeded());
  const [view, setView] = useState<AppView>({ name: "record" });
  const [tourShown, setTourShown] = useState(() => !tourFinished());

  // A new recording or import starts its processing at once and shows in the library.
  const onSaved = useCallback((meetingId: string) => {
    startProcessing(meetingId, false).catch(() => {});
    setView({ name: "library" });
  }, []);

  if (!ready) return <BootScreen onReady={() => setReady(true)} />;

  return (
    <RecordingProvider onSaved={onSaved}>
      <AppHeader view={view} onNavigate={(name) => setView({ name })} />
      <main className="app-content">
        <ViewPane key={view.name === "meeting" ? `meeting:${view.id}` : view.name} view={view} show={setView} />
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
    </RecordingProvider>
  );
}

export function AppShell() {
  return (
    <LocaleProvider>
      <ShellFrame />
    </LocaleProvider>
  );
}
