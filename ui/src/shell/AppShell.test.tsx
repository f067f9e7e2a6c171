import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { kLocaleStorageKey } from "../locale";
import { installFakeShell } from "../test/fakeShell";
import { AppShell, kTourStorageKey } from "./AppShell";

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

describe("guided tour", () => {
  const card = () => screen.getByRole("dialog", { name: "How Pallorin works" });
  const currentView = () =>
    navButtons()
      .filter((b) => b.classList.contains("btn-default"))
      .map((b) => b.textContent);
  const highlight = () => screen.queryByTestId("tour-highlight");
  // The highlight is measured on the next animation frame.
  const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

  function placeLibraryButton(top: number, left: number) {
    const button = screen.getByRole("button", { name: "Library" });
    vi.spyOn(button, "getBoundingClientRect").mockReturnValue(new DOMRect(left, top, 80, 32));
  }

  it("in a plain browser shows on the ready page at once, on the record view", () => {
    render(<AppShell />);
    expect(navButtons()).toHaveLength(3);
    expect(card()).toHaveTextContent("1 / 5");
    expect(card()).toHaveTextContent(
      "Record captures this meeting on the PC. Nothing is saved until you press Stop. The WAV stays on this machine.",
    );
    expect(currentView()).toEqual(["Record"]);
  });

  it("switches to Settings on step 3, back to Record on step 5 and highlights the Library button there", async () => {
    const scroll = vi.spyOn(Element.prototype, "scrollIntoView");
    render(<AppShell />);
    placeLibraryButton(20, 600);
    const next = () => userEvent.click(within(card()).getByRole("button", { name: "Next" }));

    await nextFrame();
    // Step 1's target is not on the page: the card shows without a highlight.
    expect(highlight()).toBeNull();
    await next();
    expect(currentView()).toEqual(["Record"]);
    expect(card()).toHaveTextContent("2 / 5");
    await next();
    expect(currentView()).toEqual(["Settings"]);
    expect(card()).toHaveTextContent(
      "Transcription language defaults to Auto. Whisper figures out whether people are speaking English, Spanish, or a mix.",
    );
    await next();
    expect(currentView()).toEqual(["Settings"]);
    await next();
    expect(currentView()).toEqual(["Record"]);
    expect(card()).toHaveTextContent("5 / 5");
    expect(within(card()).queryByRole("button", { name: "Next" })).toBeNull();
    expect(within(card()).getByRole("button", { name: "Start" })).toBeInTheDocument();

    await nextFrame();
    expect(highlight()).toHaveStyle({ top: "12px", left: "592px", width: "96px", height: "48px" });
    expect(scroll).toHaveBeenCalledWith({ block: "center", inline: "nearest" });

    // A resize measures again; a scroll does not.
    placeLibraryButton(100, 300);
    fireEvent.scroll(window);
    await nextFrame();
    expect(highlight()).toHaveStyle({ top: "12px", left: "592px" });
    fireEvent(window, new Event("resize"));
    await nextFrame();
    expect(highlight()).toHaveStyle({ top: "92px", left: "292px" });
  });

  it.each([
    ["Skip", 1],
    ["Start", 5],
  ])("after %s the tour is gone, also after a reload", async (button, step) => {
    const { unmount } = render(<AppShell />);
    for (let n = 1; n < step; n += 1) await userEvent.click(within(card()).getByRole("button", { name: "Next" }));
    await userEvent.click(within(card()).getByRole("button", { name: button }));

    expect(screen.queryByRole("dialog")).toBeNull();
    expect(window.localStorage.getItem(kTourStorageKey)).toBe("done");
    unmount();
    render(<AppShell />);
    expect(navButtons()).toHaveLength(3);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows again when the stored value is anything but done", () => {
    window.localStorage.setItem(kTourStorageKey, "skipped");
    render(<AppShell />);
    expect(card()).toBeInTheDocument();
  });

  it("in the desktop window waits until preparation succeeds", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => null);
    render(<AppShell />);
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(screen.getByRole("navigation")).toBeInTheDocument());
    expect(card()).toHaveTextContent("1 / 5");
  });
});
