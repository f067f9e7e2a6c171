import { describe, expect, it } from "vitest";
import { lookupText } from "../locale";
import { appendBootLog, asBootstrapProgress, bootStatusText, withoutPhaseWord } from "./bootStatus";

const t = (key: Parameters<typeof lookupText>[1]) => lookupText("en", key);

describe("bootStatusText", () => {
  it.each<[string, number, string, string]>([
    ["notes", 100, "have:qwen2.5:7b-instruct-q4_K_M", "The notes model is already on this PC. qwen2.5:7b-instruct-q4_K_M"],
    ["notes", 100, "have", "The notes model is already on this PC."],
    ["notes", 100, "have:", "The notes model is already on this PC."],
    ["notes", -1, "existing", "Using a model already downloaded on this PC."],
    ["notes", 0, "qwen2.5:7b-instruct-q4_K_M", "Downloading the notes model (first time only)… qwen2.5:7b-instruct-q4_K_M 0%"],
    ["notes", -1, "", "Downloading the notes model (first time only)…"],
    ["notes", 37, "", "Downloading the notes model (first time only)… 37%"],
    ["notes", 0, "extract", "Downloading the notes model (first time only)… extract 0%"],
    ["whisper", -1, "12.5 MB", "Downloading transcription…"],
    ["whisper", 42, "", "Downloading transcription… 42%"],
    ["ready", 100, "start", "Opening the app…"],
    ["engine", 40, "extract", "Extracting the local engine…"],
    ["speakers", -1, "start", "Starting the local engine…"],
    ["engine", 0, "", "Downloading the local engine… 0%"],
    ["engine", 99, "", "Downloading the local engine… 99%"],
    ["engine", -1, "35.2 MB", "Downloading the local engine… 35.2 MB"],
    ["engine", 100, "", "Starting the local engine…"],
    ["engine", -1, "check", "Checking the local engine…"],
    ["speakers", 50, "", "Checking the local engine…"],
  ])("phase %s, percent %d, detail %j", (phase, percent, detail, want) => {
    expect(bootStatusText(t, { phase, percent, detail })).toBe(want);
  });

  it("uses the current language", () => {
    expect(bootStatusText((key) => lookupText("es", key), { phase: "engine", percent: -1, detail: "check" })).toBe(
      "Verificando el modelo…",
    );
  });
});

describe("boot log", () => {
  it("keeps one line per phase, the latest report at the bottom", () => {
    let log: string[] = [];
    log = appendBootLog(log, "engine", "Checking the local engine…");
    log = appendBootLog(log, "notes", "Downloading the notes model (first time only)… 10%");
    log = appendBootLog(log, "engine", "Starting the local engine…");
    log = appendBootLog(log, "whisper", "Downloading transcription…");
    log = appendBootLog(log, "ready", "Opening the app…");
    expect(log).toEqual([
      "notes Downloading the notes model (first time only)… 10%",
      "engine Starting the local engine…",
      "whisper Downloading transcription…",
      "ready Opening the app…",
    ]);
    expect(log.map(withoutPhaseWord)).toEqual([
      "Downloading the notes model (first time only)… 10%",
      "Starting the local engine…",
      "Downloading transcription…",
      "Opening the app…",
    ]);
  });

  it("keeps only the last eight lines", () => {
    let log: string[] = [];
    for (let i = 1; i <= 9; i += 1) log = appendBootLog(log, `phase${i}`, "x");
    expect(log).toHaveLength(8);
    expect(log[0]).toBe("phase2 x");
    expect(log[7]).toBe("phase9 x");
  });

  it("does not take one phase for another that starts alike", () => {
    const log = appendBootLog(["engine2 a"], "engine", "b");
    expect(log).toEqual(["engine2 a", "engine b"]);
  });

  it("keeps the phase word of a phase that has none to lose", () => {
    expect(withoutPhaseWord("speakers Checking the local engine…")).toBe("speakers Checking the local engine…");
  });
});

describe("asBootstrapProgress", () => {
  it.each<[string, unknown, boolean]>([
    ["a complete payload", { phase: "engine", percent: -1, detail: "" }, true],
    ["a missing detail", { phase: "engine", percent: -1 }, false],
    ["a text percent", { phase: "engine", percent: "5", detail: "" }, false],
    ["null", null, false],
    ["a text", "engine", false],
  ])("accepts %s: %j", (_case, payload, ok) => {
    expect(asBootstrapProgress(payload) !== null).toBe(ok);
  });
});
