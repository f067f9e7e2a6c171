import type { InstalledModel } from "../commands";

export const kSuggestedNotesModels = ["qwen2.5:7b-instruct-q4_K_M", "qwen2.5:3b-instruct"] as const;

// The notes-model list: the suggestions first, then what the engine has, then the current
// choice, each once.
export function notesModelChoices(installed: readonly InstalledModel[], current: string): string[] {
  const names = [...kSuggestedNotesModels, ...installed.map((model) => model?.name), current];
  return [...new Set(names.filter((name): name is string => typeof name === "string" && name !== ""))];
}

export interface DownloadProgress {
  name?: unknown;
  pct?: unknown;
  done?: unknown;
}

// "Speaker labels 35%": what a running download or pull shows; empty once it is done.
export function progressText(payload: DownloadProgress, displayName: string): string {
  if (payload?.done === true) return "";
  return `${displayName} ${String(payload?.pct ?? 0)}%`;
}
