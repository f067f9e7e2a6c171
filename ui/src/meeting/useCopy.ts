import { useEffect, useRef, useState } from "react";

export type CopyTarget = "transcript" | "notes";

const kCopiedMs = 1500;

// Which copy button says "Copied"; each successful copy shows it for a moment.
export function useCopy() {
  const [copied, setCopied] = useState<CopyTarget | null>(null);
  const timer = useRef<number | undefined>(undefined);

  useEffect(() => () => window.clearTimeout(timer.current), []);

  const copy = async (target: CopyTarget, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(target);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopied(null), kCopiedMs);
  };

  return { copied, copy };
}
