import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { kLocaleStorageKey, LocaleProvider } from "../locale";
import { deferred, installFakeShell, type FakeShell } from "../test/fakeShell";
import { kImportExtensions, RecordingProvider } from "./RecordingSession";
import { RecordView } from "./RecordView";

const meeting = (id: string) => ({ id, status: "recorded" });

function renderRecord(onSaved = vi.fn()) {
  const view = render(
    <LocaleProvider>
      <RecordingProvider onSaved={onSaved}>
        <RecordView />
      </RecordingProvider>
    </LocaleProvider>,
  );
  return { ...view, onSaved };
}

// The record view beside another view, the way the shell swaps them.
function SwitchingPage() {
  const [shown, setShown] = useState(true);
  return (
    <LocaleProvider>
      <RecordingProvider onSaved={() => {}}>
        <button type="button" onClick={() => setShown(!shown)}>
          swap
        </button>
        {shown ? <RecordView /> : <p>elsewhere</p>}
      </RecordingProvider>
    </LocaleProvider>
  );
}

const theRecordButton = () => document.querySelector<HTMLButtonElement>('[data-tour="record-button"]')!;
const switches = () => screen.getAllByRole("switch");
const calls = (shell: FakeShell, cmd: string) => shell.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const errorLine = () => screen.getAllByRole("alert").map((alert) => alert.textContent).join("");

// A recorder whose start and stop answer when the test says so.
function heldRecorder() {
  const shell = installFakeShell();
  const started = deferred<unknown>();
  const stopped = deferred<unknown>();
  shell.handlers.set("recorder_start", () => started.promise);
  shell.handlers.set("recorder_stop", () => stopped.promise);
  return { shell, started, stopped };
}

async function startRecording(shell: FakeShell) {
  await userEvent.click(theRecordButton());
  await waitFor(() => expect(theRecordButton()).toHaveAttribute("aria-pressed", "true"));
  expect(calls(shell, "recorder_start")).toHaveLength(1);
}

describe("RecordView sources", () => {
  it("refuses to turn off the last source and clears the line on the next change", async () => {
    const shell = installFakeShell();
    shell.handlers.set("recorder_start", () => "/r/a.wav");
    renderRecord();
    const [mic, system] = switches();

    expect(mic).toHaveAccessibleName("Microphone");
    expect(mic).toHaveAccessibleDescription("The room, your voice, a headset.");
    await userEvent.click(system!);
    expect(system).not.toBeChecked();
    await userEvent.click(mic!);
    expect(mic).toBeChecked();
    expect(errorLine()).toBe("Keep at least one source on.");
    await userEvent.click(system!);
    expect(system).toBeChecked();
    expect(errorLine()).toBe("");
  });

  it.each<[string, string[], string[]]>([
    ["both on", [], ["mic", "system"]],
    ["only the system", ["Microphone"], ["system"]],
    ["only the microphone", ["System audio"], ["mic"]],
  ])("records with %s", async (_case, turnOff, sources) => {
    const shell = installFakeShell();
    shell.handlers.set("recorder_start", () => "/r/a.wav");
    renderRecord();
    for (const name of turnOff) await userEvent.click(screen.getByRole("switch", { name }));
    await startRecording(shell);
    expect(calls(shell, "recorder_start")).toEqual([{ sources }]);
    expect(switches().every((s) => s.hasAttribute("disabled"))).toBe(true);
  });
});

