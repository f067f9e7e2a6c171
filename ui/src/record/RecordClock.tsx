import { useEffect, useState } from "react";
import { useLocale } from "../locale";
import { formatElapsed } from "./recordText";

const kTickMs = 200;

interface RecordClockProps {
  // True only while the phase is recording: arming, stopping and idle show the last value.
  running: boolean;
  startedAt: number | null;
  lastElapsedMs: number;
}

// Counts from the recording's start while it runs; after Stop it keeps the value it had.
export function RecordClock({ running, startedAt, lastElapsedMs }: RecordClockProps) {
  const { t } = useLocale();
  const [now, setNow] = useState(() => Date.now());

  const counting = running && startedAt !== null;
  useEffect(() => {
    if (!counting || startedAt === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), kTickMs);
    return () => window.clearInterval(timer);
  }, [counting, startedAt]);

  const elapsed = counting ? Math.max(0, now - startedAt) : lastElapsedMs;
  return (
    <div className="record-clock">
      <span className="record-clock-time font-display" role="timer" aria-live="off">
        {formatElapsed(elapsed)}
      </span>
      <span className="record-clock-caption">{t(counting ? "recording" : "elapsed")}</span>
    </div>
  );
}
