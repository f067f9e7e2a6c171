import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Meeting, MeetingStatus } from "../commands";
import { kLocaleStorageKey, LocaleProvider } from "../locale";
import { deferred, installFakeShell, type Deferred, type FakeShell } from "../test/fakeShell";
import { LibraryView } from "./LibraryView";
import { kCardsPerPage } from "./MeetingGroups";

const kNow = new Date(2026, 2, 15, 12, 0).getTime();
const kHour = 3_600_000;

function meeting(id: string, fields: Partial<Meeting> = {}): Meeting {
  return {
    id,
    createdMs: kNow - kHour,
    wavPath: `/data/recordings/${id}.wav`,
    durationMs: 61_000,
    transcript: "",
    segments: [],
    summaryMd: "",
    language: "auto",
    status: "ready",
    error: "",
    ...fields,
  };
}

function renderLibrary(onOpen = vi.fn()) {
  const view = render(
    <LocaleProvider>
      <LibraryView onOpen={onOpen} />
    </LocaleProvider>,
  );
  return { ...view, onOpen };
}

function withLibrary(list: Meeting[] | ((args: Record<string, unknown>) => unknown)): FakeShell {
  const shell = installFakeShell();
  shell.handlers.set("list_meetings", typeof list === "function" ? list : () => list);
  shell.handlers.set("start_processing", ({ meetingId }) => meeting(String(meetingId)));
  shell.handlers.set("delete_meeting", () => null);
  return shell;
}

const cards = () => Array.from(document.querySelectorAll<HTMLElement>(".meeting-card"));
const cardIds = () => cards().map((card) => card.dataset.meetingId);
const card = (id: string) => document.querySelector<HTMLElement>(`[data-meeting-id="${id}"]`)!;
const calls = (shell: FakeShell, cmd: string) => shell.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const search = () => screen.getByRole("searchbox", { name: "Search transcripts" });

// Lets pending promise callbacks run inside React's act.
async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(kNow);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("LibraryView loading", () => {
  it("shows the loading line, then the meetings grouped by day with their details", async () => {
    const answer = deferred<Meeting[]>();
    const shell = withLibrary(() => answer.promise);
    renderLibrary();

    expect(screen.getByRole("heading", { name: "Library", level: 1 })).toBeInTheDocument();
    expect(search()).toHaveAttribute("placeholder", "Search notes and transcripts");
    expect(screen.getByRole("status")).toHaveTextContent("Loading meetings saved on this PC…");
    expect(calls(shell, "list_meetings")).toEqual([{ query: "" }]);

    await act(async () =>
      answer.resolve([
        meeting("today", { durationMs: 4_530_000 }),
        meeting("yesterday", { createdMs: kNow - 13 * kHour, status: "error" }),
        meeting("old", { createdMs: kNow - 100 * kHour, status: "toString" as MeetingStatus }),
      ]),
    );
    const groups = screen.getAllByRole("region").filter((region) => region.classList.contains("meeting-group"));
    expect(groups.map((g) => within(g).getByRole("heading").textContent)).toEqual(["Today", "Yesterday", "Earlier"]);
    expect(card("today")).toHaveTextContent("75:30 · Notes ready");
    expect(card("yesterday")).toHaveTextContent("1:01 · Needs attention");
    expect(card("old")).toHaveTextContent("1:01 · Recorded");
    expect(within(card("today")).getByRole("button", { name: "Open" })).toHaveAccessibleDescription(/2026/);
  });

  it.each<[string, unknown, string]>([
    ["its text", "Library lock failed.", "Library lock failed."],
    ["an empty text", "", "Couldn't read the meeting library."],
  ])("a failed load shows %s and Try again loads with the current search", async (_case, failure, shown) => {
    let fail = true;
    const shell = withLibrary(() => (fail ? Promise.reject(failure) : [meeting("a")]));
    renderLibrary();
    expect(await screen.findByRole("alert")).toHaveTextContent(shown);

    fail = false;
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(calls(shell, "list_meetings")).toEqual([{ query: "" }, { query: "" }]);
  });

  it("shows the empty box for an empty library and for a search without results", async () => {
    withLibrary(({ query }) => (query === "" ? [meeting("a")] : []));
    renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    await userEvent.type(search(), "zz");
    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent("No meetings yet"));
    expect(screen.getByRole("status")).toHaveTextContent("Search looks through the transcript and the notes.");
  });

  it("in a plain browser calls nothing and shows the empty box", () => {
    renderLibrary();
    expect(screen.getByRole("status")).toHaveTextContent("No meetings yet");
  });

  it("shows every text as text, in Spanish too", async () => {
    window.localStorage.setItem(kLocaleStorageKey, "es");
    withLibrary(() => Promise.reject("<script>window.ran = true</script>"));
    renderLibrary();
    expect(await screen.findByRole("alert")).toHaveTextContent("<script>window.ran = true</script>");
    expect(document.querySelector("script")).toBeNull();
    expect(screen.getByRole("button", { name: "Reintentar" })).toBeInTheDocument();
    expect(screen.getByRole("searchbox", { name: "Buscar en las transcripciones" })).toBeInTheDocument();
  });
});

