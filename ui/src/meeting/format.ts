// Durations and dates as the meeting page shows them.

export function formatDuration(ms: number): string {
  const seconds = Math.round((Number.isFinite(ms) ? ms : 0) / 1000);
  const minutes = Math.floor(seconds / 60);
  const rest = seconds - minutes * 60;
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

export function formatMeetingDate(createdMs: number, locale: string): string {
  try {
    return new Intl.DateTimeFormat(locale === "es" ? "es" : "en", { dateStyle: "medium", timeStyle: "short" }).format(
      new Date(createdMs),
    );
  } catch {
    return "";
  }
}
