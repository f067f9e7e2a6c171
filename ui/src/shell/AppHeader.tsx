import wordmarkUrl from "../assets/wordmark-on-dark.png";
import { Button } from "../components/Button";
import { useLocale } from "../locale";
import type { TextKey } from "../strings";
import type { AppView, NavTarget } from "./AppShell";

const kNavItems: readonly { view: NavTarget; label: TextKey; tour: string }[] = [
  { view: "record", label: "navRecord", tour: "nav-record" },
  { view: "library", label: "navLibrary", tour: "nav-library" },
  { view: "settings", label: "navSettings", tour: "nav-settings" },
];

// A meeting is opened from the library, so the library stays marked while it shows.
function isCurrent(target: NavTarget, view: AppView): boolean {
  if (target === "library") return view.name === "library" || view.name === "meeting";
  return view.name === target;
}

export function AppHeader({ view, onNavigate }: { view: AppView; onNavigate: (target: NavTarget) => void }) {
  const { t } = useLocale();
  return (
    <header className="app-header">
      <div className="app-header-inner">
        <img className="app-wordmark" src={wordmarkUrl} alt="Pallorin" />
        <nav className="app-nav">
          {kNavItems.map(({ view: target, label, tour }) => {
            const current = isCurrent(target, view);
            return (
              <Button
                key={target}
                variant={current ? "default" : "outline"}
                aria-current={current ? "page" : undefined}
                data-tour={tour}
                onClick={() => onNavigate(target)}
              >
                {t(label)}
              </Button>
            );
          })}
        </nav>
      </div>
    </header>
  );
}
