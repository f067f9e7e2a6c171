import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Settings } from "../commands";
import { LocaleProvider, lookupText, useLocale } from "../locale";
import { deferred, installFakeShell, type FakeShell } from "../test/fakeShell";
import { notesModelChoices } from "./notesModels";
import { SettingsView } from "./SettingsView";

const kStored: Settings = {
  locale: "en",
  transcriptLanguage: "auto",
  whisperModel: "small",
  llmModel: "qwen2.5:7b-instruct-q4_K_M",
  summaries: true,
  diarize: true,
};

function LocaleProbe() {
  const { locale } = useLocale();
  return <output data-testid="locale">{locale}</output>;
}

function openSettings(stored: Partial<Settings> = {}, setup: (fake: FakeShell) => void = () => {}) {
  const fake = installFakeShell();
  let current = { ...kStored, ...stored };
  fake.handlers.set("get_settings", () => current);
  fake.handlers.set("set_settings", (args) => {
    current = { ...(args.settings as Settings) };
    return current;
  });
  fake.handlers.set("model_inventory", () => ({ small: true, base: false, whisperReady: true, speakersReady: false, resolved: null }));
  fake.handlers.set("ai_status", () => ({ running: true, version: "0.6.5" }));
  fake.handlers.set("ai_list_models", () => [{ name: "llama3.2:1b", sizeBytes: 1 }]);
  setup(fake);
  render(
    <LocaleProvider>
      <LocaleProbe />
      <SettingsView />
    </LocaleProvider>,
  );
  return fake;
}

const calls = (fake: FakeShell, cmd: string) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const section = (title: string) => screen.getByRole("heading", { name: title }).closest("section")!;