describe("RecordView phases", () => {
  it("arms, records with a running clock, stops and hands over the new meeting", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["Date", "setInterval", "clearInterval"] });
    const { started, stopped } = heldRecorder();
    const { onSaved } = renderRecord();

    expect(screen.getByRole("timer")).toHaveTextContent("00:00");
    expect(screen.getByText("Elapsed")).toBeInTheDocument();
    await userEvent.click(theRecordButton());
    expect(theRecordButton()).toHaveTextContent("Opening the capture devices…");
    expect(screen.getByRole("button", { name: "Transcribe a file" })).toBeDisabled();

    await act(async () => started.resolve("/r/a.wav"));
    expect(theRecordButton()).toHaveTextContent("Stop");
    expect(theRecordButton()).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByText("Recording", { selector: ".record-clock-caption" })).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(61_000));
    expect(screen.getByRole("timer")).toHaveTextContent("01:01");

    await userEvent.click(theRecordButton());
    expect(theRecordButton()).toHaveTextContent("Finalizing the WAV…");
    await act(async () => stopped.resolve(meeting("m-1")));
    expect(onSaved).toHaveBeenCalledWith("m-1");
    expect(theRecordButton()).toHaveTextContent("Record");
    expect(theRecordButton()).toHaveAttribute("aria-pressed", "false");
    // The clock keeps the last value until the next start.
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(screen.getByRole("timer")).toHaveTextContent("01:01");
    expect(screen.getByText("Elapsed")).toBeInTheDocument();
    vi.useRealTimers();
  });

  it("stops the clock and its Recording caption when Stop is pressed, not when the WAV is finished", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["Date", "setInterval", "clearInterval"] });
    try {
      const { started, stopped } = heldRecorder();
      renderRecord();
      const caption = () => document.querySelector(".record-clock-caption")!.textContent;
      await userEvent.click(theRecordButton());
      await act(async () => started.resolve("/r/a.wav"));
      await act(async () => vi.advanceTimersByTime(10_000));
      expect(screen.getByRole("timer")).toHaveTextContent("00:10");
      expect(caption()).toBe("Recording");

      await userEvent.click(theRecordButton());
      expect(theRecordButton()).toHaveTextContent("Finalizing the WAV…");
      await act(async () => vi.advanceTimersByTime(15_000));
      expect(screen.getByRole("timer")).toHaveTextContent("00:10");
      expect(caption()).toBe("Elapsed");

      await act(async () => stopped.resolve(meeting("m-1")));
      await act(async () => vi.advanceTimersByTime(1_000));
      expect(screen.getByRole("timer")).toHaveTextContent("00:10");
      expect(caption()).toBe("Elapsed");
    } finally {
      vi.useRealTimers();
    }
  });

  it("ignores presses while arming and while stopping", async () => {
    const { shell, started, stopped } = heldRecorder();
    const { onSaved } = renderRecord();

    await userEvent.tripleClick(theRecordButton());
    expect(calls(shell, "recorder_start")).toHaveLength(1);
    expect(theRecordButton()).toHaveAttribute("aria-disabled", "true");
    await act(async () => started.resolve(null));
    await userEvent.dblClick(theRecordButton());
    await userEvent.click(theRecordButton());
    expect(calls(shell, "recorder_stop")).toHaveLength(1);
    await act(async () => stopped.resolve(meeting("m-2")));
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(calls(shell, "recorder_start")).toHaveLength(1);
  });

  it.each<[string, string, string]>([
    [
      "start",
      "No microphone was found. system_audio_permission",
      "No microphone was found. System audio is not being recorded.",
    ],
    ["stop", "The recorder stopped unexpectedly.", "The recorder stopped unexpectedly."],
    [
      "stop",
      "Couldn't finish the recording: system_audio_permission",
      "Couldn't finish the recording: System audio is not being recorded.",
    ],
  ])("a failed %s returns to idle with the translated error (%j)", async (step, failure, shown) => {
    const shell = installFakeShell();
    shell.handlers.set("recorder_start", () => (step === "start" ? Promise.reject(failure) : "/r/a.wav"));
    shell.handlers.set("recorder_stop", () => Promise.reject(failure));
    const { onSaved } = renderRecord();

    await userEvent.click(theRecordButton());
    if (step === "stop") {
      await waitFor(() => expect(theRecordButton()).toHaveTextContent("Stop"));
      await userEvent.click(theRecordButton());
    }
    await waitFor(() => expect(errorLine()).toContain(shown));
    expect(errorLine()).not.toContain("system_audio_permission");
    expect(theRecordButton()).toHaveTextContent("Record");
    expect(switches()[0]).toBeEnabled();
    expect(onSaved).not.toHaveBeenCalled();
    // The page is usable again: a new recording can start.
    shell.handlers.set("recorder_start", () => "/r/b.wav");
    await userEvent.click(theRecordButton());
    await waitFor(() => expect(theRecordButton()).toHaveTextContent("Stop"));
    expect(errorLine()).toBe("");
  });

  it("keeps the recording when the view is left and shown again", async () => {
    const shell = installFakeShell();
    shell.handlers.set("recorder_start", () => "/r/a.wav");
    shell.handlers.set("recorder_stop", () => meeting("m-3"));
    render(<SwitchingPage />);
    await startRecording(shell);
    act(() => shell.emit("recorder-event", { event: "source_lost", source: "system", message: "Lost the system audio." }));

    await userEvent.click(screen.getByRole("button", { name: "swap" }));
    expect(screen.getByText("elsewhere")).toBeInTheDocument();
    act(() => shell.emit("recorder-event", { event: "warning", message: "system_audio_no_display" }));
    await userEvent.click(screen.getByRole("button", { name: "swap" }));

    expect(theRecordButton()).toHaveTextContent("Stop");
    expect(switches()[0]).toBeDisabled();
    expect(screen.getByRole("status")).toHaveTextContent("No speakers or headphones are set as the sound output");
    await userEvent.click(theRecordButton());
    await waitFor(() => expect(theRecordButton()).toHaveTextContent("Record"));
    expect(calls(shell, "recorder_start")).toHaveLength(1);
    expect(calls(shell, "recorder_stop")).toHaveLength(1);
  });
});

