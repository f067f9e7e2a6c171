import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { aMeeting, calls, kMeetingId, openMeeting } from "./meetingFixture";
import { MeetingErrorBoundary } from "./MeetingErrorBoundary";

const twoSpeakers = [
  { startMs: 0, endMs: 1000, text: "Hello", speaker: "mic" },
  { startMs: 3000, endMs: 4000, text: "world", speaker: "mic" },
  { startMs: 4500, endMs: 6000, text: "Hi there", speaker: "system" },
  { startMs: 7000, endMs: 8000, text: "second", speaker: "2" },
];

describe("transcript rows", () => {
  it("merges rows and labels each change of speaker once", async () => {
    openMeeting(aMeeting({ status: "ready", summaryMd: "n", segments: twoSpeakers }));
    const rows = await screen.findAllByRole("listitem");
    expect(rows.map((row) => row.textContent)).toEqual([
      "0:00This computerHello world",
      "0:05Call / playbackHi there",
      "0:07Speaker 2second",
    ]);
  });

  it("labels a one-speaker transcript on its first row only", async () => {
    const segments = [
      { startMs: 0, endMs: 1000, text: "one", speaker: "mic" },
      { startMs: 3600, endMs: 4000, text: "two", speaker: "mic" },
    ];
    openMeeting(aMeeting({ status: "ready", summaryMd: "n", segments }));
    const rows = await screen.findAllByRole("listitem");
    expect(rows.map((row) => row.textContent)).toEqual(["0:00This computerone", "0:04two"]);
  });

  it.each([
    ["the transcript text when there are no segments", { segments: [], transcript: "Plain words" }, "Plain words"],
    ["the waiting text when there is nothing", { segments: [], transcript: "", status: "ready" as const }, "The transcript will land here after Whisper finishes."],
    ["the waiting text for segments that are not a list", { segments: "broken" as never, transcript: "" , status: "ready" as const }, "The transcript will land here after Whisper finishes."],
  ])("shows %s", async (_name, fields, text) => {
    openMeeting(aMeeting({ status: "ready", summaryMd: "n", ...fields }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.queryAllByRole("listitem")).toHaveLength(0);
  });

  it("builds only the rows near the visible part of 20,000", async () => {
    const segments = Array.from({ length: 20_000 }, (_, i) => ({
      startMs: i * 4000,
      endMs: i * 4000 + 1000,
      text: `line ${i}`,
      speaker: i % 2 ? "mic" : "system",
    }));
    openMeeting(aMeeting({ status: "ready", summaryMd: "n", segments }));
    const first = await screen.findAllByRole("listitem");
    expect(first.length).toBeGreaterThan(10);
    expect(first.length).toBeLessThan(200);
    expect(first[0]).toHaveTextContent("line 0");
    const scroller = document.querySelector(".mv-transcript-scroll")!;
    act(() => {
      scroller.scrollTop = 56 * 15_000;
      fireEvent.scroll(scroller);
    });
    const later = screen.getAllByRole("listitem");
    expect(later.length).toBeLessThan(200);
    expect(later.some((row) => row.textContent?.includes("line 15000"))).toBe(true);
    expect(screen.queryByText("line 0")).not.toBeInTheDocument();
    expect(later[0]).toHaveAttribute("value", String(Number(later[0]!.dataset.row) + 1));
  });
});

describe("copy", () => {
  let writeText: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  });

  it("copies the merged rows and then the notes, saying Copied on the pressed button", async () => {
    openMeeting(aMeeting({ status: "ready", summaryMd: "- decided", segments: twoSpeakers }), { locale: "es" });
    fireEvent.click(await screen.findByRole("button", { name: "Copiar transcripción" }));
    expect(await screen.findByRole("button", { name: "Copiado" })).toBeInTheDocument();
    expect(writeText).toHaveBeenLastCalledWith("Hello world\n\nHi there\n\nsecond");
    fireEvent.click(screen.getByRole("button", { name: "Copiar notas" }));
    await waitFor(() => expect(writeText).toHaveBeenLastCalledWith("- decided"));
    expect(screen.getByRole("button", { name: "Copiar transcripción" })).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByRole("button", { name: "Copiado" })).not.toBeInTheDocument(), { timeout: 3000 });
  });

  it("clears the copied state 1500 ms after each successful copy", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      openMeeting(aMeeting({ status: "ready", summaryMd: "- decided" }));
      await vi.waitFor(() => screen.getByRole("button", { name: "Copy transcript" }));
      const copied = () => screen.queryAllByRole("button", { name: "Copied" }).length;
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy transcript" })));
      expect(copied()).toBe(1);
      await act(async () => vi.advanceTimersByTime(1000));
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy notes" })));
      expect(screen.getByRole("button", { name: "Copied" })).not.toHaveTextContent("Copy notes");
      expect(screen.getByRole("button", { name: "Copy transcript" })).toBeInTheDocument();
      // 1500 ms after the first copy.
      await act(async () => vi.advanceTimersByTime(500));
      expect(copied()).toBe(0);
      expect(screen.getByRole("button", { name: "Copy notes" })).toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows nothing when the clipboard refuses, and copy is off with nothing to copy", async () => {
    writeText.mockRejectedValue(new Error("denied"));
    openMeeting(aMeeting({ status: "transcribed", segments: [], transcript: "Only text" }));
    fireEvent.click(await screen.findByRole("button", { name: "Copy transcript" }));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith("Only text"));
    expect(screen.queryByRole("button", { name: "Copied" })).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Copy notes" })).toBeDisabled();
  });
});

