// Small texts of a meeting that the library and the meeting page both show.
import type { Meeting } from "../commands";
import type { Lookup } from "../locale";
import type { TextKey } from "../strings";

const kDayMs = 86_400_000;

const kDateStyle: Intl.DateTimeFormatOptions = { dateStyle: "medium", timeStyle: "short" };

// One formatter per language and time zone, made on first use: the engine builds a new one
// for every toLocaleString call, which costs a page of cards far more than the formatting
// itself. A formatter keeps the zone it was made in, so the zone is part of the key, told by
// its offsets in winter and in summer.
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function dateFormat(language: string, date: Date): Intl.DateTimeFormat {
  const year = date.getFullYear();
  const zone = `${new Date(year, 0, 1).getTimezoneOffset()} ${new Date(year, 6, 1).getTimezoneOffset()}`;
  const key = `${language} ${zone}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(language, kDateStyle);
    dateFormats.set(key, format);
  }
  return format;
}

// Makes the formatters of both interface languages for this year ahead of their first use.
// The first one the engine makes reads its locale data, which a library opening on a long
// list would otherwise wait for.
export function prepareMeetingDates(): void {
  const date = new Date();
  for (const language of ["en", "es"]) dateFormat(language, date);
}

// A medium date and a short time in the local time zone, in Spanish for "es" and in
// English for every other interface language; empty when the value can't be shown.
export function formatMeetingDate(createdMs: number, locale: string): string {
  const date = new Date(createdMs);
  if (Number.isNaN(date.getTime())) return "";
  try {
    return dateFormat(locale === "es" ? "es" : "en", date).format(date);
  } catch {
    return "";
  }
}

// Minutes (as many as there are) and two-digit seconds: 75:30.
export function formatDuration(ms: number): string {
  // A meeting row the core could only half read still shows a duration.
  const seconds = Number.isFinite(ms) ? Math.max(0, Math.round(ms / 1000)) : 0;
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, "0")}`;
}

const kStatusLabels: Record<string, TextKey> = {
  recorded: "statusRecorded",
  transcribing: "statusTranscribing",
  transcribed: "statusTranscribed",
  summarizing: "statusSummarizing",
  ready: "statusReady",
  error: "statusError",
};

export function statusLabel(status: string, t: Lookup): string {
  return t(Object.hasOwn(kStatusLabels, status) ? kStatusLabels[status]! : "statusRecorded");
}

export interface MeetingGroup {
  label: string;
  meetings: Meeting[];
}

function dayLabel(createdMs: number, midnight: number): TextKey {
  if (createdMs >= midnight) return "today";
  if (createdMs >= midnight - kDayMs) return "yesterday";
  return "earlier";
}

// Groups in the order of their first meeting in the list; each keeps the list's order.
export function groupMeetingsByDay(meetings: readonly Meeting[], t: Lookup, now: number = Date.now()): MeetingGroup[] {
  const start = new Date(now);
  start.setHours(0, 0, 0, 0);
  const midnight = start.getTime();
  const groups = new Map<TextKey, Meeting[]>();
  for (const meeting of meetings) {
    const key = dayLabel(meeting.createdMs, midnight);
    const group = groups.get(key);
    if (group) group.push(meeting);
    else groups.set(key, [meeting]);
  }
  return [...groups].map(([key, list]) => ({ label: t(key), meetings: list }));
}
