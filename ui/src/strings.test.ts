import { describe, expect, it } from "vitest";
import { en, es, type TextKey } from "./strings";

// Every key with its English text, in table order, as the page is meant to show it.
const kEnglish: readonly (readonly [TextKey, string])[] = [
  ["navRecord", "Record"],
  ["navLibrary", "Library"],
  ["navSettings", "Settings"],
  ["sourceMic", "Microphone"],
  ["sourceSystem", "System audio"],
  ["sourceMicHelp", "The room, your voice, a headset."],
  ["sourceSystemHelp", "Calls and playback from this computer. On a Mac, macOS asks for permission the first time."],
  ["systemAudioPermission", "System audio is not being recorded. In System Settings, open Privacy & Security → Screen & System Audio Recording, turn on Pallorin, then quit the app and open it again."],
  ["systemAudioOldMac", "System audio on a Mac needs macOS 13 or later. The microphone can still be recorded."],
  ["systemAudioNoDisplay", "No display is connected, so Pallorin can't capture system audio on this Mac."],
  ["record", "Record"],
  ["stop", "Stop"],
  ["arming", "Opening the capture devices…"],
  ["stopping", "Finalizing the WAV…"],
  ["recording", "Recording"],
  ["needSource", "Keep at least one source on."],
  ["meter", "Input level"],
  ["elapsed", "Elapsed"],
  ["emptyHint", "Nothing is saved until you stop. The WAV stays on this PC."],
  ["importAudio", "Transcribe a file"],
  ["importAudioHelp", "A call export, a voice memo, or any recording already on this PC."],
  ["importing", "Preparing the audio…"],
  ["shellTitle", "Desktop window required"],
  ["shellBody", "Pallorin captures audio through its desktop shell. Use the Pallorin window, not a browser tab."],
  ["libraryTitle", "Library"],
  ["searchLabel", "Search transcripts"],
  ["searchPlaceholder", "Search notes and transcripts"],
  ["loadingLibrary", "Loading meetings saved on this PC…"],
  ["loadingMeeting", "Opening this meeting…"],
  ["processingHint", "You can open another meeting or record again. This one keeps working on this PC."],
  ["transcribingPct", "{pct}%"],
  ["libraryError", "Couldn't read the meeting library."],
  ["meetingDetailError", "Couldn't open this meeting."],
  ["retry", "Try again"],
  ["emptyTitle", "No meetings yet"],
  ["emptyBody", "A recording shows up here after you stop it. Search looks through the transcript and the notes."],
  ["today", "Today"],
  ["yesterday", "Yesterday"],
  ["earlier", "Earlier"],
  ["open", "Open"],
  ["delete", "Delete"],
  ["deleteTitle", "Delete this meeting?"],
  ["deleteBody", "The WAV and the notes are removed from this computer."],
  ["cancel", "Cancel"],
  ["confirmDelete", "Delete meeting"],
  ["speakerMic", "This computer"],
  ["speakerSystem", "Call / playback"],
  ["transcript", "Transcript"],
  ["notes", "Notes"],
  ["transcriptEmpty", "The transcript will land here after Whisper finishes."],
  ["notesEmpty", "Notes appear here after the local model reads the transcript."],
  ["transcribing", "Transcribing on this PC…"],
  ["summarizing", "Writing notes…"],
  ["exportMd", "Export Markdown"],
  ["exportTxt", "Export text"],
  ["copyTranscript", "Copy transcript"],
  ["transcribeAgain", "Transcribe again"],
  ["copyNotes", "Copy notes"],
  ["copied", "Copied"],
  ["play", "Playback"],
  ["statusRecorded", "Recorded"],
  ["statusTranscribing", "Transcribing"],
  ["statusTranscribed", "Transcribed"],
  ["statusSummarizing", "Summarizing"],
  ["statusReady", "Notes ready"],
  ["statusError", "Needs attention"],
  ["settingsTitle", "Settings"],
  ["language", "Language"],
  ["transcriptLanguage", "Transcript language"],
  ["transcriptAutoHelp", "Auto is the default. Whisper detects the spoken language, and the notes are written in that same language."],
  ["whisperModel", "Whisper model"],
  ["llmModel", "Notes model"],
  ["dataFolder", "Recordings folder"],
  ["openFolder", "Open folder"],
  ["logsFolder", "Logs"],
  ["openLogs", "Open logs"],
  ["logsHelp", "Boot, model downloads, and recording are written to pallorin.log in this folder."],
  ["modelSmall", "Small"],
  ["modelBase", "Base"],
  ["modelSmallHelp", "Default. Stronger English and Spanish, larger download."],
  ["modelBaseHelp", "Fallback when you want a smaller, CPU-friendly model."],
  ["speakers", "Speaker labels"],
  ["speakersHelp", "Always on. Splits Speaker 1, 2… inside a call or a mixed file. Microphone vs the call is already separate. Downloads once, about 45 MB, the first time a meeting is transcribed."],
  ["speakersDownloading", "Downloading speaker tools…"],
  ["speakersReady", "On this PC"],
  ["speakerN", "Speaker {n}"],
  ["diarizing", "Separating speakers on this PC…"],
  ["download", "Download"],
  ["downloading", "Downloading…"],
  ["onThisPc", "On this PC"],
  ["notDownloaded", "Not downloaded"],
  ["sidecar", "Local engine"],
  ["sidecarOn", "Running"],
  ["sidecarOff", "Not running"],
  ["pullModel", "Download model"],
  ["notes_off", "Notes are off. This meeting keeps the transcript only."],
  ["modeTitle", "How should this PC work?"],
  ["modeTranscript", "Transcription only"],
  ["modeTranscriptHelp", "Whisper writes the transcript. The notes model stays off, so the download is much smaller."],
  ["modeNotes", "Transcription and notes"],
  ["modeNotesHelp", "Also downloads the local notes model. That needs several GB of disk."],
  ["notesEmptyOff", "Notes are off. The transcript is the record. Turn notes on in Settings if you want a summary."],
  ["privacy", "No account. No upload. The recording stays in the folder on this PC."],
  ["bootChecking", "Checking the local engine…"],
  ["bootEngineDownload", "Downloading the local engine…"],
  ["bootExtract", "Extracting the local engine…"],
  ["bootEngineStart", "Starting the local engine…"],
  ["bootModel", "Downloading the notes model (first time only)…"],
  ["bootModelHave", "The notes model is already on this PC."],
  ["bootModelExisting", "Using a model already downloaded on this PC."],
  ["bootWhisper", "Downloading transcription…"],
  ["bootReady", "Opening the app…"],
  ["tourTitle", "How Pallorin works"],
  ["tourRecord", "Record captures this meeting on the PC. Nothing is saved until you press Stop. The WAV stays on this machine."],
  ["tourSources", "Microphone is you in the room. System audio is the call or playback. With both on, the transcript labels each line by which input it came from."],
  ["tourTranscript", "Transcription language defaults to Auto. Whisper figures out whether people are speaking English, Spanish, or a mix."],
  ["tourReport", "Notes follow the language that was spoken and transcribed. The language setting here only changes the app menus."],
  ["tourLibrary", "Library keeps each meeting on this PC. Settings turns notes on or off, and opens the logs if something needs checking."],
  ["tourNext", "Next"],
  ["tourSkip", "Skip"],
  ["tourDone", "Start"],
  ["bootFailed", "This PC could not be prepared."],
];

