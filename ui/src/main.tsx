import "@fontsource-variable/inter";
import "@fontsource/share-tech-mono";
import "./styles.css";
import { startEarlyBoot } from "./boot/bootRun";
import { isDesktopShell } from "./bridge";
import { prefetchWholeList } from "./library/wholeList";
import { makeLookup, startingLocale } from "./localeText";

// This small script starts the boot's round trips to the core at once; the component library
// and the views follow in a script of their own, which loads meanwhile.
// The library's list, long in a large library, is asked for next and is at hand by the
// time the library is opened.
if (isDesktopShell()) {
  startEarlyBoot(makeLookup(startingLocale()));
  prefetchWholeList();
}

const root = document.getElementById("root");
if (root) {
  void import("./app").then(({ renderApp }) => renderApp(root));
}