describe("LibraryView search", () => {
  it("searches once per keystroke, at once", async () => {
    const shell = withLibrary([]);
    renderLibrary();
    await userEvent.type(search(), "abc");
    expect(calls(shell, "list_meetings")).toEqual([{ query: "" }, { query: "a" }, { query: "ab" }, { query: "abc" }]);
  });

  it("drops answers that arrive after a newer search was sent", async () => {
    const answers = new Map<string, Deferred<Meeting[]>>();
    withLibrary(({ query }) => {
      const answer = deferred<Meeting[]>();
      answers.set(String(query), answer);
      return answer.promise;
    });
    renderLibrary();
    await act(async () => answers.get("")!.resolve([meeting("all-1"), meeting("all-2")]));
    await userEvent.type(search(), "ab");

    await act(async () => answers.get("ab")!.resolve([meeting("ab")]));
    expect(cardIds()).toEqual(["ab"]);
    // The first keystroke's slower answer comes last and changes nothing.
    await act(async () => answers.get("a")!.resolve([meeting("a-1"), meeting("a-2")]));
    expect(cardIds()).toEqual(["ab"]);
  });

  it("keeps the old list on screen while a search is on its way, and a failed search shows the error", async () => {
    const later = deferred<Meeting[]>();
    withLibrary(({ query }) => (query === "" ? [meeting("a")] : later.promise));
    renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    await userEvent.type(search(), "x");
    expect(cardIds()).toEqual(["a"]);
    expect(screen.queryByText("Loading meetings saved on this PC…")).toBeNull();
    await act(async () => later.reject("no such column: x"));
    expect(screen.getByRole("alert")).toHaveTextContent("no such column: x");
    expect(search()).toHaveValue("x");
  });
});