describe("export", () => {
  let saved: { name: string; blob: Blob }[];
  let revoked: string[];
  beforeEach(() => {
    saved = [];
    revoked = [];
    let lastBlob: Blob | null = null;
    URL.createObjectURL = vi.fn((blob: Blob) => {
      lastBlob = blob;
      return "blob:pallorin://localhost/1";
    });
    URL.revokeObjectURL = vi.fn((url: string) => revoked.push(url));
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      saved.push({ name: this.download, blob: lastBlob! });
    });
  });
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ["Export Markdown", "md", "pallorin-2026-01-31.md", "# Meeting\n"],
    ["Export text", "txt", "pallorin-2026-01-31.txt", "Meeting\n"],
  ])("%s saves the exported text as a download", async (label, format, filename, text) => {
    const { fake } = openMeeting(aMeeting({ status: "ready", summaryMd: "n" }));
    fake.handlers.set("export_meeting", () => ({ filename, text }));
    fireEvent.click(await screen.findByRole("button", { name: label }));
    await waitFor(() => expect(saved).toHaveLength(1));
    expect(calls(fake, "export_meeting")[0]!.args).toEqual({ meetingId: kMeetingId, format });
    expect(saved[0]!.name).toBe(filename);
    expect(saved[0]!.blob.type).toBe("text/plain");
    expect(await saved[0]!.blob.text()).toBe(text);
    expect(revoked).toEqual(["blob:pallorin://localhost/1"]);
    expect(document.querySelectorAll("a[download]")).toHaveLength(0);
  });

  it("says why an export failed", async () => {
    const { fake } = openMeeting(aMeeting({ status: "ready", summaryMd: "n" }));
    fake.handlers.set("export_meeting", () => {
      throw "That meeting is no longer on this PC.";
    });
    fireEvent.click(await screen.findByRole("button", { name: "Export text" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("That meeting is no longer on this PC.");
    expect(saved).toEqual([]);
  });
});

describe("delete", () => {
  it("deletes at once, without asking, then leaves the page", async () => {
    const { fake, onDeleted } = openMeeting(aMeeting({ status: "ready", summaryMd: "n" }));
    fake.handlers.set("delete_meeting", () => null);
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    await waitFor(() => expect(onDeleted).toHaveBeenCalledOnce());
    expect(calls(fake, "delete_meeting")).toEqual([{ cmd: "delete_meeting", args: { meetingId: kMeetingId } }]);
  });

  it("stays on the page and says so when the meeting was already deleted", async () => {
    const { fake, onDeleted } = openMeeting(aMeeting({ status: "ready", summaryMd: "n" }));
    fake.handlers.set("delete_meeting", () => {
      throw "That meeting is no longer on this PC.";
    });
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("That meeting is no longer on this PC.");
    expect(onDeleted).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Export Markdown" })).toBeEnabled();
  });
});

describe("export and delete failures", () => {
  // Nothing transcribed yet and nothing running: the processing retry would start a transcription.
  const untranscribed = () => aMeeting({ status: "transcribed", transcript: "", segments: [] });

  it.each([
    ["Export text", "export_meeting", "Couldn't write the export."],
    ["Export Markdown", "export_meeting", "Couldn't write the export."],
    ["Delete", "delete_meeting", "Library lock failed."],
  ])("%s: the failure is a line of its own that offers no processing retry", async (label, cmd, failure) => {
    const { fake } = openMeeting(untranscribed());
    fake.handlers.set(cmd, () => Promise.reject(failure));
    fireEvent.click(await screen.findByRole("button", { name: label }));
    expect(await screen.findByRole("alert")).toHaveTextContent(failure);
    expect(screen.queryByRole("button", { name: "Try again" })).not.toBeInTheDocument();
    expect(calls(fake, "start_processing")).toEqual([]);
  });

  it("keeps a processing failure and its retry beside an export failure", async () => {
    const { fake } = openMeeting(aMeeting({ status: "recorded", transcript: "", segments: [] }));
    fake.handlers.set("start_processing", () => Promise.reject("Couldn't start processing: busy"));
    fake.handlers.set("export_meeting", () => Promise.reject("Couldn't write the export."));
    await screen.findByText("Couldn't start processing: busy");
    fireEvent.click(screen.getByRole("button", { name: "Export text" }));
    await screen.findByText("Couldn't write the export.");
    expect(screen.getByText("Couldn't start processing: busy")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: "Try again" })).toHaveLength(1);
  });
});

