import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useLocale } from "../locale";
import { formatDuration } from "../library/meetingFormat";
import { speakerLabel, type MergedRow } from "./segments";

// Only the rows near the visible part of the list are in the page: a three-hour meeting
// holds thousands of rows, and building them all at once would freeze the window.
const kEstimatedRowPx = 56;
const kOverscanPx = 800;
// Before the list has been laid out (or where nothing is laid out) it counts as this tall.
const kFallbackViewportPx = 800;

function offsetsOf(count: number, heights: readonly (number | undefined)[]): Float64Array {
  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i += 1) offsets[i + 1] = offsets[i]! + (heights[i] ?? kEstimatedRowPx);
  return offsets;
}

// The first row whose bottom edge lies below `y`.
function rowAt(offsets: Float64Array, y: number): number {
  let low = 0;
  let high = offsets.length - 2;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid + 1]! <= y) low = mid + 1;
    else high = mid;
  }
  return Math.max(0, low);
}

const TranscriptRow = memo(function TranscriptRow({ row, index, label }: { row: MergedRow; index: number; label: string }) {
  return (
    <li className="mv-row" value={index + 1} data-row={index}>
      <span className="mv-row-time">{formatDuration(row.startMs)}</span>
      <div className="mv-row-body">
        {label && <p className="mv-row-speaker">{label}</p>}
        <p className="mv-row-text">{row.text}</p>
      </div>
    </li>
  );
});

export function TranscriptRows({ rows }: { rows: readonly MergedRow[] }) {
  const { t } = useLocale();
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLOListElement>(null);
  const heights = useRef<(number | undefined)[]>([]);
  const heightsOf = useRef<readonly MergedRow[] | null>(null);
  if (heightsOf.current !== rows) {
    heightsOf.current = rows;
    heights.current = [];
  }
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);
  const [measured, setMeasured] = useState(0);

  const offsets = useMemo(() => offsetsOf(rows.length, heights.current), [rows, measured]);
  const height = viewport > 0 ? viewport : kFallbackViewportPx;
  const first = rows.length ? rowAt(offsets, scrollTop - kOverscanPx) : 0;
  const last = rows.length ? rowAt(offsets, scrollTop + height + kOverscanPx) : -1;
  const total = offsets[rows.length] ?? 0;

  const measure = useCallback(() => {
    const element = scroller.current;
    if (element) setViewport(element.clientHeight);
    let changed = false;
    for (const child of Array.from(list.current?.children ?? [])) {
      const index = Number((child as HTMLElement).dataset.row);
      const size = (child as HTMLElement).getBoundingClientRect().height;
      if (size > 0 && Math.abs((heights.current[index] ?? -1) - size) > 0.5) {
        heights.current[index] = size;
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  }, []);

  useLayoutEffect(measure, [measure, first, last, rows]);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    let width = element.clientWidth;
    const observer = new ResizeObserver(() => {
      // A new width wraps the rows anew; what was measured before no longer holds.
      if (element.clientWidth !== width) {
        width = element.clientWidth;
        heights.current = [];
        setMeasured((n) => n + 1);
      }
      measure();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [measure]);

  const visible = [];
  for (let index = first; index <= last; index += 1) {
    const row = rows[index]!;
    const changedSpeaker = index === 0 || rows[index - 1]!.speaker !== row.speaker;
    const label = changedSpeaker ? speakerLabel(row.speaker, t) : "";
    visible.push(<TranscriptRow key={index} row={row} index={index} label={label} />);
  }

  return (
    <div ref={scroller} className="mv-transcript-scroll" onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}>
      <ol
        ref={list}
        className="mv-transcript-list"
        style={{ paddingTop: offsets[first] ?? 0, paddingBottom: total - (offsets[last + 1] ?? total) }}
      >
        {visible}
      </ol>
    </div>
  );
}