describe("RecordView shown again", () => {
  // Whether the stop was answered before the user left the view, or while another view showed.
  it.each([["before leaving", false], ["while away", true]])(
    "opens idle once the recording has ended (%s): elapsed 0, both sources on, no lines",
    async (_case, answeredAway) => {
      vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["Date", "setInterval", "clearInterval"] });
      try {
        const { shell, started, stopped } = heldRecorder();
        render(<SwitchingPage />);
        await userEvent.click(screen.getByRole("switch", { name: "System audio" }));
        await userEvent.click(theRecordButton());
        await act(async () => started.resolve("/r/a.wav"));
        await act(async () => vi.advanceTimersByTime(23_000));
        await userEvent.click(theRecordButton());
        act(() => shell.emit("recorder-event", { event: "source_lost", source: "mic", message: "Lost the microphone." }));
        if (!answeredAway) await act(async () => stopped.resolve(meeting("m-1")));
        expect(screen.getByRole("timer")).toHaveTextContent("00:23");

        await userEvent.click(screen.getByRole("button", { name: "swap" }));
        if (answeredAway) await act(async () => stopped.resolve(meeting("m-1")));
        await userEvent.click(screen.getByRole("button", { name: "swap" }));

        expect(screen.getByRole("timer")).toHaveTextContent("00:00");
        expect(theRecordButton()).toHaveTextContent("Record");
        expect(switches().map((s) => [s.getAttribute("aria-checked"), s.hasAttribute("disabled")])).toEqual([
          ["true", false],
          ["true", false],
        ]);
        expect(screen.queryByRole("status")).toBeNull();
        expect(errorLine()).toBe("");
        expect(calls(shell, "recorder_stop")).toHaveLength(1);
      } finally {
        vi.useRealTimers();
      }
    },
  );
});

