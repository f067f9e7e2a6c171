import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Meeting } from "../commands";
import { lookupText } from "../locale";
import { deferred, installFakeShell } from "../test/fakeShell";
import { aMeeting, calls, kMeetingId, openMeeting } from "./meetingFixture";
import { MeetingView } from "./MeetingView";

const settle = () => act(async () => {
  await new Promise((resolve) => setTimeout(resolve, 30));
});

describe("opening a meeting", () => {
  it("says it is opening until the meeting is read", async () => {
    const fake = installFakeShell();
    const answer = deferred<Meeting>();
    fake.handlers.set("get_meeting", () => answer.promise);
    fake.handlers.set("get_settings", () => ({ summaries: false }));
    render(<MeetingView meetingId={kMeetingId} onBack={() => {}} onDeleted={() => {}} />);
    expect(screen.getByText("Opening this meeting…")).toBeInTheDocument();
    answer.resolve(aMeeting({ status: "ready", summaryMd: "Notes" }));
    expect(await screen.findByRole("heading", { level: 1 })).toHaveTextContent("2026");
    expect(calls(fake, "get_meeting")[0]!.args).toEqual({ meetingId: kMeetingId });
  });

  it.each<[string, Partial<Meeting>, boolean | null, boolean]>([
    ["recorded", { status: "recorded", transcript: "", segments: [] }, false, true],
    ["transcribing", { status: "transcribing", transcript: "" }, false, true],
    ["summarizing", { status: "summarizing" }, true, true],
    ["error without a transcript", { status: "error", transcript: "", segments: [] }, false, true],
    ["error with a transcript", { status: "error" }, true, false],
    ["transcribed without notes, notes on", { status: "transcribed" }, true, true],
    ["transcribed without notes, notes off", { status: "transcribed" }, false, false],
    ["transcribed without notes, notes never chosen", { status: "transcribed" }, null, false],
    ["ready with notes, notes on", { status: "ready", summaryMd: "- done" }, true, false],
  ])("%s: resumes processing = %s", async (_name, fields, summaries, resumes) => {
    const { fake } = openMeeting(aMeeting(fields), { summaries });
    await screen.findByRole("heading", { level: 1 });
    await settle();
    const started = calls(fake, "start_processing");
    expect(started).toEqual(resumes ? [{ cmd: "start_processing", args: { meetingId: kMeetingId, force: false } }] : []);
  });

  it("shows the Library box with the error when the meeting can't be read twice", async () => {
    const fake = installFakeShell();
    fake.handlers.set("get_meeting", () => {
      throw "That meeting is no longer on this PC.";
    });
    const onBack = vi.fn();
    render(<MeetingView meetingId="gone" onBack={onBack} onDeleted={() => {}} />);
    expect(await screen.findByRole("alert")).toHaveTextContent("That meeting is no longer on this PC.");
    await waitFor(() => expect(calls(fake, "get_meeting")).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "Library" }));
    expect(onBack).toHaveBeenCalledOnce();
  });

  it("shows a meeting that the second read found, with the first read's error", async () => {
    const fake = installFakeShell();
    let reads = 0;
    fake.handlers.set("get_meeting", () => {
      reads += 1;
      if (reads === 1) throw "Library lock failed.";
      return aMeeting({ status: "ready", summaryMd: "Notes" });
    });
    fake.handlers.set("get_settings", () => ({ summaries: false }));
    render(<MeetingView meetingId={kMeetingId} onBack={() => {}} onDeleted={() => {}} />);
    expect(await screen.findByRole("heading", { level: 1 })).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("Library lock failed.");
  });

  it("needs the desktop window outside the shell and calls nothing", () => {
    const onBack = vi.fn();
    render(<MeetingView meetingId={kMeetingId} onBack={onBack} onDeleted={() => {}} />);
    expect(screen.getByRole("alert")).toHaveTextContent("Use the Pallorin window, not a browser tab.");
    fireEvent.click(screen.getByRole("button", { name: "Library" }));
    expect(onBack).toHaveBeenCalledOnce();
  });

  it("ignores answers that arrive after the page closed", async () => {
    const fake = installFakeShell();
    const answer = deferred<Meeting>();
    fake.handlers.set("get_meeting", () => answer.promise);
    const view = render(<MeetingView meetingId={kMeetingId} onBack={() => {}} onDeleted={() => {}} />);
    view.unmount();
    answer.resolve(aMeeting({ status: "recorded", transcript: "" }));
    await settle();
    expect(calls(fake, "start_processing")).toEqual([]);
  });
});

