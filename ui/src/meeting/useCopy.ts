import { useEffect, useRef, useState } from "react";

export type CopyTarget = "transcript" | "notes";

const kCopiedMs = 1500;

// Which copy button says "Copied". Each successful copy clears it again 1500 ms later, counted
// from that copy, whatever was copied in between.
export function useCopy() {
  const [copied, setCopied] = useState<CopyTarget | null>(null);
  const timers = useRef(new Set<number>());

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((timer) => window.clearTimeout(timer));
  }, []);

  const copy = async (target: CopyTarget, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(target);
    const timer = window.setTimeout(() => {
      timers.current.delete(timer);
      setCopied(null);
    }, kCopiedMs);
    timers.current.add(timer);
  };

  return { copied, copy };
}