describe("LibraryView live changes", () => {
  it("replaces a changed meeting in place, puts an unknown one at its date, and shows transcription progress", async () => {
    const shell = withLibrary([meeting("a"), meeting("b", { status: "transcribing" })]);
    renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["a", "b"]));
    expect(within(card("b")).getByRole("progressbar")).toHaveAttribute("data-state", "indeterminate");

    act(() => shell.emit("transcribe-progress", { meetingId: "b", pct: 45 }));
    expect(card("b")).toHaveTextContent("1:01 · Transcribing · 45%");
    expect(within(card("b")).getByRole("progressbar")).toHaveAttribute("aria-valuenow", "45");
    act(() => shell.emit("transcribe-progress", { meetingId: "not-on-screen", pct: 10 }));

    act(() => shell.emit("meeting-updated", meeting("b", { status: "summarizing" })));
    expect(card("b")).toHaveTextContent("1:01 · Summarizing");
    expect(card("b")).not.toHaveTextContent("45%");
    act(() => shell.emit("meeting-updated", meeting("c", { status: "transcribed", createdMs: kNow - 200 * kHour })));
    expect(cardIds()).toEqual(["a", "b", "c"]);
    act(() => {
      shell.emit("meeting-updated", { status: "ready" });
      shell.emit("meeting-updated", "b");
    });
    expect(cardIds()).toEqual(["a", "b", "c"]);
  });

  // A recording of a killed program is stored at the next start, dated by when it was recorded.
  it.each<[string, number, string[]]>([
    ["newer than every meeting", kNow, ["new", "a", "b", "c", "d"]],
    ["between two days", kNow - 30 * kHour, ["a", "b", "c", "new", "d"]],
    ["at the moment of others, as the one stored last", kNow - 24 * kHour, ["a", "new", "b", "c", "d"]],
    ["older than every meeting", kNow - 500 * kHour, ["a", "b", "c", "d", "new"]],
  ])("puts a new meeting %s at its place by date", async (_case, createdMs, ids) => {
    const shell = withLibrary([
      meeting("a", { createdMs: kNow - kHour }),
      meeting("b", { createdMs: kNow - 24 * kHour }),
      meeting("c", { createdMs: kNow - 24 * kHour }),
      meeting("d", { createdMs: kNow - 48 * kHour }),
    ]);
    renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["a", "b", "c", "d"]));
    act(() => shell.emit("meeting-updated", meeting("new", { status: "recorded", createdMs })));
    expect(cardIds()).toEqual(ids);
    expect(card("new")).toHaveTextContent("Recorded");
  });

  it.each([
    [168, "100%", "100"],
    [100, "100%", "100"],
    [3, "3%", "3"],
  ])("a transcription at %d percent shows %s and a bar that ends inside its track", async (pct, text, value) => {
    const shell = withLibrary([meeting("b", { status: "transcribing" })]);
    renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["b"]));
    act(() => shell.emit("transcribe-progress", { meetingId: "b", pct }));
    expect(card("b")).toHaveTextContent(`1:01 · Transcribing · ${text}`);
    const bar = within(card("b")).getByRole("progressbar");
    expect(bar).toHaveAttribute("aria-valuenow", value);
    expect(bar.firstElementChild).toHaveStyle({ width: `${value}%` });
  });

  it("lays changes that came during a load over its answer", async () => {
    const answer = deferred<Meeting[]>();
    const shell = withLibrary(() => answer.promise);
    renderLibrary();
    await settle();
    act(() => shell.emit("meeting-updated", meeting("a", { status: "transcribed" })));
    // The answer was read before the job finished.
    await act(async () => answer.resolve([meeting("b"), meeting("a", { status: "transcribing" })]));
    expect(cardIds()).toEqual(["b", "a"]);
    expect(card("a")).toHaveTextContent("Transcribed");
  });

  it("resumes unfinished meetings on every change of the list, never finished ones", async () => {
    const shell = withLibrary([
      meeting("rec", { status: "recorded" }),
      meeting("tr", { status: "transcribing" }),
      meeting("sum", { status: "summarizing" }),
      meeting("done", { status: "ready" }),
      meeting("err", { status: "error" }),
      meeting("ok", { status: "transcribed" }),
    ]);
    shell.handlers.set("start_processing", () => Promise.reject("Processing lock failed."));
    renderLibrary();
    await waitFor(() => expect(calls(shell, "start_processing")).toHaveLength(3));
    expect(calls(shell, "start_processing")).toEqual([
      { meetingId: "rec", force: false },
      { meetingId: "tr", force: false },
      { meetingId: "sum", force: false },
    ]);
    act(() => shell.emit("meeting-updated", meeting("rec", { status: "transcribing" })));
    await waitFor(() => expect(calls(shell, "start_processing")).toHaveLength(6));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("stops listening when it closes", async () => {
    const shell = withLibrary([]);
    const { unmount } = renderLibrary();
    await waitFor(() => expect(shell.listenerCount("meeting-updated")).toBe(1));
    expect(shell.listenerCount("transcribe-progress")).toBe(1);
    unmount();
    expect(shell.listenerCount("meeting-updated")).toBe(0);
    expect(shell.listenerCount("transcribe-progress")).toBe(0);
  });
});

describe("LibraryView visits", () => {
  // What the core holds once the user has been elsewhere, and what happened meanwhile.
  it.each<[string, (shell: FakeShell) => void, Meeting[], string[], string]>([
    [
      "notes written on the meeting page, which sends no event",
      () => {},
      [meeting("a", { status: "ready", summaryMd: "Notes" }), meeting("b")],
      ["a", "b"],
      "1:01 · Notes ready",
    ],
    [
      "a late change to a meeting deleted meanwhile",
      (shell) => shell.emit("meeting-updated", meeting("gone", { status: "transcribed" })),
      [meeting("a", { status: "transcribed" }), meeting("b")],
      ["a", "b"],
      "1:01 · Transcribed",
    ],
  ])("each visit opens on the loading line and shows what the core holds: %s", async (_case, meanwhile, held, ids, aText) => {
    let list = [meeting("a", { status: "error" }), meeting("gone"), meeting("b")];
    const shell = withLibrary(() => list);
    const first = renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["a", "gone", "b"]));
    expect(card("a")).toHaveTextContent("1:01 · Needs attention");
    first.unmount();

    act(() => meanwhile(shell));
    list = held;
    const answer = deferred<Meeting[]>();
    shell.handlers.set("list_meetings", () => answer.promise);
    renderLibrary();
    expect(screen.getByRole("status")).toHaveTextContent("Loading meetings saved on this PC…");
    expect(cards()).toEqual([]);
    expect(calls(shell, "list_meetings")).toEqual([{ query: "" }, { query: "" }]);
    await act(async () => answer.resolve(list));
    expect(cardIds()).toEqual(ids);
    expect(card("a")).toHaveTextContent(aText);
  });
});

