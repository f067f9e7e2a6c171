// Shared by the meeting page's tests: a meeting as the core answers it, and the page
// rendered inside the locale provider against the fake shell.
import { render } from "@testing-library/react";
import { vi } from "vitest";
import type { Meeting } from "../commands";
import { LocaleProvider } from "../locale";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { MeetingView } from "./MeetingView";

export const kMeetingId = "5b1f0c3e-7a2d-4c11-9f00-0a1b2c3d4e5f";

export function aMeeting(fields: Partial<Meeting> = {}): Meeting {
  return {
    id: kMeetingId,
    createdMs: Date.UTC(2026, 0, 31, 9, 5, 7),
    wavPath: "/data/recordings/2026-01-31-090507.wav",
    durationMs: 75_000,
    transcript: "Hello world",
    segments: [{ startMs: 0, endMs: 1500, text: "Hello world", speaker: "mic" }],
    summaryMd: "",
    language: "en",
    status: "transcribed",
    error: "",
    ...fields,
  };
}

export interface MeetingShell {
  fake: FakeShell;
  onBack: ReturnType<typeof vi.fn>;
  onDeleted: ReturnType<typeof vi.fn>;
}

// `meeting` answers get_meeting; settings default to notes off; start_processing echoes the
// meeting in its next status.
export function openMeeting(meeting: Meeting, { summaries = false as boolean | null, locale = "en" } = {}): MeetingShell {
  window.localStorage.setItem("pallorin-locale", locale);
  const fake = installFakeShell();
  fake.handlers.set("get_meeting", () => meeting);
  fake.handlers.set("get_settings", () => ({
    locale,
    transcriptLanguage: "auto",
    whisperModel: "small",
    llmModel: "qwen2.5:7b-instruct-q4_K_M",
    summaries,
    diarize: true,
  }));
  fake.handlers.set("start_processing", (args) => ({
    ...meeting,
    status: args.force || !meeting.transcript.trim() ? "transcribing" : "summarizing",
  }));
  const onBack = vi.fn();
  const onDeleted = vi.fn();
  render(
    <LocaleProvider>
      <MeetingView meetingId={kMeetingId} onBack={onBack} onDeleted={onDeleted} />
    </LocaleProvider>,
  );
  return { fake, onBack, onDeleted };
}

export const calls = (fake: FakeShell, cmd: string) => fake.calls.filter((call) => call.cmd === cmd);
