import { fillPlaceholder, type Lookup } from "../locale";

// Lines of one speaker closer together than this read as one paragraph.
export const kMergeGapMs = 2500;

// A run of segments shown as one transcript row: the first segment's fields, the joined
// text, the first start and the latest end.
export type MergedRow = Record<string, unknown> & {
  text: string;
  startMs: number;
  endMs: number;
  speaker?: unknown;
};

function asNumber(value: unknown): number | null {
  return typeof value === "number" && !Number.isNaN(value) ? value : null;
}

// A word that whisper split across two segments ends the left one in "-".
export function joinSegmentText(left: string, right: string): string {
  const head = left.trim();
  const tail = right.trim();
  if (head.endsWith("-")) return head.replace(/-+$/, "") + tail;
  return `${head} ${tail}`.replace(/\s+/g, " ");
}

export function mergeSegments(value: unknown): MergedRow[] {
  if (!Array.isArray(value)) return [];
  const rows: MergedRow[] = [];
  for (const item of value as unknown[]) {
    if (item === null || item === undefined) continue;
    const fields = (typeof item === "object" ? item : {}) as Record<string, unknown>;
    const text = String(fields.text ?? "").trim();
    if (!text) continue;
    const startMs = asNumber(fields.startMs) ?? 0;
    const endMs = asNumber(fields.endMs) || startMs;
    const previous = rows.at(-1);
    if (previous && fields.speaker === previous.speaker && startMs - previous.endMs <= kMergeGapMs) {
      previous.text = joinSegmentText(previous.text, text);
      previous.endMs = Math.max(previous.endMs, endMs);
      continue;
    }
    rows.push({ ...fields, text, startMs, endMs });
  }
  return rows;
}

export function speakerLabel(speaker: unknown, t: Lookup): string {
  if (speaker === null || speaker === undefined || speaker === "") return "";
  if (speaker === "system") return t("speakerSystem");
  if (speaker === "mic") return t("speakerMic");
  return fillPlaceholder(t("speakerN"), "{n}", String(speaker));
}
