import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, isDesktopShell } from "../bridge";
import { getMeeting, getSettings, startProcessing, summarizeMeeting, type Meeting } from "../commands";
import { translateErrorCode, useLocale } from "../locale";
import { useFrameBatchedText } from "./useFrameBatchedText";
import { useShellEvent } from "./useShellEvent";

interface MeetingProgress {
  meetingId?: unknown;
  pct?: unknown;
  done?: unknown;
  token?: unknown;
}

export function isBlank(text: string | null | undefined): boolean {
  return !text || text.trim() === "";
}

// Work the page resumes as soon as it opens: unfinished processing, or a failed one that
// never produced a transcript.
function needsProcessing(meeting: Meeting): boolean {
  if (["recorded", "transcribing", "summarizing"].includes(meeting.status)) return true;
  return meeting.status === "error" && isBlank(meeting.transcript);
}

function waitsForNotes(meeting: Meeting): boolean {
  return !isBlank(meeting.transcript) && isBlank(meeting.summaryMd) && meeting.status !== "error";
}

// The meeting on screen and everything that moves it: the load, the core's processing
// events for this meeting, and the page's own processing commands.
export function useMeeting(meetingId: string) {
  const { t } = useLocale();
  const tRef = useRef(t);
  tRef.current = t;
  const [meeting, setMeeting] = useState<Meeting | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [percent, setPercent] = useState(0);
  const [separating, setSeparating] = useState(false);
  const [notesSetting, setNotesSetting] = useState<boolean | null>(null);
  const liveNotes = useFrameBatchedText();
  const clearLiveNotes = liveNotes.clear;

  const failWith = useCallback((failure: unknown) => {
    setError(translateErrorCode(errorText(failure), tRef.current));
  }, []);

  useEffect(() => {
    let open = true;
    if (!isDesktopShell()) {
      setError(tRef.current("shellBody"));
      setLoading(false);
      return;
    }
    const show = (next: Meeting) => {
      if (open) setMeeting(next);
    };
    const load = async () => {
      let loaded: Meeting;
      try {
        loaded = await getMeeting(meetingId);
      } catch (failure) {
        if (!open) return;
        failWith(failure);
        await getMeeting(meetingId).then(show, () => {});
        return;
      }
      if (!open) return;
      setMeeting(loaded);
      clearLiveNotes();
      setError("");
      if (needsProcessing(loaded)) {
        await startProcessing(meetingId).then(show, (failure) => {
          if (open) failWith(failure);
        });
        return;
      }
      try {
        const settings = await getSettings();
        if (open && settings.summaries === true && waitsForNotes(loaded)) show(await startProcessing(meetingId));
      } catch {
        // Notes are an extra here: the meeting is already on screen.
      }
    };
    load().finally(() => {
      if (open) setLoading(false);
    });
    return () => {
      open = false;
    };
  }, [meetingId, failWith, clearLiveNotes]);

  const status = meeting?.status;
  useEffect(() => {
    if (!isDesktopShell()) return;
    let open = true;
    getSettings().then(
      (settings) => open && setNotesSetting(typeof settings.summaries === "boolean" ? settings.summaries : null),
      () => open && setNotesSetting(null),
    );
    return () => {
      open = false;
    };
  }, [status]);

  const mine = (payload: MeetingProgress) => payload?.meetingId === meetingId;
  useShellEvent<MeetingProgress>("transcribe-progress", (payload) => {
    if (mine(payload) && typeof payload.pct === "number") setPercent(payload.pct);
  });
  useShellEvent<MeetingProgress>("diarize-progress", (payload) => {
    if (mine(payload)) setSeparating(!payload.done);
  });
  useShellEvent<MeetingProgress>("summary-token", (payload) => {
    if (mine(payload) && typeof payload.token === "string" && payload.token) liveNotes.append(payload.token);
  });
  useShellEvent<MeetingProgress>("summary-status", (payload) => {
    if (mine(payload)) setError("");
  });
  useShellEvent<Meeting>("meeting-updated", (payload) => {
    if (payload?.id !== meetingId) return;
    setMeeting(payload);
    if (payload.status !== "error") setError("");
    if (payload.status === "ready" || payload.status === "transcribed") setSeparating(false);
  });

  const retryProcessing = () => {
    setError("");
    startProcessing(meetingId).then(setMeeting, failWith);
  };

  const retryNotes = () => {
    setError("");
    clearLiveNotes();
    summarizeMeeting(meetingId).then((next) => {
      setMeeting(next);
      clearLiveNotes();
    }, failWith);
  };

  const transcribeAgain = () => {
    setError("");
    setPercent(0);
    startProcessing(meetingId, true).then(setMeeting, failWith);
  };

  return {
    meeting,
    loading,
    error,
    percent,
    separating,
    notesSetting,
    liveNotes: liveNotes.text,
    retryProcessing,
    retryNotes,
    transcribeAgain,
  };
}

export type MeetingState = ReturnType<typeof useMeeting>;
