import { useEffect, useState } from "react";
import { useLocale } from "../locale";
import { formatElapsed } from "./recordText";

const kTickMs = 200;

// Counts from the recording's start while it runs; after a stop it keeps the last value.
export function RecordClock({ startedAt, lastElapsedMs }: { startedAt: number | null; lastElapsedMs: number }) {
  const { t } = useLocale();
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    if (startedAt === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), kTickMs);
    return () => window.clearInterval(timer);
  }, [startedAt]);

  const elapsed = startedAt === null ? lastElapsedMs : Math.max(0, now - startedAt);
  return (
    <div className="record-clock">
      <span className="record-clock-time font-display" role="timer" aria-live="off">
        {formatElapsed(elapsed)}
      </span>
      <span className="record-clock-caption">{t(startedAt === null ? "elapsed" : "recording")}</span>
    </div>
  );
}
