import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Generous waits: the suite also runs on a busy two-core machine.
configure({ asyncUtilTimeout: 10_000 });

// jsdom lays nothing out, so it has no scrolling either; the page only asks for it.
if (!Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};

afterEach(() => {
  cleanup();
  delete window.__PALLORIN__;
  window.localStorage.clear();
});