describe("RecordView recorder events", () => {
  const litBars = () =>
    Array.from(screen.getByTestId("level-meter").children)
      .map((bar, n) => (bar.classList.contains("level-bar-lit") ? n : -1))
      .filter((n) => n >= 0);

  it.each<[string, unknown, number[]]>([
    ["rms 0.3 (full scale)", 0.3, Array.from({ length: 24 }, (_, n) => n)],
    ["rms 0.05 (level 0.2)", 0.05, [0, 1, 2, 3, 4]],
    ["rms null", null, []],
    ["rms as text", "0.5", []],
  ])("a level event with %s lights the right bars while recording", async (_case, rms, lit) => {
    const shell = installFakeShell();
    shell.handlers.set("recorder_start", () => "/r/a.wav");
    renderRecord();
    act(() => shell.emit("recorder-event", { event: "level", rms: 0.3, peak: 0.5 }));
    expect(litBars()).toEqual([]);
    await startRecording(shell);
    act(() => shell.emit("recorder-event", { event: "level", rms, peak: 0.5 }));
    expect(litBars()).toEqual(lit);
  });

  it("draws 24 bars hidden from assistive technology, taller to the right, with its tooltip", () => {
    renderRecord();
    const meter = screen.getByTestId("level-meter");
    expect(meter).toHaveAttribute("aria-hidden", "true");
    expect(meter).toHaveAttribute("title", "Input level");
    expect(meter.children).toHaveLength(24);
    expect((meter.children[0] as HTMLElement).style.height).toBe("8px");
    expect((meter.children[12] as HTMLElement).style.height).toBe("22px");
  });

  it("shows warnings and lost sources as the notice without leaving the phase, and an error as the error line", async () => {
    const shell = installFakeShell();
    shell.handlers.set("recorder_start", () => "/r/a.wav");
    renderRecord();
    await startRecording(shell);

    act(() => shell.emit("recorder-event", { event: "warning", message: "system_audio_old_macos" }));
    expect(screen.getByRole("status")).toHaveTextContent("System audio needs a newer sound server");
    act(() => {
      shell.emit("recorder-event", { event: "stopped", out_path: "/r/a.wav", duration_ms: 2000 });
      shell.emit("recorder-event", null);
      shell.emit("recorder-event", { event: "pong" });
    });
    expect(theRecordButton()).toHaveTextContent("Stop");
    act(() => shell.emit("recorder-event", { event: "error", message: "<img src=x onerror=alert(1)> system_audio_permission" }));
    expect(errorLine()).toContain("<img src=x onerror=alert(1)> System audio is not being recorded.");
    expect(document.querySelector("img")).toBeNull();
  });
});

