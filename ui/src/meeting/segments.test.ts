import { describe, expect, it } from "vitest";
import { lookupText } from "../locale";
import type { TextKey } from "../strings";
import { joinSegmentText, mergeSegments, speakerLabel } from "./segments";

const en = (key: TextKey) => lookupText("en", key);
const es = (key: TextKey) => lookupText("es", key);

describe("mergeSegments", () => {
  const seg = (startMs: number, endMs: number, text: string, speaker: unknown = "mic") => ({ startMs, endMs, text, speaker });

  it.each([
    ["not a list", { startMs: 0 }, []],
    ["null", null, []],
    ["a gap of 2000 ms joins", [seg(0, 1000, "Hello"), seg(3000, 4000, "world")], [["Hello world", 0, 4000]]],
    ["a gap of exactly 2500 ms joins", [seg(0, 1000, "a"), seg(3500, 3600, "b")], [["a b", 0, 3600]]],
    ["a gap of 2600 ms splits", [seg(0, 1000, "Hello"), seg(3600, 4000, "world")], [["Hello", 0, 1000], ["world", 3600, 4000]]],
    ["an overlap keeps the larger end", [seg(0, 5000, "long"), seg(1000, 2000, "inside")], [["long inside", 0, 5000]]],
    ["another speaker splits", [seg(0, 1000, "Hi", "mic"), seg(1000, 2000, "there", "system")], [["Hi", 0, 1000], ["there", 1000, 2000]]],
    ["label 1 and \"1\" are different speakers", [seg(0, 1000, "a", 1), seg(1000, 2000, "b", "1")], [["a", 0, 1000], ["b", 1000, 2000]]],
    ["two missing speakers are one", [{ startMs: 0, endMs: 10, text: "a" }, { startMs: 20, endMs: 30, text: "b" }], [["a b", 0, 30]]],
    ["null, missing and blank items are skipped", [null, undefined, seg(0, 10, "   "), { startMs: 5 }, seg(20, 30, " kept ")], [["kept", 20, 30]]],
    ["a missing or zero end is the start", [{ startMs: 700, text: "x" }, { startMs: 9000, endMs: 0, text: "y", speaker: 2 }], [["x", 700, 700], ["y", 9000, 9000]]],
    ["a start that is not a number is 0", [{ startMs: "12", endMs: 40, text: "x" }, { startMs: NaN, endMs: NaN, text: "y" }], [["x y", 0, 40]]],
    ["text that is not a string is turned into one", [{ startMs: 0, endMs: 5, text: 42 }], [["42", 0, 5]]],
  ])("%s", (_name, input, expected) => {
    expect(mergeSegments(input).map((row) => [row.text, row.startMs, row.endMs])).toEqual(expected);
  });

  it("keeps the first segment's other fields", () => {
    const [row] = mergeSegments([{ ...seg(0, 1, "a", "system"), extra: "kept" }, seg(2, 3, "b", "system")]);
    expect(row).toMatchObject({ speaker: "system", extra: "kept", text: "a b" });
  });
});

describe("joinSegmentText", () => {
  it.each([
    ["state-", "of-the-art", "stateof-the-art"],
    ["well--", " known", "wellknown"],
    ["a  b", "c", "a b c"],
    ["  left\n", "\tright  ", "left right"],
  ])("%j + %j gives %j", (left, right, expected) => {
    expect(joinSegmentText(left, right)).toBe(expected);
  });
});

describe("speakerLabel", () => {
  it.each([
    [undefined, "", ""],
    [null, "", ""],
    ["", "", ""],
    ["mic", "This computer", "Este equipo"],
    ["system", "Call / playback", "Llamada / reproducción"],
    [2, "Speaker 2", "Hablante 2"],
    ["speaker_00", "Speaker speaker_00", "Hablante speaker_00"],
    // Put in as plain text: none of these is a replacement pattern here.
    ["$&", "Speaker $&", "Hablante $&"],
    ["$$", "Speaker $$", "Hablante $$"],
    ["a$`b$'c", "Speaker a$`b$'c", "Hablante a$`b$'c"],
    ["{n}", "Speaker {n}", "Hablante {n}"],
  ])("%j", (speaker, english, spanish) => {
    expect(speakerLabel(speaker, en)).toBe(english);
    expect(speakerLabel(speaker, es)).toBe(spanish);
  });
});
