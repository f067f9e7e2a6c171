import { useCallback, useEffect, useRef, useState } from "react";

type FrameRequest = (callback: () => void) => number;
type FrameCancel = (handle: number) => void;

function frameScheduler(): { request: FrameRequest; cancel: FrameCancel } {
  if (typeof window.requestAnimationFrame === "function") {
    return {
      request: (callback) => window.requestAnimationFrame(callback),
      cancel: (handle) => window.cancelAnimationFrame(handle),
    };
  }
  return {
    request: (callback) => window.setTimeout(callback, 16),
    cancel: (handle) => window.clearTimeout(handle),
  };
}

// Text that grows by many small pieces (streamed notes arrive token by token): the pieces
// of one frame reach the screen together, in arrival order, with one render per frame.
export function useFrameBatchedText(): { text: string; append: (piece: string) => void; clear: () => void } {
  const [text, setText] = useState("");
  const pending = useRef("");
  const frame = useRef<number | null>(null);
  const scheduler = useRef(frameScheduler());

  const flush = useCallback(() => {
    frame.current = null;
    const piece = pending.current;
    pending.current = "";
    if (piece) setText((current) => current + piece);
  }, []);

  const append = useCallback(
    (piece: string) => {
      pending.current += piece;
      if (frame.current === null) frame.current = scheduler.current.request(flush);
    },
    [flush],
  );

  const clear = useCallback(() => {
    pending.current = "";
    if (frame.current !== null) scheduler.current.cancel(frame.current);
    frame.current = null;
    setText("");
  }, []);

  useEffect(
    () => () => {
      if (frame.current !== null) scheduler.current.cancel(frame.current);
    },
    [],
  );

  return { text, append, clear };
}
