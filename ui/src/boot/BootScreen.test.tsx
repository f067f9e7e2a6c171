import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LocaleProvider, lookupText } from "../locale";
import { earlyBootSettled, earlyBootSucceeded, startEarlyBoot, takeEarlyBoot } from "./bootRun";
import { deferred, installFakeShell, type FakeShell } from "../test/fakeShell";
import { BootScreen } from "./BootScreen";

function renderBoot(onReady = vi.fn()) {
  const view = render(
    <LocaleProvider>
      <BootScreen onReady={onReady} />
    </LocaleProvider>,
  );
  return { ...view, onReady };
}

function prepareCalls(shell: FakeShell) {
  return shell.calls.filter((call) => call.cmd === "prepare_local_runtime").map((call) => call.args);
}

// Lets pending promise callbacks run inside React's act.
async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

describe("BootScreen", () => {
  it("prepares at once with the planned choice, subscribing first", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => null);
    const { onReady } = renderBoot();

    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    expect(shell.journal).toEqual(["invoke boot_plan", "listen bootstrap", "invoke prepare_local_runtime"]);
    expect(prepareCalls(shell)).toEqual([{ summaries: false }]);
    expect(screen.queryByText("How should this PC work?")).toBeNull();
  });

  it.each<[string, (shell: FakeShell) => void]>([
    ["the plan asks for the choice", (shell) => shell.handlers.set("boot_plan", () => ({ needsChoice: true, summaries: false }))],
    ["the plan fails", (shell) => shell.handlers.set("boot_plan", () => Promise.reject("Couldn't read settings.json."))],
  ])("asks for the notes choice when %s and prepares with the answer", async (_case, arrange) => {
    const shell = installFakeShell();
    arrange(shell);
    shell.handlers.set("prepare_local_runtime", () => null);
    const { onReady } = renderBoot();

    const notes = await screen.findByRole("button", { name: /Transcription and notes/ });
    expect(notes).toHaveTextContent("Also downloads the local notes model. That needs several GB of disk.");
    expect(shell.journal).toEqual(["invoke boot_plan"]);
    await userEvent.click(notes);
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    expect(prepareCalls(shell)).toEqual([{ summaries: true }]);
  });

  it("shows each phase's latest progress, one line per phase, and the percent under the bar", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: true }));
    const preparing = deferred<unknown>();
    shell.handlers.set("prepare_local_runtime", () => preparing.promise);
    renderBoot();

    expect(screen.getByText("Checking the local engine…")).toBeInTheDocument();
    await waitFor(() => expect(prepareCalls(shell)).toHaveLength(1));

    act(() => {
      shell.emit("bootstrap", { phase: "engine", percent: 100, detail: "" });
      shell.emit("bootstrap", { phase: "notes", percent: 0, detail: "qwen2.5:7b-instruct-q4_K_M" });
      shell.emit("bootstrap", { phase: "notes", percent: 100, detail: "have:qwen2.5:7b-instruct-q4_K_M" });
      shell.emit("bootstrap", { phase: "whisper", percent: 64, detail: "" });
    });
    const lines = screen.getAllByRole("listitem").map((item) => item.textContent);
    expect(lines).toEqual([
      "Starting the local engine…",
      "The notes model is already on this PC. qwen2.5:7b-instruct-q4_K_M",
      "Downloading transcription… 64%",
    ]);
    expect(screen.getByTestId("boot-percent")).toHaveTextContent("64%");
    expect(screen.getByTestId("boot-fill")).toHaveStyle({ width: "64%" });

    act(() => shell.emit("bootstrap", { phase: "whisper", percent: -1, detail: "120 MB" }));
    expect(screen.getByTestId("boot-percent")).toHaveTextContent("");
    expect(screen.getByTestId("boot-fill")).toHaveClass("boot-fill-sliding");
    expect(screen.getAllByRole("listitem").at(-1)).toHaveTextContent(/^Downloading transcription…$/);

    act(() => shell.emit("bootstrap", { phase: "ready", percent: 100, detail: "" }));
    expect(screen.getAllByRole("listitem").map((item) => item.textContent)).toEqual([
      "Starting the local engine…",
      "The notes model is already on this PC. qwen2.5:7b-instruct-q4_K_M",
      "Downloading transcription…",
      "Opening the app…",
    ]);
  });

  it.each<[string, number, boolean, string]>([
    ["a percent above 100", 150, false, "100%"],
    ["a percent below 0 with an error", -1, true, "0%"],
    ["a percent within the track", 37, false, "37%"],
  ])("fills the bar for %s no further than its track", async (_case, percent, fails, width) => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    const preparing = deferred<unknown>();
    shell.handlers.set("prepare_local_runtime", () => preparing.promise);
    renderBoot();
    await waitFor(() => expect(prepareCalls(shell)).toHaveLength(1));
    act(() => shell.emit("bootstrap", { phase: "whisper", percent, detail: "" }));
    if (fails) {
      preparing.reject("Couldn't download the Whisper model.");
      await screen.findByText("This PC could not be prepared.");
    }
    expect(screen.getByTestId("boot-fill")).not.toHaveClass("boot-fill-sliding");
    expect(screen.getByTestId("boot-fill")).toHaveStyle({ width });
  });

  it("shows a failure with its text, and Try again subscribes anew before preparing again", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: true }));
    shell.handlers.set("prepare_local_runtime", () => Promise.reject("Automatic Ollama download is set up for 64-bit Windows."));
    const { onReady } = renderBoot();

    await waitFor(() => expect(prepareCalls(shell)).toHaveLength(1));
    act(() => {
      shell.emit("bootstrap", { phase: "engine", percent: -1, detail: "" });
      shell.emit("bootstrap", { phase: "notes", percent: 12, detail: "qwen2.5:7b-instruct-q4_K_M" });
    });
    expect(await screen.findByText("This PC could not be prepared.")).toBeInTheDocument();
    expect(screen.getByText("Automatic Ollama download is set up for 64-bit Windows.")).toBeInTheDocument();

    shell.journal.length = 0;
    const retrying = deferred<unknown>();
    shell.handlers.set("prepare_local_runtime", () => retrying.promise);
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(prepareCalls(shell)).toHaveLength(2));
    expect(shell.journal).toEqual(["unlisten bootstrap", "listen bootstrap", "invoke prepare_local_runtime"]);
    expect(prepareCalls(shell)).toEqual([{ summaries: true }, { summaries: true }]);
    // The failed attempt's log stays while the new one runs; only the error goes.
    expect(screen.getAllByRole("listitem").map((item) => item.textContent)).toEqual([
      "Checking the local engine…",
      "Downloading the notes model (first time only)… qwen2.5:7b-instruct-q4_K_M 12%",
    ]);
    expect(screen.getByTestId("boot-percent")).toHaveTextContent("12%");
    expect(screen.queryByText("This PC could not be prepared.")).toBeNull();

    act(() => shell.emit("bootstrap", { phase: "ready", percent: 100, detail: "" }));
    expect(screen.getAllByRole("listitem")).toHaveLength(3);
    retrying.resolve(null);
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
  });

  // How the start came to prepare notes: stored on an earlier start, or chosen on this one;
  // prepared by the screen itself, or by the boot the page started before the screen opened.
  it.each<[string, { needsChoice: boolean; summaries: boolean }, "screen" | "page" | "user"]>([
    ["stored on an earlier start", { needsChoice: false, summaries: true }, "screen"],
    ["stored, in the boot started with the page", { needsChoice: false, summaries: true }, "page"],
    ["chosen on this start", { needsChoice: true, summaries: false }, "user"],
  ])("a failed preparation with notes %s offers transcription only beside Try again", async (_case, plan, by) => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => plan);
    shell.handlers.set("prepare_local_runtime", (args) =>
      args.summaries ? Promise.reject("Automatic Ollama download is set up for 64-bit Windows.") : null,
    );
    if (by === "page") {
      startEarlyBoot((key) => lookupText("en", key));
      await waitFor(() => expect(prepareCalls(shell)).toHaveLength(1));
      await settle();
    }
    const { onReady } = renderBoot();
    if (by === "user") await userEvent.click(await screen.findByRole("button", { name: /Transcription and notes/ }));

    const failure = within(await screen.findByRole("alert"));
    expect(failure.getAllByRole("button").map((button) => button.textContent)).toEqual(["Try again", "Transcription only"]);
    shell.journal.length = 0;
    // The core stores notes off as it prepares without them.
    await userEvent.click(failure.getByRole("button", { name: "Transcription only" }));
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    expect(prepareCalls(shell)).toEqual([{ summaries: true }, { summaries: false }]);
    expect(shell.journal).toEqual(["unlisten bootstrap", "listen bootstrap", "invoke prepare_local_runtime"]);
  });

  it("a command the core does not know yet is a failure like any other", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    const { onReady } = renderBoot();

    expect(await screen.findByText("Unknown command: prepare_local_runtime")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Try again" })).toBeInTheDocument();
    expect(onReady).not.toHaveBeenCalled();
  });

  it("calls nothing when it closes before the subscription is confirmed", async () => {
    const shell = installFakeShell();
    shell.holdListens = true;
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => null);
    const { unmount, onReady } = renderBoot();

    await waitFor(() => expect(shell.journal).toContain("listen bootstrap"));
    unmount();
    shell.confirmListens();
    await settle();
    expect(prepareCalls(shell)).toEqual([]);
    expect(shell.listenerCount("bootstrap")).toBe(0);
    expect(onReady).not.toHaveBeenCalled();
  });

  it("drops answers and events that arrive after it closed", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    const preparing = deferred<unknown>();
    shell.handlers.set("prepare_local_runtime", () => preparing.promise);
    const { unmount, onReady } = renderBoot();

    await waitFor(() => expect(prepareCalls(shell)).toHaveLength(1));
    unmount();
    expect(shell.listenerCount("bootstrap")).toBe(0);
    preparing.resolve(null);
    await settle();
    expect(onReady).not.toHaveBeenCalled();
  });

  it("ignores a late plan after it closed", async () => {
    const shell = installFakeShell();
    const plan = deferred<unknown>();
    shell.handlers.set("boot_plan", () => plan.promise);
    const { unmount } = renderBoot();

    await waitFor(() => expect(shell.journal).toEqual(["invoke boot_plan"]));
    unmount();
    plan.resolve({ needsChoice: false, summaries: true });
    await settle();
    expect(shell.journal).toEqual(["invoke boot_plan"]);
  });
});

