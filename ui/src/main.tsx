import "@fontsource-variable/inter";
import "@fontsource/share-tech-mono";
import "./styles.css";
import { earlyBootSettled, startEarlyBoot } from "./boot/bootRun";
import { isDesktopShell } from "./bridge";
import { makeLookup, startingLocale } from "./localeText";

// This small script is the page's one script. It asks for the views' module (the component
// library and the views) first, so that module loads while the boot's round trips to the
// core run.
const views = import("./app");
if (isDesktopShell()) startEarlyBoot(makeLookup(startingLocale()));

// With nothing to prepare the boot's round trips are short, but their answers reach the page
// only between its scripts. The views are drawn once the boot is over, so the page opens on
// the main screens with no boot screen before them; a boot that asks the user, fails or is
// still preparing after this long shows its screen at once.
const kBootWaitMs = 150;

const root = document.getElementById("root");
if (root) {
  void Promise.all([views, earlyBootSettled(kBootWaitMs)]).then(([{ renderApp }]) => renderApp(root));
}
