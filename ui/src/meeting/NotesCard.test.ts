import { describe, expect, it } from "vitest";
import { notesPieces } from "./NotesCard";

const line = (n: number) => `- point ${n} ${"word ".repeat(20)}\n`;

describe("notesPieces", () => {
  it.each<[string, string]>([
    ["empty notes", ""],
    ["short notes", "## Summary\n- one\n"],
    ["long notes in many lines", Array.from({ length: 400 }, (_, n) => line(n)).join("")],
    ["a long last line without a break", Array.from({ length: 60 }, (_, n) => line(n)).join("") + "x".repeat(5000)],
    ["one long line", "y".repeat(20000)],
  ])("keeps every character in order for %s, cutting only after line breaks", (_case, text) => {
    const pieces = notesPieces(text);
    expect(pieces.join("")).toBe(text);
    for (const piece of pieces.slice(0, -1)) expect(piece.endsWith("\n")).toBe(true);
  });

  it("leaves the earlier pieces unchanged as the text grows", () => {
    const before = Array.from({ length: 300 }, (_, n) => line(n)).join("");
    const after = notesPieces(before + "more words");
    const earlier = notesPieces(before).slice(0, -1);
    expect(after.slice(0, earlier.length)).toEqual(earlier);
    expect(earlier.length).toBeGreaterThan(2);
  });
});
