import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { earlyBootSucceeded, startEarlyBoot, takeEarlyBoot } from "../boot/bootRun";
import { kLocaleStorageKey, lookupText } from "../locale";
import { deferred, installFakeShell } from "../test/fakeShell";
import { AppShell, kTourStorageKey } from "./AppShell";
import { GuidedTour } from "./GuidedTour";

function navButtons() {
  return within(screen.getByRole("navigation")).getAllByRole("button");
}

describe("AppShell", () => {
  afterEach(() => takeEarlyBoot()?.close());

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
    expect(document.querySelector("[data-view]")).toHaveAttribute("data-view", "settings");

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

  it("opens on the main screens when the boot started with the page has already succeeded", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => null);
    startEarlyBoot((key) => lookupText("en", key));
    await waitFor(() => expect(earlyBootSucceeded()).toBe(true));
    const drawn: string[] = [];
    const record = (changes: MutationRecord[]) =>
      changes.forEach((change) => change.addedNodes.forEach((node) => drawn.push((node as Element).className)));
    const observer = new MutationObserver(record);
    observer.observe(document.body, { childList: true, subtree: true });
    render(<AppShell />);
    record(observer.takeRecords());
    observer.disconnect();

    // Not even for a moment: the boot screen never entered the document.
    expect(drawn).not.toContain("boot-screen");
    expect(screen.getByRole("navigation")).toBeInTheDocument();
    expect(document.querySelector("[data-view]")).toHaveAttribute("data-view", "record");
    expect(screen.queryByText("Checking the local engine…")).toBeNull();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["boot_plan", "prepare_local_runtime"]);
  });
});

