import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { forgetWholeList } from "../library/wholeList";

// Generous waits: the suite also runs on a busy two-core machine.
configure({ asyncUtilTimeout: 10_000 });

// jsdom lays nothing out, so it has no scrolling either; the page only asks for it.
if (!Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};

afterEach(() => {
  cleanup();
  forgetWholeList();
  delete window.__PALLORIN__;
  window.localStorage.clear();
});