describe("the boot started with the page", () => {
  const english = (key: Parameters<typeof lookupText>[1]) => lookupText("en", key);
  afterEach(() => takeEarlyBoot()?.close());

  it("is taken over by the screen, which shows what it reported before the screen opened", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    const preparing = deferred<unknown>();
    shell.handlers.set("prepare_local_runtime", () => preparing.promise);
    startEarlyBoot(english);
    await waitFor(() => expect(prepareCalls(shell)).toHaveLength(1));
    shell.emit("bootstrap", { phase: "whisper", percent: 37, detail: "" });

    const { onReady } = renderBoot();
    expect(screen.getAllByRole("listitem").map((item) => item.textContent)).toEqual(["Downloading transcription… 37%"]);
    expect(screen.getByTestId("boot-percent")).toHaveTextContent("37%");
    act(() => shell.emit("bootstrap", { phase: "ready", percent: 100, detail: "" }));
    expect(screen.getAllByRole("listitem")).toHaveLength(2);

    preparing.resolve(null);
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    // One plan and one preparation in all: the screen asked for nothing of its own.
    expect(shell.journal).toEqual(["invoke boot_plan", "listen bootstrap", "invoke prepare_local_runtime"]);
  });

  it("shows its failure, and Try again prepares anew", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => Promise.reject("Whisper is not ready."));
    startEarlyBoot(english);
    await waitFor(() => expect(prepareCalls(shell)).toHaveLength(1));
    await settle();

    const { onReady } = renderBoot();
    expect(screen.getByText("This PC could not be prepared.")).toBeInTheDocument();
    expect(screen.getByText("Whisper is not ready.")).toBeInTheDocument();
    // It was preparing transcription only already.
    expect(screen.queryByRole("button", { name: "Transcription only" })).toBeNull();
    shell.handlers.set("prepare_local_runtime", () => null);
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    expect(prepareCalls(shell)).toEqual([{ summaries: false }, { summaries: false }]);
  });

  it("that succeeded before anything was drawn lets go of its subscription and is not shown", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => null);
    startEarlyBoot(english);
    await waitFor(() => expect(earlyBootSucceeded()).toBe(true));

    expect(shell.journal).toEqual(["invoke boot_plan", "listen bootstrap", "invoke prepare_local_runtime", "unlisten bootstrap"]);
    expect(shell.listenerCount("bootstrap")).toBe(0);
  });

  it("is handed out once: a second screen starts a run of its own", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: true, summaries: false }));
    startEarlyBoot(english);
    await waitFor(() => expect(shell.journal).toEqual(["invoke boot_plan"]));

    const first = renderBoot();
    expect(await screen.findByText("How should this PC work?")).toBeInTheDocument();
    first.unmount();
    renderBoot();
    await waitFor(() => expect(shell.journal).toEqual(["invoke boot_plan", "invoke boot_plan"]));
  });

  it.each([
    ["succeeded", { needsChoice: false, summaries: false }, () => null],
    ["waits for the user's choice", { needsChoice: true, summaries: false }, () => null],
    ["failed", { needsChoice: false, summaries: true }, () => Promise.reject("The local model did not start.")],
  ])("is settled for the page's first drawing as soon as it %s", async (_, plan, prepare) => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => plan);
    shell.handlers.set("prepare_local_runtime", prepare);
    startEarlyBoot(english);
    // Far sooner than the bound: the wait for it would outlast the test.
    let settled = false;
    void earlyBootSettled(60_000).then(() => {
      settled = true;
    });
    await waitFor(() => expect(settled).toBe(true));
  });

  it("is settled for the page's first drawing after the bound while it is still preparing", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: false }));
    shell.handlers.set("prepare_local_runtime", () => deferred<unknown>().promise);
    startEarlyBoot(english);
    await waitFor(() => expect(prepareCalls(shell)).toHaveLength(1));
    let settled = false;
    void earlyBootSettled(50).then(() => {
      settled = true;
    });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(settled).toBe(false);
    await waitFor(() => expect(settled).toBe(true));
    // Without a run started with the page there is nothing to wait for.
    takeEarlyBoot()?.close();
    let alone = false;
    void earlyBootSettled(60_000).then(() => {
      alone = true;
    });
    await settle();
    expect(alone).toBe(true);
  });
});