describe("playback", () => {
  it("plays the recording from the shell's address and says when the file is gone", async () => {
    openMeeting(aMeeting({ status: "ready", summaryMd: "n" }));
    await screen.findByText("Playback");
    const audio = document.querySelector("audio")!;
    await waitFor(() =>
      expect(audio.src).toBe(`http://127.0.0.1:4000/token/${encodeURIComponent("/data/recordings/2026-01-31-090507.wav")}`),
    );
    expect(audio.controls).toBe(true);
    fireEvent.error(audio);
    expect(await screen.findByText(/no longer in the recordings folder/)).toBeInTheDocument();
  });

  it("shows no player when the path can't be turned into an address", async () => {
    const { fake } = openMeeting(aMeeting({ status: "ready", summaryMd: "n", wavPath: "/elsewhere/x.wav" }));
    fake.convertFileSrc = () => {
      throw new Error("outside the recordings");
    };
    await screen.findByRole("heading", { level: 1 });
    act(() => fake.emit("meeting-updated", aMeeting({ status: "ready", summaryMd: "n", wavPath: "/elsewhere/y.wav" })));
    expect(screen.queryByText("Playback")).not.toBeInTheDocument();
    expect(document.querySelector("audio")).toBeNull();
  });
});

describe("MeetingErrorBoundary", () => {
  function Broken(): never {
    throw new Error("render failed");
  }

  it("shows the fallback for a page that fails and the page again for another meeting", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const view = render(
      <MeetingErrorBoundary resetKey="a" fallback={<p>fallback</p>}>
        <Broken />
      </MeetingErrorBoundary>,
    );
    expect(screen.getByText("fallback")).toBeInTheDocument();
    view.rerender(
      <MeetingErrorBoundary resetKey="b" fallback={<p>fallback</p>}>
        <p>page b</p>
      </MeetingErrorBoundary>,
    );
    expect(screen.getByText("page b")).toBeInTheDocument();
  });
});