describe("LibraryView open and delete", () => {
  it("opens a meeting", async () => {
    withLibrary([meeting("a"), meeting("b")]);
    const { onOpen } = renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["a", "b"]));
    await userEvent.click(within(card("b")).getByRole("button", { name: "Open" }));
    expect(onOpen).toHaveBeenCalledWith("b");
  });

  it("asks before deleting, deletes the chosen meeting and loads again with the search text", async () => {
    let list = [meeting("a"), meeting("b")];
    const shell = withLibrary(() => list);
    shell.handlers.set("delete_meeting", ({ meetingId }) => {
      list = list.filter((m) => m.id !== meetingId);
      return null;
    });
    renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["a", "b"]));
    await userEvent.type(search(), "q");

    await userEvent.click(within(card("b")).getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("alertdialog", { name: "Delete this meeting?" });
    expect(dialog).toHaveAccessibleDescription("The WAV and the notes are removed from this computer.");
    expect(within(dialog).getByRole("button", { name: "Cancel" })).toHaveFocus();
    await userEvent.click(within(dialog).getByRole("button", { name: "Delete meeting" }));

    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(calls(shell, "delete_meeting")).toEqual([{ meetingId: "b" }]);
    expect(calls(shell, "list_meetings").at(-1)).toEqual({ query: "q" });
    expect(search()).toHaveFocus();
  });

  it.each<[string, (user: ReturnType<typeof userEvent.setup>, dialog: HTMLElement) => Promise<void>]>([
    ["Cancel", (user, dialog) => user.click(within(dialog).getByRole("button", { name: "Cancel" }))],
    ["Escape", (user) => user.keyboard("{Escape}")],
  ])("%s closes the dialog, deletes nothing and gives focus back", async (_case, close) => {
    const shell = withLibrary([meeting("a")]);
    renderLibrary();
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    const deleteButton = within(card("a")).getByRole("button", { name: "Delete" });
    await user.click(deleteButton);
    await close(user, screen.getByRole("alertdialog"));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(calls(shell, "delete_meeting")).toEqual([]);
    expect(deleteButton).toHaveFocus();
  });

  it("a failed deletion shows nothing and leaves the list", async () => {
    const shell = withLibrary([meeting("a")]);
    shell.handlers.set("delete_meeting", () => Promise.reject("Couldn't delete the meeting: disk I/O error"));
    renderLibrary();
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    await userEvent.click(within(card("a")).getByRole("button", { name: "Delete" }));
    await userEvent.click(screen.getByRole("button", { name: "Delete meeting" }));
    await settle();
    expect(cardIds()).toEqual(["a"]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(calls(shell, "list_meetings")).toHaveLength(1);
  });
});

describe("LibraryView with a long library", () => {
  it("makes the cards a page at a time as the end of the list comes near", async () => {
    const observers: { callback: IntersectionObserverCallback; element?: Element }[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        entry: { callback: IntersectionObserverCallback; element?: Element };
        constructor(callback: IntersectionObserverCallback) {
          this.entry = { callback };
          observers.push(this.entry);
        }
        observe(element: Element) {
          this.entry.element = element;
        }
        disconnect() {}
      },
    );
    const many = Array.from({ length: 5000 }, (_, n) => meeting(`m-${n}`, { createdMs: kNow - n * kHour }));
    withLibrary(({ query }) => (query === "" ? many : many.slice(0, 3)));
    renderLibrary();
    await waitFor(() => expect(cards()).toHaveLength(kCardsPerPage));

    const reachEnd = () =>
      act(() => {
        const last = observers.at(-1)!;
        last.callback([{ isIntersecting: true, target: last.element! } as IntersectionObserverEntry], {} as IntersectionObserver);
      });
    reachEnd();
    expect(cards()).toHaveLength(2 * kCardsPerPage);
    expect(cardIds().at(-1)).toBe(`m-${2 * kCardsPerPage - 1}`);

    await userEvent.type(search(), "m");
    await waitFor(() => expect(cardIds()).toEqual(["m-0", "m-1", "m-2"]));
    expect(screen.queryByTestId("more-meetings")).toBeNull();
    vi.unstubAllGlobals();
  });
});
