import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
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

  it("shows why a meeting failed, without a retry until a command fails", async () => {
    openMeeting(aMeeting({ status: "error", error: "whisper-cli exited with status 3" }));
    expect(await screen.findByText("whisper-cli exited with status 3")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Try again" })).not.toBeInTheDocument();
  });
});
