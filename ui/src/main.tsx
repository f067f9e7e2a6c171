import "@fontsource-variable/inter";
import "@fontsource/share-tech-mono";
import "./styles.css";
import { startEarlyBoot } from "./boot/bootRun";
import { isDesktopShell } from "./bridge";
import { makeLookup, startingLocale } from "./localeText";

// This small script starts the boot's round trips to the core at once; the component library
// and the views follow in a script of their own, which loads meanwhile.
if (isDesktopShell()) startEarlyBoot(makeLookup(startingLocale()));

const root = document.getElementById("root");
if (root) {
  void import("./app").then(({ renderApp }) => renderApp(root));
}
