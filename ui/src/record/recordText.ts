// Texts of the record view that are computed rather than looked up.
import type { Lookup } from "../locale";
import { en, type TextKey } from "../strings";

// The recorder's system-audio codes travel inside its English sentences; the page puts
// the user's text in their place, wherever they stand.
const kRecorderCodes: readonly (readonly [string, TextKey])[] = [
  ["system_audio_permission", "systemAudioPermission"],
  ["system_audio_old_macos", "systemAudioOldMac"],
  ["system_audio_no_display", "systemAudioNoDisplay"],
];

// Sentences the recorder host sends whole, which the English table carries word for word: a
// recorder that ended without answering a stop, with or without audio left in the Library.
// Each is matched against the entire message.
const kRecorderSentences: readonly TextKey[] = ["recorderLost", "recorderLostSaved"];

const recorderSentence = (message: string) => kRecorderSentences.find((key) => en[key] === message);

export function isRecorderLost(message: string): boolean {
  return recorderSentence(message) !== undefined;
}

export function translateRecorderCodes(message: string, t: Lookup): string {
  const sentence = recorderSentence(message);
  if (sentence) return t(sentence);
  return kRecorderCodes.reduce((text, [code, key]) => text.split(code).join(t(key)), message);
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

// 04:07 below an hour, 1:00:00 from one hour on.
export function formatElapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(seconds / 3600);
  const clock = `${twoDigits(Math.floor((seconds % 3600) / 60))}:${twoDigits(seconds % 60)}`;
  return hours > 0 ? `${hours}:${clock}` : clock;
}
