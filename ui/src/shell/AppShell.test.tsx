import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { kLocaleStorageKey } from "../locale";
import { installFakeShell } from "../test/fakeShell";
import { AppShell } from "./AppShell";

function navButtons() {
  return within(screen.getByRole("navigation")).getAllByRole("button");
}

describe("AppShell", () => {
  it("in a plain browser shows the header at once: the wordmark and three navigation buttons", () => {
    render(<AppShell />);

    expect(screen.getByRole("img", { name: "Pallorin" })).toHaveAttribute("src", expect.stringContaining("wordmark-on-dark"));
    expect(navButtons().map((b) => [b.textContent, b.getAttribute("data-tour")])).toEqual([
      ["Record", "nav-record"],
      ["Library", "nav-library"],
      ["Settings", "nav-settings"],
    ]);
    expect(screen.queryByText("Checking the local engine…")).toBeNull();
  });

  it("marks the button of the view on screen and switches views", async () => {
    render(<AppShell />);
    const current = () => navButtons().filter((b) => b.classList.contains("btn-default")).map((b) => b.textContent);

    expect(current()).toEqual(["Record"]);
    expect(screen.getByRole("button", { name: "Library" })).toHaveClass("btn-outline");

    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(current()).toEqual(["Settings"]);
    expect(screen.getByRole("region", { name: "Settings" })).toBeEmptyDOMElement();

    await userEvent.click(screen.getByRole("button", { name: "Library" }));
    expect(current()).toEqual(["Library"]);
    expect(screen.getByRole("button", { name: "Library" })).toHaveAttribute("aria-current", "page");
  });

  it("speaks the stored language", () => {
    window.localStorage.setItem(kLocaleStorageKey, "es");
    render(<AppShell />);
    expect(navButtons().map((b) => b.textContent)).toEqual(["Grabar", "Archivo", "Ajustes"]);
  });

  it("in the desktop window shows only the boot screen until preparation succeeds", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: true, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => null);
    render(<AppShell />);

    expect(screen.queryByRole("navigation")).toBeNull();
    expect(screen.getByRole("img", { name: "Pallorin" })).toHaveAttribute("src", expect.stringContaining("logo-on-dark"));
    await userEvent.click(await screen.findByRole("button", { name: /Transcription only/ }));

    await waitFor(() => expect(screen.getByRole("navigation")).toBeInTheDocument());
    expect(screen.queryByText("How should this PC work?")).toBeNull();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["boot_plan", "prepare_local_runtime"]);
  });
});