describe("loading", () => {
  it("shows every section once settings, inventory and engine answered", async () => {
    const fake = openSettings({ locale: "es" });
    expect(screen.getByText("Loading meetings saved on this PC…")).toBeInTheDocument();
    expect(await screen.findByRole("heading", { name: "Ajustes" })).toBeInTheDocument();
    // The stored language wins over the page's own.
    expect(screen.getByTestId("locale")).toHaveTextContent("es");
    const titles = screen.getAllByRole("heading", { level: 2 }).map((heading) => heading.textContent);
    const keys = ["language", "transcriptLanguage", "whisperModel", "speakers", "sidecar", "logsFolder", "dataFolder"] as const;
    expect(titles).toEqual(keys.map((key) => lookupText("es", key)));
    expect(document.querySelector('[data-tour="settings-language"]')).toBeInTheDocument();
    expect(document.querySelector('[data-tour="settings-transcript"]')).toBeInTheDocument();
    expect(screen.getByText(/0\.6\.5/)).toBeInTheDocument();
    expect(calls(fake, "ai_list_models")).toHaveLength(1);
  });

  it("asks for the desktop window outside the shell", () => {
    render(<SettingsView />);
    expect(screen.getByRole("alert")).toHaveTextContent("Desktop window required");
  });

  it("says why nothing loaded and loads again on request", async () => {
    let fail = true;
    openSettings({}, (fake) =>
      fake.handlers.set("model_inventory", () => {
        if (fail) throw "Library lock failed.";
        return { small: true, base: true, whisperReady: true, speakersReady: true };
      }),
    );
    expect(await screen.findByRole("alert")).toHaveTextContent("Library lock failed.");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("heading", { name: "Settings" })).toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("doesn't list models of an engine that is not running", async () => {
    const fake = openSettings({}, (f) => f.handlers.set("ai_status", () => ({ running: false, version: "" })));
    expect(await screen.findByText("Not running")).toBeInTheDocument();
    expect(calls(fake, "ai_list_models")).toEqual([]);
  });
});

describe("loading again", () => {
  it.each<[string, (fake: FakeShell) => void, () => void]>([
    [
      "after the speaker tools are installed",
      (fake) => fake.handlers.set("ensure_speakers", () => null),
      () => fireEvent.click(within(section("Speaker labels")).getByRole("button", { name: "Download" })),
    ],
    [
      "after notes are switched on",
      (fake) => fake.handlers.set("prepare_local_runtime", () => null),
      () => fireEvent.click(screen.getByRole("switch", { name: "Transcription and notes" })),
    ],
  ])("shows the loading line while it loads %s", async (_case, setup, press) => {
    const fake = openSettings({ summaries: false }, setup);
    await screen.findByRole("heading", { name: "Settings" });
    const stored = fake.handlers.get("get_settings")!;
    const again = deferred<unknown>();
    fake.handlers.set("get_settings", () => again.promise);
    press();
    expect(await screen.findByText("Loading meetings saved on this PC…")).toBeInTheDocument();
    expect(screen.queryByRole("heading", { name: "Settings" })).not.toBeInTheDocument();
    await act(async () => again.resolve(stored({})));
    expect(await screen.findByRole("heading", { name: "Settings" })).toBeInTheDocument();
    expect(screen.queryByText("Loading meetings saved on this PC…")).not.toBeInTheDocument();
  });
});

describe("what is on this PC", () => {
  const inventory = (fields: Record<string, boolean>) => (fake: FakeShell) =>
    fake.handlers.set("model_inventory", () => ({ small: true, base: true, whisperReady: true, speakersReady: true, ...fields }));

  it.each([
    ["ready", true, false],
    ["not ready", false, true],
  ])("a Whisper setup that is %s says Not downloaded = %s under the models", async (_case, whisperReady, says) => {
    openSettings({}, inventory({ whisperReady }));
    await screen.findByRole("heading", { name: "Settings" });
    const whisper = section("Whisper model");
    // Both models are on this PC, so the line can only be the section's own.
    expect(within(whisper).getAllByText("On this PC")).toHaveLength(2);
    expect(within(whisper).queryAllByText("Not downloaded")).toHaveLength(says ? 1 : 0);
    expect(within(whisper).queryByRole("button", { name: "Download" })).not.toBeInTheDocument();
  });

  it.each([
    [true, "On this PC", false],
    [false, "Not downloaded", true],
  ])("speaker tools ready = %s: %s, Download offered = %s", async (speakersReady, state, offered) => {
    openSettings({}, inventory({ speakersReady }));
    await screen.findByRole("heading", { name: "Settings" });
    const speakers = section("Speaker labels");
    expect(within(speakers).getByText(state)).toBeInTheDocument();
    expect(!!within(speakers).queryByRole("button", { name: "Download" })).toBe(offered);
  });
});

describe("the transcript language", () => {
  it.each([
    ["auto", "Auto"],
    ["en", "English"],
    ["es", "Español"],
  ])("marks %s on the button %s", async (transcriptLanguage, label) => {
    openSettings({ transcriptLanguage });
    await screen.findByRole("heading", { name: "Settings" });
    const pressed = within(section("Transcript language"))
      .getAllByRole("button")
      .filter((button) => button.getAttribute("aria-pressed") === "true")
      .map((button) => button.textContent);
    expect(pressed).toEqual([label]);
  });

  it("Auto saves the value auto", async () => {
    const fake = openSettings({ transcriptLanguage: "es" });
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(within(section("Transcript language")).getByRole("button", { name: "Auto" }));
    await waitFor(() => expect(calls(fake, "set_settings")).toEqual([{ settings: { ...kStored, transcriptLanguage: "auto" } }]));
  });
});

describe("saving a choice", () => {
  it.each([
    ["Language", "Español", { locale: "es" }],
    ["Transcript language", "English", { transcriptLanguage: "en" }],
    ["Whisper model", "Base", { whisperModel: "base" }],
  ])("%s: %s saves the whole settings", async (title, button, change) => {
    const fake = openSettings();
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(within(section(title)).getByRole("button", { name: button }));
    await waitFor(() => expect(calls(fake, "set_settings")).toEqual([{ settings: { ...kStored, ...change } }]));
  });

  it("switches the page language at once", async () => {
    openSettings();
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(within(section("Language")).getByRole("button", { name: "Español" }));
    expect(await screen.findByRole("heading", { name: "Ajustes" })).toBeInTheDocument();
    expect(within(section("Idioma")).getByRole("button", { name: "Español" })).toHaveAttribute("aria-pressed", "true");
  });

  it("shows the stored settings again and the reason when saving fails", async () => {
    const fake = openSettings();
    await screen.findByRole("heading", { name: "Settings" });
    fake.handlers.set("set_settings", () => {
      throw "Permission denied";
    });
    fireEvent.click(within(section("Language")).getByRole("button", { name: "Español" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Permission denied");
    expect(screen.getByTestId("locale")).toHaveTextContent("en");
    expect(within(section("Language")).getByRole("button", { name: "English" })).toHaveAttribute("aria-pressed", "true");
  });

  it("picks a notes model from the suggestions, the engine's models and the current one", async () => {
    const fake = openSettings({ llmModel: "mistral:7b" });
    await screen.findByRole("heading", { name: "Settings" });
    const list = screen.getByRole("combobox", { name: "Notes model" });
    expect(Array.from((list as HTMLSelectElement).options, (option) => option.value)).toEqual([
      "qwen2.5:7b-instruct-q4_K_M",
      "qwen2.5:3b-instruct",
      "llama3.2:1b",
      "mistral:7b",
    ]);
    fireEvent.change(list, { target: { value: "llama3.2:1b" } });
    await waitFor(() => expect(calls(fake, "set_settings").at(-1)).toEqual({ settings: { ...kStored, llmModel: "llama3.2:1b" } }));
  });
});

describe("notesModelChoices", () => {
  it.each([
    [[], "qwen2.5:3b-instruct", ["qwen2.5:7b-instruct-q4_K_M", "qwen2.5:3b-instruct"]],
    [[{ name: "qwen2.5:3b-instruct" }, { name: "a" }, { name: "a" }], "b", ["qwen2.5:7b-instruct-q4_K_M", "qwen2.5:3b-instruct", "a", "b"]],
    [[{ name: 7 as never }, null as never], "", ["qwen2.5:7b-instruct-q4_K_M", "qwen2.5:3b-instruct"]],
  ])("%j with %j", (installed, current, expected) => {
    expect(notesModelChoices(installed, current)).toEqual(expected);
  });
});

describe("downloads", () => {
  it("downloads a Whisper model with progress, then reads the inventory again", async () => {
    const fake = openSettings({}, (f) => f.handlers.set("download_whisper_model", () => deferred<null>().promise));
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(within(section("Whisper model")).getByRole("button", { name: "Download" }));
    expect(calls(fake, "download_whisper_model")).toEqual([{ name: "base" }]);
    act(() => fake.emit("model-download", { name: "base", pct: 45, done: false }));
    expect(within(section("Whisper model")).getByText("Downloading… base 45%")).toBeInTheDocument();
    fake.handlers.set("model_inventory", () => ({ small: true, base: true, whisperReady: true, speakersReady: false }));
    act(() => fake.emit("model-download", { name: "base", pct: 100, done: true }));
    await waitFor(() => expect(within(section("Whisper model")).queryByRole("button", { name: "Download" })).not.toBeInTheDocument());
    expect(screen.queryByText(/Downloading…/)).not.toBeInTheDocument();
  });

  it("shows speaker-tool progress in its own section only", async () => {
    const fake = openSettings();
    await screen.findByRole("heading", { name: "Settings" });
    act(() => fake.emit("model-download", { name: "speakers", pct: 35, done: false }));
    expect(within(section("Speaker labels")).getByText("Downloading… Speaker labels 35%")).toBeInTheDocument();
    expect(within(section("Whisper model")).queryByText(/Downloading…/)).not.toBeInTheDocument();
  });

  it("a download that fails half-way says why and drops its percentage", async () => {
    const download = deferred<null>();
    const fake = openSettings({}, (f) => f.handlers.set("download_whisper_model", () => download.promise));
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(within(section("Whisper model")).getByRole("button", { name: "Download" }));
    act(() => fake.emit("model-download", { name: "base", pct: 50, done: false }));
    await act(async () => download.reject("Connection reset by peer"));
    expect(await screen.findByRole("alert")).toHaveTextContent("Connection reset by peer");
    expect(screen.queryByText(/base 50%/)).not.toBeInTheDocument();
  });

  it("installs the speaker tools and loads again, or says why not", async () => {
    const tools = deferred<null>();
    const fake = openSettings({}, (f) => f.handlers.set("ensure_speakers", () => tools.promise));
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(within(section("Speaker labels")).getByRole("button", { name: "Download" }));
    expect(screen.getByText("Downloading speaker tools…")).toBeInTheDocument();
    fake.handlers.set("model_inventory", () => ({ small: true, base: false, whisperReady: true, speakersReady: true }));
    await act(async () => tools.resolve(null));
    await waitFor(() => expect(within(section("Speaker labels")).getByText("On this PC")).toBeInTheDocument());
    expect(screen.queryByText("Downloading speaker tools…")).not.toBeInTheDocument();
    expect(calls(fake, "get_settings")).toHaveLength(2);
  });

  it("pulls the current notes model; an engine that went away shows its error", async () => {
    const fake = openSettings({}, (f) => f.handlers.set("ai_ensure_model", () => Promise.reject("Couldn't reach the local engine.")));
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(screen.getByRole("button", { name: "Download model" }));
    act(() => fake.emit("model-pull", { name: "qwen2.5:7b-instruct-q4_K_M", pct: 12, done: false }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Couldn't reach the local engine.");
    expect(calls(fake, "ai_ensure_model")).toEqual([{ name: "qwen2.5:7b-instruct-q4_K_M" }]);
    expect(screen.queryByText(/12%/)).not.toBeInTheDocument();
  });
});

describe("the notes switch", () => {
  it("switching on shows the notes notice until the runtime is prepared, then loads again", async () => {
    const prepare = deferred<null>();
    const fake = openSettings({ summaries: false }, (f) => f.handlers.set("prepare_local_runtime", () => prepare.promise));
    await screen.findByRole("heading", { name: "Settings" });
    expect(screen.queryByRole("combobox")).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole("switch", { name: "Transcription and notes" }));
    expect(await screen.findByText("Downloading the notes model (first time only)…")).toBeInTheDocument();
    expect(calls(fake, "set_settings")).toEqual([{ settings: { ...kStored, summaries: true } }]);
    expect(calls(fake, "prepare_local_runtime")).toEqual([{ summaries: true }]);
    expect(screen.getByRole("switch")).toBeDisabled();
    // The preparation's own progress belongs to the start screen; this page keeps its notice.
    expect(fake.listenerCount("bootstrap")).toBe(0);
    act(() => fake.emit("bootstrap", { phase: "notes", percent: 30, detail: "qwen2.5:7b-instruct-q4_K_M" }));
    expect(screen.getByText(/first time only/).textContent).toBe("Downloading the notes model (first time only)…");
    await act(async () => prepare.resolve(null));
    await waitFor(() => expect(calls(fake, "get_settings")).toHaveLength(2));
    expect(screen.queryByText(/first time only/)).not.toBeInTheDocument();
    expect(screen.getByRole("switch")).toBeEnabled();
    expect(screen.getByRole("switch")).toHaveAttribute("aria-checked", "true");
  });

  it("a failed preparation shows its text", async () => {
    openSettings({ summaries: false }, (f) =>
      f.handlers.set("prepare_local_runtime", () => Promise.reject("Automatic Ollama download is set up for 64-bit Windows.")),
    );
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(screen.getByRole("switch", { name: "Transcription and notes" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Automatic Ollama download is set up for 64-bit Windows.");
    expect(screen.queryByText(/first time only/)).not.toBeInTheDocument();
  });

  it("switching off only saves", async () => {
    const fake = openSettings();
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(screen.getByRole("switch", { name: "Transcription and notes" }));
    await waitFor(() => expect(screen.getByRole("switch")).toHaveAttribute("aria-checked", "false"));
    expect(calls(fake, "set_settings")).toEqual([{ settings: { ...kStored, summaries: false } }]);
    expect(calls(fake, "prepare_local_runtime")).toEqual([]);
  });

  it("a switch that can't be saved stays as it was and says why", async () => {
    openSettings({}, (f) => f.handlers.set("set_settings", () => Promise.reject("Read-only file system")));
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(screen.getByRole("switch", { name: "Transcription and notes" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Read-only file system");
    expect(screen.getByRole("switch")).toHaveAttribute("aria-checked", "true");
  });
});

describe("folders", () => {
  it.each([
    ["Open logs", "open_logs_folder"],
    ["Open folder", "open_recordings_folder"],
  ])("%s calls %s and a failure shows nothing", async (label, cmd) => {
    const fake = openSettings({}, (f) => f.handlers.set(cmd, () => Promise.reject("xdg-open missing")));
    await screen.findByRole("heading", { name: "Settings" });
    fireEvent.click(screen.getByRole("button", { name: label }));
    await waitFor(() => expect(calls(fake, cmd)).toEqual([{}]));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });
});
