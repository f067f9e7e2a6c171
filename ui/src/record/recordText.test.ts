import { describe, expect, it } from "vitest";
import { lookupText } from "../locale";
import type { TextKey } from "../strings";
import { formatElapsed, translateRecorderCodes } from "./recordText";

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

  it("uses the interface language", () => {
    expect(translateRecorderCodes("system_audio_old_macos", spanish)).toBe(spanish("systemAudioOldMac"));
    expect(spanish("systemAudioOldMac")).not.toBe(english("systemAudioOldMac"));
  });
});