describe("processing events", () => {
  const fill = () => screen.getByTestId("processing-fill");

  it("follows this meeting's transcription percentage and ignores other meetings", async () => {
    const { fake } = openMeeting(aMeeting({ status: "transcribing", transcript: "", segments: [] }));
    await screen.findByText("Transcribing on this PC…");
    expect(fill()).toHaveStyle({ width: "40%" });
    expect(fill()).toHaveClass("animate-pulse");
    act(() => fake.emit("transcribe-progress", { meetingId: kMeetingId, pct: 42 }));
    expect(screen.getByText("Transcribing on this PC… 42%")).toBeInTheDocument();
    expect(fill()).toHaveStyle({ width: "42%" });
    expect(fill()).not.toHaveClass("animate-pulse");
    act(() => fake.emit("transcribe-progress", { meetingId: "another", pct: 90 }));
    expect(screen.getByText("Transcribing on this PC… 42%")).toBeInTheDocument();
  });

  it("shows speaker separation until the meeting is transcribed", async () => {
    const { fake } = openMeeting(aMeeting({ status: "transcribing", transcript: "", segments: [] }));
    await screen.findByText("Transcribing on this PC…");
    act(() => {
      fake.emit("transcribe-progress", { meetingId: kMeetingId, pct: 100 });
      fake.emit("diarize-progress", { meetingId: kMeetingId, done: false });
    });
    expect(screen.getByText("Separating speakers on this PC… 100%")).toBeInTheDocument();
    act(() => fake.emit("meeting-updated", aMeeting({ status: "transcribed" })));
    expect(screen.queryByText(/Separating speakers/)).not.toBeInTheDocument();
    expect(screen.getByText("Hello world")).toBeInTheDocument();
  });

  it("writes notes as they stream in, then shows the stored ones", async () => {
    const { fake } = openMeeting(aMeeting({ status: "summarizing" }), { summaries: true });
    await screen.findByText("Writing notes…");
    expect(fill()).toHaveStyle({ width: "70%" });
    act(() => {
      for (const token of ["- <b>Decisions</b>", "\n", "- ship ", "", "it"]) fake.emit("summary-token", { meetingId: kMeetingId, token, done: false });
      fake.emit("summary-token", { meetingId: "another", token: "foreign", done: false });
    });
    await waitFor(() => expect(screen.getByTestId("notes-text").textContent).toBe("- <b>Decisions</b>\n- ship it"));
    // Notes are text: markup in them is shown, never built.
    expect(screen.getByTestId("notes-text").querySelector("b")).toBeNull();
    act(() => fake.emit("meeting-updated", aMeeting({ status: "ready", summaryMd: "- stored" })));
    expect(screen.queryByText("Writing notes…")).not.toBeInTheDocument();
    expect(screen.getByTestId("notes-text").textContent).toBe("- <b>Decisions</b>\n- ship it");
  });

  it("keeps 1 MB of notes streamed token by token, in order", async () => {
    const { fake } = openMeeting(aMeeting({ status: "summarizing" }), { summaries: true });
    await screen.findByText("Writing notes…");
    const line = "word ".repeat(19) + "end\n";
    const tokens = Array.from({ length: 10_000 }, (_, i) => `${i}:${line}`.slice(0, 100));
    act(() => {
      for (const token of tokens) fake.emit("summary-token", { meetingId: kMeetingId, token, done: false });
    });
    const expected = tokens.join("");
    await waitFor(() => expect(screen.getByTestId("notes-text").textContent).toHaveLength(expected.length));
    expect(screen.getByTestId("notes-text").textContent).toBe(expected);
  });

  it("clears the error line on a notes status and on a meeting that is not in error", async () => {
    const { fake } = openMeeting(aMeeting({ status: "recorded", transcript: "", segments: [] }));
    fake.handlers.set("start_processing", () => {
      throw "Couldn't start processing: no threads";
    });
    await screen.findByText("Couldn't start processing: no threads");
    act(() => fake.emit("summary-status", { meetingId: "another", message: "x" }));
    expect(screen.getByRole("alert")).toBeInTheDocument();
    act(() => fake.emit("summary-status", { meetingId: kMeetingId, message: "Writing notes" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });
});

describe("the error box", () => {
  it("retries processing when there is no transcript", async () => {
    const { fake } = openMeeting(aMeeting({ status: "recorded", transcript: "", segments: [] }));
    fake.handlers.set("start_processing", () => {
      throw "Couldn't start processing: busy";
    });
    await screen.findByText("Couldn't start processing: busy");
    fake.handlers.set("start_processing", () => aMeeting({ status: "transcribing", transcript: "", segments: [] }));
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByText("Transcribing on this PC…")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(calls(fake, "start_processing").map((call) => call.args.force)).toEqual([false, false]);
  });

  it.each([
    ["en", "Notes are off. This meeting keeps the transcript only.", "Try again"],
    ["es", "Las notas están apagadas. Esta reunión se queda en la transcripción.", "Reintentar"],
  ])("retries notes and translates notes_off (%s)", async (locale, text, retryLabel) => {
    const { fake } = openMeeting(aMeeting({ status: "transcribed" }), { locale });
    await screen.findByRole("heading", { level: 1 });
    fake.handlers.set("start_processing", () => {
      throw "notes_off";
    });
    fireEvent.click(screen.getByRole("button", { name: lookupText(locale, "transcribeAgain") }));
    await screen.findByText(text);
    fake.handlers.set("summarize_meeting", () => {
      throw "notes_off";
    });
    fireEvent.click(screen.getByRole("button", { name: retryLabel }));
    await waitFor(() => expect(calls(fake, "summarize_meeting")).toHaveLength(1));
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  // A code the core stored (notes switched off while the meeting was transcribed) shows its text.
  it.each([
    ["en", "whisper-cli exited with status 3", "whisper-cli exited with status 3"],
    ["en", "notes_off", "Notes are off. This meeting keeps the transcript only."],
    ["es", "notes_off", "Las notas están apagadas. Esta reunión se queda en la transcripción."],
  ])("shows why a meeting failed (%s, %s), without a retry until a command fails", async (locale, stored, shown) => {
    openMeeting(aMeeting({ status: "error", error: stored }), { locale });
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
    expect(screen.queryByRole("button", { name: lookupText(locale, "retry") })).not.toBeInTheDocument();
  });
});

describe("the page header", () => {
  it.each([
    [75_000, "en", "1:15 · en"],
    [4_530_000, "auto", "75:30 · auto"],
    [59_500, "es", "1:00 · es"],
  ])("%d ms in %s reads %s", async (durationMs, language, line) => {
    openMeeting(aMeeting({ status: "ready", summaryMd: "n", durationMs, language }));
    const header = (await screen.findByRole("heading", { level: 1 })).closest("header")!;
    expect(within(header).getByText(line)).toBeInTheDocument();
  });
});

describe("the notes card", () => {
  it.each<[string, boolean | null, string]>([
    ["off", false, "Notes are off. The transcript is the record. Turn notes on in Settings if you want a summary."],
    ["on", true, "Notes appear here after the local model reads the transcript."],
    ["never chosen", null, "Notes appear here after the local model reads the transcript."],
  ])("without notes, notes %s, says %s", async (_case, summaries, text) => {
    openMeeting(aMeeting({ status: "error", error: "x" }), { summaries });
    const notes = (await screen.findByRole("heading", { name: "Notes" })).closest("section")!;
    await waitFor(() => expect(within(notes).getByText(text)).toBeInTheDocument());
  });

  it("reads the notes setting again when the meeting's status changes", async () => {
    const { fake } = openMeeting(aMeeting({ status: "transcribed" }), { summaries: false });
    const notes = (await screen.findByRole("heading", { name: "Notes" })).closest("section")!;
    await waitFor(() => expect(within(notes).getByText(/^Notes are off\./)).toBeInTheDocument());
    const reads = calls(fake, "get_settings").length;
    fake.handlers.set("get_settings", () => ({ summaries: true }));
    act(() => fake.emit("meeting-updated", aMeeting({ status: "summarizing" })));
    await waitFor(() => expect(within(notes).getByText(/^Notes appear here/)).toBeInTheDocument());
    expect(calls(fake, "get_settings")).toHaveLength(reads + 1);
    act(() => fake.emit("meeting-updated", aMeeting({ status: "summarizing", transcript: "Hello world again" })));
    await settle();
    expect(calls(fake, "get_settings")).toHaveLength(reads + 1);
  });

  it("drops the streamed notes once summarize_meeting answers with the stored ones", async () => {
    const { fake } = openMeeting(aMeeting({ status: "transcribed" }));
    await screen.findByRole("heading", { level: 1 });
    fake.handlers.set("start_processing", () => Promise.reject("Couldn't start processing: busy"));
    fireEvent.click(screen.getByRole("button", { name: "Transcribe again" }));
    await screen.findByText("Couldn't start processing: busy");
    const summary = deferred<Meeting>();
    fake.handlers.set("summarize_meeting", () => summary.promise);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    act(() => fake.emit("summary-token", { meetingId: kMeetingId, token: "- half a th", done: false }));
    await waitFor(() => expect(screen.getByTestId("notes-text")).toHaveTextContent("- half a th"));
    await act(async () => summary.resolve(aMeeting({ status: "ready", summaryMd: "- stored notes" })));
    await waitFor(() => expect(screen.getByTestId("notes-text").textContent).toBe("- stored notes"));
  });
});

describe("Transcribe again", () => {
  it("starts processing with force true, from 0 %", async () => {
    const { fake } = openMeeting(aMeeting({ status: "ready", summaryMd: "n" }));
    await screen.findByRole("heading", { level: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Transcribe again" }));
    await waitFor(() =>
      expect(calls(fake, "start_processing")).toEqual([{ cmd: "start_processing", args: { meetingId: kMeetingId, force: true } }]),
    );
    expect(await screen.findByText("Transcribing on this PC…")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Transcribe again" })).not.toBeInTheDocument();
  });
});

describe("events for this meeting only", () => {
  it("ignores speaker separation of another meeting", async () => {
    const { fake } = openMeeting(aMeeting({ status: "transcribing", transcript: "", segments: [] }));
    await screen.findByText("Transcribing on this PC…");
    act(() => fake.emit("diarize-progress", { meetingId: "another", done: false }));
    expect(screen.queryByText(/Separating speakers/)).not.toBeInTheDocument();
    act(() => fake.emit("diarize-progress", { meetingId: kMeetingId, done: false }));
    expect(screen.getByText("Separating speakers on this PC…")).toBeInTheDocument();
    act(() => fake.emit("diarize-progress", { meetingId: "another", done: true }));
    expect(screen.getByText("Separating speakers on this PC…")).toBeInTheDocument();
  });

  it("keeps the error line for a meeting that changes to error, and clears it for any other status", async () => {
    const { fake } = openMeeting(aMeeting({ status: "recorded", transcript: "", segments: [] }));
    fake.handlers.set("start_processing", () => Promise.reject("Couldn't start processing: busy"));
    await screen.findByText("Couldn't start processing: busy");
    act(() => fake.emit("meeting-updated", aMeeting({ status: "error", transcript: "", segments: [], error: "stored" })));
    expect(screen.getByText("Couldn't start processing: busy")).toBeInTheDocument();
    act(() => fake.emit("meeting-updated", aMeeting({ status: "transcribing", transcript: "", segments: [] })));
    expect(screen.queryByText("Couldn't start processing: busy")).not.toBeInTheDocument();
  });

  it.each([
    [168, "100%", "100%"],
    [100, "100%", "100%"],
    [7, "7%", "7%"],
  ])("a transcription at %d percent shows %s and a bar %s wide", async (pct, text, width) => {
    const { fake } = openMeeting(aMeeting({ status: "transcribing", transcript: "", segments: [] }));
    await screen.findByText("Transcribing on this PC…");
    act(() => fake.emit("transcribe-progress", { meetingId: kMeetingId, pct }));
    expect(screen.getByText(`Transcribing on this PC… ${text}`)).toBeInTheDocument();
    expect(screen.getByTestId("processing-fill")).toHaveStyle({ width });
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", text.replace("%", ""));
  });
});

describe("the error boundary", () => {
  it("shows its own text and a way back when the page can't be drawn", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    // A segment text that can't be turned into a string fails while the page is drawn.
    const broken = aMeeting({ status: "ready", summaryMd: "n", segments: [{ startMs: 0, endMs: 1, text: Object.create(null), speaker: "mic" }] });
    const fake = installFakeShell();
    fake.handlers.set("get_meeting", () => broken);
    fake.handlers.set("get_settings", () => ({ summaries: false }));
    const onBack = vi.fn();
    render(<MeetingView meetingId={kMeetingId} onBack={onBack} onDeleted={() => {}} />);
    expect(await screen.findByRole("alert")).toHaveTextContent(/^Couldn't open this meeting\.Library$/);
    fireEvent.click(screen.getByRole("button", { name: "Library" }));
    expect(onBack).toHaveBeenCalledOnce();
    vi.restoreAllMocks();
  });
});