describe("AppShell views", () => {
  function readyShell() {
    const shell = installFakeShell();
    window.localStorage.setItem(kTourStorageKey, "done");
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => null);
    shell.handlers.set("list_meetings", () => []);
    shell.handlers.set("start_processing", ({ meetingId }) => ({ id: meetingId, status: "transcribing" }));
    return shell;
  }
  const recordButton = () => document.querySelector<HTMLButtonElement>('[data-tour="record-button"]')!;
  const shownView = () => document.querySelector("[data-view]")?.getAttribute("data-view");

  it("keeps a recording across views, then starts the new meeting's processing and shows the library", async () => {
    const shell = readyShell();
    shell.handlers.set("recorder_start", () => "/r/a.wav");
    shell.handlers.set("recorder_stop", () => Promise.reject("Library lock failed."));
    render(<AppShell />);
    await waitFor(() => expect(shownView()).toBe("record"));

    await userEvent.click(recordButton());
    await waitFor(() => expect(recordButton()).toHaveTextContent("Stop"));
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(shownView()).toBe("settings");
    await userEvent.click(screen.getByRole("button", { name: "Record" }));
    expect(recordButton()).toHaveTextContent("Stop");

    shell.handlers.set("recorder_stop", () => ({ id: "m-1", status: "recorded" }));
    await userEvent.click(recordButton());
    await waitFor(() => expect(shownView()).toBe("library"));
    expect(shell.calls.filter((c) => c.cmd === "start_processing")[0]?.args).toEqual({ meetingId: "m-1", force: false });
    expect(shell.calls.filter((c) => c.cmd === "recorder_start")).toHaveLength(1);
  });

  it("stores the language and the tour's end, nothing else, whatever it shows", async () => {
    const shell = readyShell();
    window.localStorage.clear();
    const stored = vi.spyOn(Storage.prototype, "setItem");
    // A library whose list is long: nothing about it is remembered between starts either.
    shell.handlers.set("list_meetings", () => [
      { id: "m-1", createdMs: Date.now(), durationMs: 1000, status: "ready", transcript: "x".repeat(9 << 20), summaryMd: "", segments: [] },
    ]);
    shell.handlers.set("get_settings", () => ({
      locale: "es",
      transcriptLanguage: "auto",
      whisperModel: "small",
      llmModel: "qwen2.5:3b-instruct",
      summaries: false,
      diarize: true,
    }));
    shell.handlers.set("model_inventory", () => ({ small: true, base: false, whisperReady: true, speakersReady: true }));
    shell.handlers.set("ai_status", () => ({ running: false, version: "" }));
    render(<AppShell />);

    await userEvent.click(await screen.findByRole("button", { name: "Skip" }));
    await userEvent.click(screen.getByRole("button", { name: "Library" }));
    await screen.findByRole("button", { name: "Open" });
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    await screen.findByRole("heading", { name: "Ajustes", level: 1 });
    await userEvent.click(screen.getByRole("button", { name: "Archivo" }));
    await screen.findByRole("button", { name: "Abrir" });

    const keys = Array.from({ length: window.localStorage.length }, (_, n) => window.localStorage.key(n));
    expect(keys.sort()).toEqual([kLocaleStorageKey, kTourStorageKey].sort());
    expect(new Set(stored.mock.calls.map(([key]) => key))).toEqual(new Set(keys));
  });

  it("opens a meeting from the library and keeps Library marked", async () => {
    const shell = readyShell();
    shell.handlers.set("list_meetings", () => [
      { id: "m-7", createdMs: Date.now(), durationMs: 1000, status: "ready", transcript: "", summaryMd: "", segments: [] },
    ]);
    render(<AppShell />);
    await userEvent.click(await screen.findByRole("button", { name: "Library" }));
    await userEvent.click(await screen.findByRole("button", { name: "Open" }));
    await waitFor(() => expect(shownView()).toBe("meeting"));
    expect(within(screen.getByRole("navigation")).getByRole("button", { name: "Library" })).toHaveAttribute(
      "aria-current",
      "page",
    );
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

    vi.spyOn(screen.getByRole("button", { name: "Record", pressed: false }), "getBoundingClientRect").mockReturnValue(
      new DOMRect(500, 300, 112, 112),
    );
    await nextFrame();
    // Step 1 points at the record button of the record view.
    expect(highlight()).toHaveStyle({ top: "292px", left: "492px", width: "128px", height: "128px" });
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

  it("highlights the Transcript language section on step 3 once Settings has loaded, and follows it when it moves", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => null);
    const stored = deferred<unknown>();
    shell.handlers.set("get_settings", () => stored.promise);
    shell.handlers.set("model_inventory", () => ({ small: true, base: false, whisperReady: true, speakersReady: true }));
    shell.handlers.set("ai_status", () => ({ running: false, version: "" }));
    let place = new DOMRect(40, 300, 600, 120);
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      return this.getAttribute("data-tour") === "settings-transcript" ? place : new DOMRect(0, 0, 0, 0);
    });
    render(<AppShell />);
    const next = () => userEvent.click(within(card()).getByRole("button", { name: "Next" }));
    await waitFor(() => expect(card()).toHaveTextContent("1 / 5"));
    await next();
    await next();
    expect(card()).toHaveTextContent("3 / 5");
    expect(await screen.findByText("Loading meetings saved on this PC…")).toBeInTheDocument();
    await nextFrame();
    expect(highlight()).toBeNull();

    await act(async () =>
      stored.resolve({ locale: "en", transcriptLanguage: "auto", whisperModel: "small", llmModel: "m", summaries: false, diarize: true }),
    );
    await waitFor(() => expect(highlight()).toHaveStyle({ top: "292px", left: "32px", width: "616px", height: "136px" }));

    // A line that appears on the page moves the section; the highlight goes with it.
    place = new DOMRect(40, 360, 600, 120);
    act(() => shell.emit("model-download", { name: "base", pct: 10, done: false }));
    await waitFor(() => expect(highlight()).toHaveStyle({ top: "352px", left: "32px" }));
  });

  it("shows the card without a highlight when the step's target is not on the page", async () => {
    render(<GuidedTour onNavigate={() => {}} onDone={() => {}} />);
    await nextFrame();
    expect(card()).toHaveTextContent("1 / 5");
    expect(highlight()).toBeNull();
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