describe("RecordView when the recorder ends by itself", () => {
  const kSaved = "The recorder stopped unexpectedly. What it recorded until then is saved in the Library.";
  const kNothing = "The recorder stopped unexpectedly.";
  // The recorder's own sentence when its file can no longer be written; it ends the recording.
  const kDiskFull = "Couldn't write the recording: No space left on device (os error 28)";
  const texts = {
    en: { record: "Record", stop: "Stop", elapsed: "Elapsed", recording: "Recording", system: "System audio" },
    es: { record: "Grabar", stop: "Detener", elapsed: "Transcurrido", recording: "Grabando", system: "Audio del sistema" },
  } as const;
  const caption = () => document.querySelector(".record-clock-caption")!.textContent;
  const litCount = () => screen.getByTestId("level-meter").querySelectorAll(".level-bar-lit").length;
  const lose = (shell: FakeShell, message: string) =>
    act(() => shell.emit("recorder-event", { event: "error", message }));

  it.each<["recording" | "stopping", "en" | "es", string, string]>([
    ["recording", "en", kSaved, kSaved],
    ["recording", "en", kNothing, kNothing],
    [
      "recording",
      "es",
      kSaved,
      "La grabadora se detuvo de forma inesperada. Lo que grabó hasta entonces está guardado en el Archivo.",
    ],
    ["recording", "en", kDiskFull, kDiskFull],
    ["recording", "es", kDiskFull, kDiskFull],
    [
      "recording",
      "es",
      "system_audio_permission",
      "El audio del sistema no se está grabando. El servidor de sonido negó el acceso. Comprueba que Pallorin se ejecuta dentro de tu sesión de escritorio, luego cierra la app y vuelve a abrirla.",
    ],
    ["stopping", "en", kSaved, kSaved],
    ["stopping", "es", kNothing, "La grabadora se detuvo de forma inesperada."],
  ])("leaves the recording while %s (%s: %j), and Record starts anew", async (phase, locale, message, shown) => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["Date", "setInterval", "clearInterval"] });
    try {
      window.localStorage.setItem(kLocaleStorageKey, locale);
      const words = texts[locale];
      const { shell, started, stopped } = heldRecorder();
      const { onSaved } = renderRecord();
      await userEvent.click(theRecordButton());
      await act(async () => started.resolve("/r/a.wav"));
      act(() => {
        shell.emit("recorder-event", { event: "level", rms: 0.3, peak: 0.5 });
        shell.emit("recorder-event", { event: "source_lost", source: "system", message: "Lost the system audio." });
      });
      await act(async () => vi.advanceTimersByTime(10_000));
      expect(litCount()).toBe(24);
      expect(caption()).toBe(words.recording);
      if (phase === "stopping") {
        await userEvent.click(theRecordButton());
        await act(async () => vi.advanceTimersByTime(3_000));
      }

      lose(shell, message);
      expect(theRecordButton()).toHaveTextContent(words.record);
      expect(theRecordButton()).toHaveAttribute("aria-pressed", "false");
      expect(theRecordButton()).not.toHaveAttribute("aria-busy", "true");
      expect(errorLine()).toBe(shown);
      expect(screen.queryByRole("status")).toBeNull();
      expect(litCount()).toBe(0);
      expect(switches().every((s) => !s.hasAttribute("disabled"))).toBe(true);
      await act(async () => vi.advanceTimersByTime(7_000));
      expect(screen.getByRole("timer")).toHaveTextContent("00:10");
      expect(caption()).toBe(words.elapsed);

      // A stop the recorder's end cut short answers late and changes nothing, not even the
      // recording that starts next.
      const next = deferred<unknown>();
      shell.handlers.set("recorder_start", () => next.promise);
      await userEvent.click(theRecordButton());
      expect(calls(shell, "recorder_start")).toHaveLength(2);
      expect(errorLine()).toBe("");
      await act(async () => next.resolve("/r/b.wav"));
      if (phase === "stopping") await act(async () => stopped.reject(message));
      expect(theRecordButton()).toHaveTextContent(words.stop);
      expect(screen.getByRole("timer")).toHaveTextContent("00:00");
      act(() => shell.emit("recorder-event", { event: "level", rms: 0.05, peak: 0.1 }));
      expect(litCount()).toBe(5);
      expect(errorLine()).toBe("");

      shell.handlers.set("recorder_stop", () => meeting("m-2"));
      await userEvent.click(theRecordButton());
      await waitFor(() => expect(onSaved).toHaveBeenCalledWith("m-2"));
      expect(onSaved).toHaveBeenCalledTimes(1);
      expect(theRecordButton()).toHaveTextContent(words.record);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<["en" | "es", string, string]>([
    ["en", kSaved, kSaved],
    ["es", kNothing, "La grabadora se detuvo de forma inesperada."],
  ])("while idle (%s) only shows the line", async (locale, message, shown) => {
    window.localStorage.setItem(kLocaleStorageKey, locale);
    const shell = installFakeShell();
    shell.handlers.set("recorder_start", () => "/r/a.wav");
    renderRecord();
    await userEvent.click(screen.getByRole("switch", { name: texts[locale].system }));

    lose(shell, message);
    expect(errorLine()).toBe(shown);
    expect(theRecordButton()).toHaveTextContent(texts[locale].record);
    expect(screen.getByRole("timer")).toHaveTextContent("00:00");
    expect(switches().map((s) => s.getAttribute("aria-checked"))).toEqual(["true", "false"]);
    await startRecording(shell);
    expect(calls(shell, "recorder_start")).toEqual([{ sources: ["mic"] }]);
    expect(errorLine()).toBe("");
  });

  it("while stopping, any other error only shows the line, and the stop's answer ends the recording", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["Date", "setInterval", "clearInterval"] });
    try {
      const { shell, started, stopped } = heldRecorder();
      const { onSaved } = renderRecord();
      await userEvent.click(theRecordButton());
      await act(async () => started.resolve("/r/a.wav"));
      await act(async () => vi.advanceTimersByTime(4_000));
      await userEvent.click(theRecordButton());
      await act(async () => vi.advanceTimersByTime(2_000));

      // The recorder's file failed just before the Stop reached it: it says so, then answers
      // the stop with the same sentence.
      lose(shell, "The recorder stopped unexpectedly. What it recorded until then is saved in the library.");
      lose(shell, kDiskFull);
      expect(errorLine()).toBe(kDiskFull);
      expect(theRecordButton()).toHaveTextContent("Finalizing the WAV…");
      expect(switches()[0]).toBeDisabled();

      await act(async () => stopped.reject(kDiskFull));
      expect(theRecordButton()).toHaveTextContent("Record");
      expect(errorLine()).toBe(kDiskFull);
      expect(screen.getByRole("timer")).toHaveTextContent("00:04");
      expect(switches()[0]).not.toBeDisabled();
      expect(onSaved).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("RecordView import", () => {
  it("opens the dialog for every audio extension and imports the chosen file", async () => {
    const shell = installFakeShell();
    const imported = deferred<unknown>();
    const open = vi.spyOn(window.__PALLORIN__!.dialog, "open").mockResolvedValue("/home/u/Weekly sync.MP3");
    shell.handlers.set("import_audio", () => imported.promise);
    const { onSaved } = renderRecord();

    await userEvent.click(screen.getByRole("button", { name: "Transcribe a file" }));
    expect(open).toHaveBeenCalledWith({
      multiple: false,
      title: "Transcribe a file",
      filters: [{ name: "Audio", extensions: [...kImportExtensions] }],
    });
    expect(kImportExtensions).toHaveLength(13);
    await waitFor(() => expect(screen.getByRole("button", { name: "Preparing the audio…" })).toBeDisabled());
    expect(theRecordButton()).toHaveTextContent("Record");
    await userEvent.click(theRecordButton());
    expect(calls(shell, "recorder_start")).toEqual([]);

    await act(async () => imported.resolve(meeting("m-4")));
    expect(calls(shell, "import_audio")).toEqual([{ path: "/home/u/Weekly sync.MP3" }]);
    expect(onSaved).toHaveBeenCalledWith("m-4");
    expect(screen.getByRole("button", { name: "Transcribe a file" })).toBeEnabled();
  });

  it.each<[string, (shell: FakeShell) => void, string]>([
    ["the dialog is cancelled", (shell) => (shell.dialogAnswer = null), ""],
    ["the dialog answers an empty path", (shell) => (shell.dialogAnswer = ""), ""],
    [
      "the file is refused",
      (shell) => {
        shell.dialogAnswer = "/home/u/notes.txt";
        shell.handlers.set("import_audio", () => Promise.reject("Unsupported audio file. system_audio_permission"));
      },
      "Unsupported audio file. system_audio_permission",
    ],
  ])("stays idle when %s", async (_case, arrange, shown) => {
    const shell = installFakeShell();
    arrange(shell);
    const { onSaved } = renderRecord();
    await userEvent.click(screen.getByRole("button", { name: "Transcribe a file" }));
    await waitFor(() => expect(errorLine()).toBe(shown));
    expect(screen.getByRole("button", { name: "Transcribe a file" })).toBeEnabled();
    expect(theRecordButton()).toHaveTextContent("Record");
    expect(onSaved).not.toHaveBeenCalled();
  });
});

describe("RecordView outside the desktop window", () => {
  it("says it needs the window and disables every control", async () => {
    const { onSaved } = renderRecord();
    const alert = screen.getAllByRole("alert")[0]!;
    expect(within(alert).getByText("Desktop window required")).toBeInTheDocument();
    expect(alert).toHaveTextContent("Use the Pallorin window, not a browser tab.");
    expect(switches().every((s) => s.hasAttribute("disabled"))).toBe(true);
    expect(theRecordButton()).toBeDisabled();
    expect(screen.getByRole("button", { name: "Transcribe a file" })).toBeDisabled();
    await userEvent.click(theRecordButton());
    expect(onSaved).not.toHaveBeenCalled();
  });

  it("speaks Spanish", () => {
    window.localStorage.setItem(kLocaleStorageKey, "es");
    renderRecord();
    expect(theRecordButton()).toHaveTextContent("Grabar");
    expect(screen.getByRole("switch", { name: "Micrófono" })).toBeChecked();
    expect(screen.getByRole("button", { name: "Transcribir un archivo" })).toBeInTheDocument();
    expect(screen.getByText("Hace falta la ventana de escritorio")).toBeInTheDocument();
  });
});
