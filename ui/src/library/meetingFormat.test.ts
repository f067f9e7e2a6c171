import { afterEach, describe, expect, it } from "vitest";
import type { Meeting } from "../commands";
import { lookupText } from "../locale";
import type { TextKey } from "../strings";
import { formatDuration, formatMeetingDate, groupMeetingsByDay, statusLabel } from "./meetingFormat";

const english = (key: TextKey) => lookupText("en", key);
const spanish = (key: TextKey) => lookupText("es", key);

function meeting(id: string, createdMs: number): Meeting {
  return {
    id,
    createdMs,
    wavPath: `/data/recordings/${id}.wav`,
    durationMs: 1000,
    transcript: "",
    segments: [],
    summaryMd: "",
    language: "auto",
    status: "recorded",
    error: "",
  };
}

// Node reads TZ again whenever it changes, so one test can live in several time zones.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const originalZone = env.TZ;
function inZone(zone: string) {
  env.TZ = zone;
}
afterEach(() => {
  if (originalZone === undefined) delete env.TZ;
  else env.TZ = originalZone;
});

describe("formatDuration", () => {
  it.each([
    [0, "0:00"],
    [499, "0:00"],
    [500, "0:01"],
    [59_500, "1:00"],
    [61_000, "1:01"],
    [4_530_000, "75:30"],
    [36_000_000, "600:00"],
    [-2_000, "0:00"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
  ])("%d ms shows %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("statusLabel", () => {
  it.each([
    ["recorded", "Recorded", "Grabada"],
    ["transcribing", "Transcribing", "Transcribiendo"],
    ["transcribed", "Transcribed", "Transcrita"],
    ["summarizing", "Summarizing", "Resumiendo"],
    ["ready", "Notes ready", "Notas listas"],
    ["error", "Needs attention", "Requiere atención"],
    ["paused", "Recorded", "Grabada"],
    ["", "Recorded", "Grabada"],
    ["toString", "Recorded", "Grabada"],
  ])("%s is labelled %s / %s", (status, en, es) => {
    expect(statusLabel(status, english)).toBe(en);
    expect(statusLabel(status, spanish)).toBe(es);
  });
});

describe("formatMeetingDate", () => {
  // 31 January 2026, 09:05 UTC.
  const created = Date.UTC(2026, 0, 31, 9, 5);

  it.each([
    ["UTC", "en", "Jan 31, 2026, 9:05 AM"],
    ["UTC", "es", "31 ene 2026, 9:05"],
    ["UTC", "fr", "Jan 31, 2026, 9:05 AM"],
    ["America/Los_Angeles", "en", "Jan 31, 2026, 1:05 AM"],
    ["Asia/Tokyo", "es", "31 ene 2026, 18:05"],
    ["Pacific/Kiritimati", "en", "Jan 31, 2026, 11:05 PM"],
  ])("in %s with locale %s shows %s", (zone, locale, text) => {
    inZone(zone);
    // ICU versions differ in the kind of space before AM and PM.
    expect(formatMeetingDate(created, locale).replace(/\s/gu, " ")).toBe(text);
  });

  it("is empty for a time the platform can't format", () => {
    expect(formatMeetingDate(Number.NaN, "en")).toBe("");
    expect(formatMeetingDate(8.64e15 + 1, "es")).toBe("");
  });
});

describe("groupMeetingsByDay", () => {
  const labels = (groups: ReturnType<typeof groupMeetingsByDay>) => groups.map((g) => [g.label, g.meetings.map((m) => m.id)]);

  it.each(["UTC", "America/New_York", "Asia/Kolkata"])("splits at local midnight in %s", (zone) => {
    inZone(zone);
    // Ten past noon local time, 15 March 2026.
    const now = new Date(2026, 2, 15, 12, 10).getTime();
    const midnight = new Date(2026, 2, 15).getTime();
    const list = [
      meeting("noon", now),
      meeting("midnight", midnight),
      meeting("late-yesterday", midnight - 60_000),
      meeting("start-of-yesterday", midnight - 86_400_000),
      meeting("day-and-a-minute", midnight - 86_400_000 - 60_000),
      meeting("last-year", new Date(2025, 2, 15).getTime()),
    ];
    expect(labels(groupMeetingsByDay(list, english, now))).toEqual([
      ["Today", ["noon", "midnight"]],
      ["Yesterday", ["late-yesterday", "start-of-yesterday"]],
      ["Earlier", ["day-and-a-minute", "last-year"]],
    ]);
  });

  it("keeps the groups in the order of their first meeting and speaks the interface language", () => {
    inZone("Europe/Madrid");
    const now = new Date(2026, 5, 1, 8, 0).getTime();
    const list = [
      meeting("old", now - 10 * 86_400_000),
      meeting("new", now - 60_000),
      meeting("older", now - 20 * 86_400_000),
      meeting("yesterday", now - 86_400_000),
    ];
    expect(labels(groupMeetingsByDay(list, spanish, now))).toEqual([
      ["Antes", ["old", "older"]],
      ["Hoy", ["new"]],
      ["Ayer", ["yesterday"]],
    ]);
  });

  it("answers no groups for an empty list", () => {
    expect(groupMeetingsByDay([], english)).toEqual([]);
  });
});