// The help texts about system-audio capture speak of the desktop's sound server on this
// platform, where the words above describe another system's privacy settings.
const kDesktopWording: Partial<Record<TextKey, string>> = {
  sourceSystemHelp: "Calls and playback from this computer, as the speakers play them.",
  systemAudioPermission:
    "System audio is not being recorded. The sound server refused access. Check that Pallorin runs inside your desktop session, then quit the app and open it again.",
  systemAudioOldMac:
    "System audio needs a newer sound server (PulseAudio or PipeWire). The microphone can still be recorded.",
  systemAudioNoDisplay:
    "No speakers or headphones are set as the sound output, so Pallorin can't capture system audio on this computer.",
};

// The Spanish rows that do not simply translate the English word for word.
const kSpanish: readonly (readonly [TextKey, string])[] = [
  ["navRecord", "Grabar"],
  ["navLibrary", "Archivo"],
  ["navSettings", "Ajustes"],
  ["bootChecking", "Verificando el modelo…"],
  ["bootModel", "Descargando el modelo (solo la primera vez)…"],
  ["modelSmall", "Small"],
  ["modelBase", "Base"],
  ["transcribingPct", "{pct}%"],
  ["speakerN", "Hablante {n}"],
  ["speakerMic", "Este equipo"],
  ["speakerSystem", "Llamada / reproducción"],
  ["statusReady", "Notas listas"],
  ["tourDone", "Empezar"],
  ["notes_off", "Las notas están apagadas. Esta reunión se queda en la transcripción."],
];

describe("text tables", () => {
  it.each(kEnglish)("%s in English", (key, text) => {
    expect(en[key]).toBe(kDesktopWording[key] ?? text);
  });

  it.each(kSpanish)("%s in Spanish", (key, text) => {
    expect(es[key]).toBe(text);
  });

  it("gives every key a Spanish text of its own", () => {
    const untranslated = kEnglish.filter(([key]) => typeof es[key] !== "string" || es[key] === "");
    expect(untranslated).toEqual([]);
    expect(Object.keys(es).sort()).toEqual(Object.keys(en).sort());
  });
});
