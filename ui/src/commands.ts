// One wrapper per command of the core, each a single call with exactly its argument object.
import { invoke } from "./bridge";

export type MeetingStatus = "recorded" | "transcribing" | "transcribed" | "summarizing" | "ready" | "error";

export interface Segment {
  startMs: number;
  endMs: number;
  text: string;
  speaker: string;
}

export interface Meeting {
  id: string;
  createdMs: number;
  wavPath: string;
  durationMs: number;
  transcript: string;
  segments: Segment[];
  summaryMd: string;
  language: string;
  status: MeetingStatus;
  error: string;
}

export interface Settings {
  locale: string;
  transcriptLanguage: string;
  whisperModel: string;
  llmModel: string;
  summaries?: boolean | null;
  diarize: boolean;
}

export interface BootPlan {
  needsChoice: boolean;
  summaries: boolean;
}

export interface ModelInventory {
  small: boolean;
  base: boolean;
  whisperReady: boolean;
  speakersReady: boolean;
}

export interface ExportedMeeting {
  filename: string;
  text: string;
}

export interface AiStatus {
  running: boolean;
  version: string;
}

export interface InstalledModel {
  name: string;
}

export type WhisperModelName = "small" | "base";
export type RecordingSource = "mic" | "system";
export type ExportFormat = "md" | "txt";

export const bootPlan = () => invoke<BootPlan>("boot_plan");
export const prepareLocalRuntime = (summaries: boolean) => invoke<unknown>("prepare_local_runtime", { summaries });
export const getSettings = () => invoke<Settings>("get_settings");
export const setSettings = (settings: Settings) => invoke<Settings>("set_settings", { settings });
export const modelInventory = () => invoke<ModelInventory>("model_inventory");
export const downloadWhisperModel = (name: WhisperModelName) => invoke<unknown>("download_whisper_model", { name });
export const ensureSpeakers = () => invoke<unknown>("ensure_speakers");
export const openRecordingsFolder = () => invoke<unknown>("open_recordings_folder");
export const openLogsFolder = () => invoke<unknown>("open_logs_folder");
export const recorderStart = (sources: RecordingSource[]) => invoke<unknown>("recorder_start", { sources });
export const recorderStop = () => invoke<Meeting>("recorder_stop");
export const importAudio = (path: string) => invoke<Meeting>("import_audio", { path });
export const listMeetings = (query: string) => invoke<Meeting[]>("list_meetings", { query });
export const getMeeting = (meetingId: string) => invoke<Meeting>("get_meeting", { meetingId });
export const deleteMeeting = (meetingId: string) => invoke<unknown>("delete_meeting", { meetingId });
export const exportMeeting = (meetingId: string, format: ExportFormat) =>
  invoke<ExportedMeeting>("export_meeting", { meetingId, format });
export const startProcessing = (meetingId: string, force = false) =>
  invoke<Meeting>("start_processing", { meetingId, force });
export const summarizeMeeting = (meetingId: string) => invoke<Meeting>("summarize_meeting", { meetingId });
export const aiStatus = () => invoke<AiStatus>("ai_status");
export const aiListModels = () => invoke<InstalledModel[]>("ai_list_models");
export const aiEnsureModel = (name: string) => invoke<unknown>("ai_ensure_model", { name });
