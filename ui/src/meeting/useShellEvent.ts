import { useEffect, useRef } from "react";
import { isDesktopShell, subscribeEvent, type Unsubscribe } from "../bridge";

// Listens to one event of the core while the calling view is on screen. The handler may
// change between renders; the subscription stays.
export function useShellEvent<T>(event: string, handler: (payload: T) => void): void {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;

  useEffect(() => {
    if (!isDesktopShell()) return;
    let open = true;
    let unsubscribe: Unsubscribe | null = null;
    subscribeEvent<T>(event, (payload) => {
      if (open) handlerRef.current(payload);
    }).then(
      (stop) => {
        if (open) unsubscribe = stop;
        else stop();
      },
      () => {
        // Without the subscription the view still works; it only misses live updates.
      },
    );
    return () => {
      open = false;
      unsubscribe?.();
    };
  }, [event]);
}
