import "@fontsource-variable/inter";
import "@fontsource/share-tech-mono";
import "./styles.css";
import { earlyBootSettled, startEarlyBoot } from "./boot/bootRun";
import { isDesktopShell } from "./bridge";
import { prefetchWholeList } from "./library/wholeList";
import { makeLookup, startingLocale } from "./localeText";

// This small script starts the boot's round trips to the core at once; the component library
// and the views follow in a script of their own, which loads meanwhile. The library's list,
// long in a large library, is asked for next and is at hand by the time the library is opened.
if (isDesktopShell()) {
  startEarlyBoot(makeLookup(startingLocale()));
  prefetchWholeList();
}

// With nothing to prepare the boot's round trips are short, but their answers reach the page
// only between its scripts. The views are drawn once the boot is over, so the page opens on
// the main screens with no boot screen before them; a boot that asks the user, fails or is
// still preparing after this long shows its screen at once.
const kBootWaitMs = 150;

const root = document.getElementById("root");
if (root) {
  void Promise.all([import("./app"), earlyBootSettled(kBootWaitMs)]).then(([{ renderApp }]) => renderApp(root));
}
