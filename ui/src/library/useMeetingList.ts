// The library's list: loads per search text, live changes from the core's events, and the
// restart of processing that a previous run left unfinished.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, isDesktopShell, subscribeEvent, type Unsubscribe } from "../bridge";
import { listMeetings, startProcessing, type Meeting } from "../commands";

export type LoadState = "loading" | "ready" | "error";

const kUnfinished: ReadonlySet<string> = new Set(["recorded", "transcribing", "summarizing"]);

function isMeeting(payload: unknown): payload is Meeting {
  return payload !== null && typeof payload === "object" && typeof (payload as Meeting).id === "string";
}

// The meetings of a listing's answer; anything else in it is passed over.
function asMeetings(answer: unknown): Meeting[] {
  return Array.isArray(answer) ? answer.filter(isMeeting) : [];
}

// A changed meeting replaces its row in place. One the list lacks goes where the listing would
// put it, newest first: a recording stored at a later start is dated by when it was recorded.
// Stored last, it comes before the meetings of the same moment, as listings order ties.
function applyMeetingUpdate(list: readonly Meeting[], changed: Meeting): Meeting[] {
  const index = list.findIndex((meeting) => meeting.id === changed.id);
  if (index < 0) {
    const place = list.findIndex((meeting) => meeting.createdMs <= changed.createdMs);
    const at = place < 0 ? list.length : place;
    return [...list.slice(0, at), changed, ...list.slice(at)];
  }
  const next = list.slice();
  next[index] = changed;
  return next;
}

export interface MeetingList {
  meetings: Meeting[];
  loadState: LoadState;
  loadError: string;
  progress: ReadonlyMap<string, number>;
  load: (query: string) => void;
}

export function useMeetingList(): MeetingList {
  const [meetings, setMeetings] = useState<Meeting[]>([]);
  const [loadState, setLoadState] = useState<LoadState>("loading");
  const [loadError, setLoadError] = useState("");
  const [progress, setProgress] = useState<ReadonlyMap<string, number>>(() => new Map());

  // Only the answer to the latest load is shown: typing fast sends one search per key, and
  // an older, slower answer must not replace a newer one.
  const latestLoad = useRef(0);
  // Changes that arrived while the latest load was on its way. The answer may have been
  // read before them, so they are laid over it again.
  const changesSinceLoad = useRef<Meeting[]>([]);

  const load = useCallback((query: string) => {
    if (!isDesktopShell()) {
      setMeetings([]);
      setLoadState("ready");
      return;
    }
    const ticket = ++latestLoad.current;
    changesSinceLoad.current = [];
    listMeetings(query).then(
      (answer) => {
        if (ticket !== latestLoad.current) return;
        setMeetings(changesSinceLoad.current.reduce(applyMeetingUpdate, asMeetings(answer)));
        setLoadState("ready");
        setLoadError("");
      },
      (failure) => {
        if (ticket !== latestLoad.current) return;
        setLoadState("error");
        setLoadError(errorText(failure));
      },
    );
  }, []);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let open = true;
    const subscriptions: Unsubscribe[] = [];
    const keep = (subscription: Promise<Unsubscribe>) =>
      subscription.then(
        (stop) => {
          if (open) subscriptions.push(stop);
          else stop();
        },
        () => {},
      );

    keep(
      subscribeEvent<unknown>("meeting-updated", (payload) => {
        if (!open || !isMeeting(payload)) return;
        const pending = changesSinceLoad.current.filter((meeting) => meeting.id !== payload.id);
        changesSinceLoad.current = [...pending, payload];
        setMeetings((list) => applyMeetingUpdate(list, payload));
        if (payload.status !== "transcribing") {
          setProgress((map) => {
            if (!map.has(payload.id)) return map;
            const next = new Map(map);
            next.delete(payload.id);
            return next;
          });
        }
      }),
    );
    keep(
      subscribeEvent<{ meetingId?: unknown; pct?: unknown }>("transcribe-progress", (payload) => {
        if (!open || payload === null || typeof payload !== "object") return;
        const { meetingId, pct } = payload;
        if (typeof meetingId !== "string" || typeof pct !== "number" || !Number.isFinite(pct)) return;
        setProgress((map) => new Map(map).set(meetingId, pct));
      }),
    );
    return () => {
      open = false;
      subscriptions.forEach((stop) => stop());
    };
  }, []);

  // Every new list restarts the work that is still due; the core starts nothing twice.
  useEffect(() => {
    for (const meeting of meetings) {
      if (kUnfinished.has(meeting.status)) startProcessing(meeting.id, false).catch(() => {});
    }
  }, [meetings]);

  return { meetings, loadState, loadError, progress, load };
}
