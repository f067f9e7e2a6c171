import { describe, expect, it } from "vitest";
import { lookupText } from "../locale";
import type { TextKey } from "../strings";
import { formatElapsed, isRecorderLost, translateRecorderCodes } from "./recordText";

describe("formatElapsed", () => {
  it.each([
    [0, "00:00"],
    [999, "00:00"],
    [59_999, "00:59"],
    [60_000, "01:00"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [3_661_000, "1:01:01"],
    [36_000_000 + 59_000, "10:00:59"],
    [-500, "00:00"],
  ])("%d ms shows %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});

describe("translateRecorderCodes", () => {
  const english = (key: TextKey) => lookupText("en", key);
  const spanish = (key: TextKey) => lookupText("es", key);
  const permission = english("systemAudioPermission");

  it.each([
    ["a code alone", "system_audio_permission", permission],
    ["a code inside a sentence", "No microphone was found. system_audio_permission", `No microphone was found. ${permission}`],
    [
      "every code, each time it stands",
      "system_audio_no_display / system_audio_old_macos / system_audio_no_display",
      `${english("systemAudioNoDisplay")} / ${english("systemAudioOldMac")} / ${english("systemAudioNoDisplay")}`,
    ],
    ["a message without codes", "A recording is already in progress.", "A recording is already in progress."],
    ["a near miss", "system_audio_permissions? system_audio", `${permission}s? system_audio`],
    ["markup as plain text", "<b>system_audio_old_macos</b>", `<b>${english("systemAudioOldMac")}</b>`],
  ])("replaces %s", (_case, message, text) => {
    expect(translateRecorderCodes(message, english)).toBe(text);
  });

  it.each([
    ["The recorder stopped unexpectedly.", "La grabadora se detuvo de forma inesperada."],
    [
      "The recorder stopped unexpectedly. What it recorded until then is saved in the Library.",
      "La grabadora se detuvo de forma inesperada. Lo que grabó hasta entonces está guardado en el Archivo.",
    ],
  ])("puts the interface language in place of the whole sentence %j", (message, inSpanish) => {
    expect(translateRecorderCodes(message, english)).toBe(message);
    expect(translateRecorderCodes(message, spanish)).toBe(inSpanish);
    expect(isRecorderLost(message)).toBe(true);
  });

  it.each([
    "The recorder stopped unexpectedly",
    "The recorder stopped unexpectedly. ",
    "Couldn't finish the recording: The recorder stopped unexpectedly.",
    "The recorder stopped unexpectedly. What it recorded until then is saved in the library.",
  ])("leaves a sentence that is not a known one whole as it is: %j", (message) => {
    expect(translateRecorderCodes(message, spanish)).toBe(message);
    expect(isRecorderLost(message)).toBe(false);
  });

  it("uses the interface language", () => {
    expect(translateRecorderCodes("system_audio_old_macos", spanish)).toBe(spanish("systemAudioOldMac"));
    expect(spanish("systemAudioOldMac")).not.toBe(english("systemAudioOldMac"));
  });
});
