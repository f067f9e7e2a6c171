// The whole library's list, kept between visits of the library view. Free of React: the
// page's first script asks for it while the boot runs.
import { isDesktopShell, subscribeEvent, type Unsubscribe } from "../bridge";
import { listMeetings, meetingSetChangeCount, type Meeting } from "../commands";

export function isMeeting(payload: unknown): payload is Meeting {
  return payload !== null && typeof payload === "object" && typeof (payload as Meeting).id === "string";
}

// The meetings of a listing's answer; anything else in it is passed over.
export function asMeetings(answer: unknown): Meeting[] {
  return Array.isArray(answer) ? answer.filter(isMeeting) : [];
}

// A changed meeting replaces its row in place; one the list lacks goes first.
export function applyMeetingUpdate(list: readonly Meeting[], changed: Meeting): Meeting[] {
  const index = list.findIndex((meeting) => meeting.id === changed.id);
  if (index < 0) return [changed, ...list];
  const next = list.slice();
  next[index] = changed;
  return next;
}

// The whole library's list (no search text), kept between visits of the library view and
// current through `meeting-updated`, so that the view's first frame already shows the meetings
// instead of waiting for a long answer. The view still asks the core again whenever it is
// shown. A list asked for before a meeting was added or removed is not used.
interface WholeList {
  meetings: Meeting[] | null; // null until the first answer
  asked: number; // meetingSetChangeCount() when it was asked for
  pending: Promise<Meeting[]> | null;
  changesSincePending: Meeting[];
  stopListening: Promise<Unsubscribe> | null;
}

let whole: WholeList | null = null;

// A list is kept only up to about this size. A long library's list would stay in memory for
// the whole session, and asking for it at every start would hold the core's one queue while
// it is written; such a library is listed when the library view opens, as it always was, and
// later starts do not ask for it ahead.
const kKeptListBytes = 16 << 20;
// What a segment adds beside its text, which the transcript holds once more.
const kSegmentBytes = 64;
export const kLargeLibraryKey = "pallorin-large-library";

function listBytes(meetings: readonly Meeting[]): number {
  let bytes = 0;
  for (const meeting of meetings) {
    if (typeof meeting.transcript === "string") bytes += 2 * meeting.transcript.length;
    if (typeof meeting.summaryMd === "string") bytes += meeting.summaryMd.length;
    if (Array.isArray(meeting.segments)) bytes += kSegmentBytes * meeting.segments.length;
  }
  return bytes;
}

// Storage can be unavailable: the library then counts as small.
function libraryWasLarge(): boolean {
  try {
    return window.localStorage.getItem(kLargeLibraryKey) !== null;
  } catch {
    return false;
  }
}

function rememberLibrarySize(large: boolean): void {
  try {
    if (large) window.localStorage.setItem(kLargeLibraryKey, "1");
    else window.localStorage.removeItem(kLargeLibraryKey);
  } catch {
    // The next start asks for the list ahead again.
  }
}

function startWholeList(): WholeList {
  const kept: WholeList = { meetings: null, asked: -1, pending: null, changesSincePending: [], stopListening: null };
  kept.stopListening = subscribeEvent<unknown>("meeting-updated", (payload) => {
    if (whole !== kept || !isMeeting(payload)) return;
    if (kept.meetings) kept.meetings = applyMeetingUpdate(kept.meetings, payload);
    if (kept.pending) kept.changesSincePending.push(payload);
  });
  kept.stopListening.catch(() => {});
  return kept;
}

// The whole list as last loaded, with every change since, if nothing was added or removed.
export function keptWholeList(): Meeting[] | null {
  return whole?.meetings && whole.asked === meetingSetChangeCount() ? whole.meetings : null;
}

// Asks for the whole list, or joins the request on its way if nothing was added or removed
// since it was sent. The answer comes with the changes that arrived meanwhile laid over it.
export function loadWholeList(): Promise<Meeting[]> {
  const kept = (whole ??= startWholeList());
  const asked = meetingSetChangeCount();
  if (kept.pending && kept.asked === asked) return kept.pending;
  const changes: Meeting[] = [];
  kept.asked = asked;
  kept.changesSincePending = changes;
  const pending: Promise<Meeting[]> = listMeetings("").then(
    (answer) => {
      const meetings = changes.reduce(applyMeetingUpdate, asMeetings(answer));
      const large = listBytes(meetings) > kKeptListBytes;
      rememberLibrarySize(large);
      if (kept.pending === pending) {
        kept.meetings = large ? null : meetings;
        kept.pending = null;
      }
      return meetings;
    },
    (failure) => {
      if (kept.pending === pending) kept.pending = null;
      throw failure;
    },
  );
  kept.pending = pending;
  return pending;
}

// Loads the whole list ahead of the library view, unless the library was too long to keep.
export function prefetchWholeList(): void {
  if (!isDesktopShell() || libraryWasLarge() || keptWholeList()) return;
  if (whole?.pending && whole.asked === meetingSetChangeCount()) return;
  loadWholeList().catch(() => {});
}

// Forgets the kept list and stops following changes (a page's tests start each from none).
export function forgetWholeList(): void {
  whole?.stopListening?.then((stop) => stop(), () => {});
  whole = null;
}
