import { describe, expect, it } from "vitest";
import { errorText, fileUrl, invoke, isDesktopShell, openFileDialog, subscribeEvent } from "./bridge";
import * as commands from "./commands";
import { installFakeShell } from "./test/fakeShell";

describe("bridge", () => {
  it("knows whether the desktop shell is present", () => {
    expect(isDesktopShell()).toBe(false);
    installFakeShell();
    expect(isDesktopShell()).toBe(true);
  });

  it("rejects every call with a text when there is no desktop shell", async () => {
    await expect(invoke("boot_plan")).rejects.toEqual(expect.any(String));
    await expect(subscribeEvent("bootstrap", () => {})).rejects.toEqual(expect.any(String));
    await expect(openFileDialog({})).rejects.toEqual(expect.any(String));
    expect(() => fileUrl("/tmp/a.wav")).toThrow();
  });

  it("resolves with the command's answer and sends an empty object when there are no arguments", async () => {
    const shell = installFakeShell();
    shell.handlers.set("boot_plan", () => ({ needsChoice: false, summaries: true }));
    await expect(invoke("boot_plan")).resolves.toEqual({ needsChoice: false, summaries: true });
    expect(shell.calls).toEqual([{ cmd: "boot_plan", args: {} }]);
  });

  it.each([
    ["a plain text", "Couldn't read the meeting library.", "Couldn't read the meeting library."],
    ["an error object", new Error("Recorder lock failed."), "Recorder lock failed."],
    ["an object with a message", { message: "Library lock failed." }, "Library lock failed."],
  ])("rejects with the error text when the shell rejects with %s", async (_kind, thrown, text) => {
    const shell = installFakeShell();
    shell.handlers.set("get_meeting", () => Promise.reject(thrown));
    await expect(invoke("get_meeting", { meetingId: "x" })).rejects.toBe(text);
  });

  it("resolves a subscription only once the shell has registered the handler", async () => {
    const shell = installFakeShell();
    shell.holdListens = true;
    const payloads: unknown[] = [];
    let settled = false;
    const pending = subscribeEvent("bootstrap", (p) => payloads.push(p)).then((stop) => {
      settled = true;
      return stop;
    });
    await Promise.resolve();
    expect(settled).toBe(false);

    shell.confirmListens();
    const stop = await pending;
    shell.emit("bootstrap", { phase: "engine", percent: -1, detail: "" });
    expect(payloads).toEqual([{ phase: "engine", percent: -1, detail: "" }]);

    stop();
    stop();
    shell.emit("bootstrap", { phase: "ready", percent: 100, detail: "" });
    expect(payloads).toHaveLength(1);
    expect(shell.journal.filter((line) => line === "unlisten bootstrap")).toHaveLength(1);
  });

  it("passes file URLs through and lets the shell's failure surface", () => {
    const shell = installFakeShell();
    expect(fileUrl("/data/recordings/a b.wav")).toBe("http://127.0.0.1:4000/token/%2Fdata%2Frecordings%2Fa%20b.wav");
    shell.convertFileSrc = () => {
      throw new Error("outside the data folder");
    };
    expect(() => fileUrl("/etc/passwd")).toThrow("outside the data folder");
  });

  it.each([
    ["a chosen path", "/home/me/call.m4a", "/home/me/call.m4a"],
    ["a cancelled dialog", null, null],
    ["an unexpected answer", ["/a.wav", "/b.wav"], null],
  ])("answers the open dialog with %s", async (_kind, answer, want) => {
    const shell = installFakeShell();
    shell.dialogAnswer = answer;
    await expect(openFileDialog({ filters: [{ name: "Audio", extensions: ["wav"] }] })).resolves.toBe(want);
  });

  it("turns anything thrown into the text the page shows", () => {
    expect(errorText("notes_off")).toBe("notes_off");
    expect(errorText(new TypeError("bad"))).toBe("bad");
    expect(errorText(42)).toBe("42");
  });
});

describe("command wrappers", () => {
  const settings: commands.Settings = {
    locale: "es",
    transcriptLanguage: "auto",
    whisperModel: "small",
    llmModel: "qwen2.5:7b-instruct-q4_K_M",
    summaries: false,
    diarize: true,
  };

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["bootPlan", () => commands.bootPlan(), "boot_plan", {}],
    ["prepareLocalRuntime", () => commands.prepareLocalRuntime(false), "prepare_local_runtime", { summaries: false }],
    ["getSettings", () => commands.getSettings(), "get_settings", {}],
    ["setSettings", () => commands.setSettings(settings), "set_settings", { settings }],
    ["modelInventory", () => commands.modelInventory(), "model_inventory", {}],
    ["downloadWhisperModel", () => commands.downloadWhisperModel("base"), "download_whisper_model", { name: "base" }],
    ["ensureSpeakers", () => commands.ensureSpeakers(), "ensure_speakers", {}],
    ["openRecordingsFolder", () => commands.openRecordingsFolder(), "open_recordings_folder", {}],
    ["openLogsFolder", () => commands.openLogsFolder(), "open_logs_folder", {}],
    ["recorderStart", () => commands.recorderStart(["mic", "system"]), "recorder_start", { sources: ["mic", "system"] }],
    ["recorderStop", () => commands.recorderStop(), "recorder_stop", {}],
    ["importAudio", () => commands.importAudio("/home/me/a.mp3"), "import_audio", { path: "/home/me/a.mp3" }],
    ["listMeetings", () => commands.listMeetings(""), "list_meetings", { query: "" }],
    ["getMeeting", () => commands.getMeeting("m1"), "get_meeting", { meetingId: "m1" }],
    ["deleteMeeting", () => commands.deleteMeeting("m1"), "delete_meeting", { meetingId: "m1" }],
    ["exportMeeting", () => commands.exportMeeting("m1", "txt"), "export_meeting", { meetingId: "m1", format: "txt" }],
    ["startProcessing", () => commands.startProcessing("m1"), "start_processing", { meetingId: "m1", force: false }],
    ["startProcessing forced", () => commands.startProcessing("m1", true), "start_processing", { meetingId: "m1", force: true }],
    ["summarizeMeeting", () => commands.summarizeMeeting("m1"), "summarize_meeting", { meetingId: "m1" }],
    ["aiStatus", () => commands.aiStatus(), "ai_status", {}],
    ["aiListModels", () => commands.aiListModels(), "ai_list_models", {}],
    ["aiEnsureModel", () => commands.aiEnsureModel("llama3.2:3b"), "ai_ensure_model", { name: "llama3.2:3b" }],
  ])("%s sends exactly its argument object", async (_name, call, cmd, args) => {
    const shell = installFakeShell();
    shell.handlers.set(cmd, () => null);
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
    expect(Object.keys(shell.calls[0]!.args)).toEqual(Object.keys(args));
  });
});
