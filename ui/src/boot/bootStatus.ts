import type { Lookup } from "../localeText";

export interface BootstrapProgress {
  phase: string;
  percent: number;
  detail: string;
}

export const kInitialProgress: BootstrapProgress = { phase: "engine", percent: -1, detail: "check" };

const kHavePrefix = "have:";

// Accepts a `bootstrap` payload only when it has the shape the core always sends.
export function asBootstrapProgress(payload: unknown): BootstrapProgress | null {
  if (payload === null || typeof payload !== "object") return null;
  const { phase, percent, detail } = payload as Record<string, unknown>;
  if (typeof phase !== "string" || typeof detail !== "string") return null;
  if (typeof percent !== "number" || !Number.isFinite(percent)) return null;
  return { phase, percent, detail };
}

function withPercent(text: string, percent: number): string {
  return percent >= 0 ? `${text} ${percent}%` : text;
}

// The status line for one progress report; the first rule that applies wins.
export function bootStatusText(t: Lookup, { phase, percent, detail }: BootstrapProgress): string {
  if (phase === "notes") {
    if (detail === "have" || detail.startsWith(kHavePrefix)) {
      const model = detail.slice(kHavePrefix.length);
      return model ? `${t("bootModelHave")} ${model}` : t("bootModelHave");
    }
    if (detail === "existing") return t("bootModelExisting");
    const text = detail ? `${t("bootModel")} ${detail}` : t("bootModel");
    return withPercent(text, percent);
  }
  if (phase === "whisper") return withPercent(t("bootWhisper"), percent);
  if (phase === "ready") return t("bootReady");
  if (detail === "extract") return t("bootExtract");
  if (detail === "start") return t("bootEngineStart");
  if (phase === "engine") {
    if (percent >= 0 && percent <= 99) return `${t("bootEngineDownload")} ${percent}%`;
    if (detail.endsWith("MB")) return `${t("bootEngineDownload")} ${detail}`;
    if (percent === 100) return t("bootEngineStart");
  }
  return t("bootChecking");
}

const kLogLimit = 8;
const kPhasePrefixes = ["engine ", "notes ", "whisper ", "ready "];

// One line per phase, the phase that reported last at the bottom, at most eight lines.
export function appendBootLog(log: readonly string[], phase: string, status: string): string[] {
  const prefix = `${phase} `;
  return [...log.filter((line) => !line.startsWith(prefix)), `${prefix}${status}`].slice(-kLogLimit);
}

export function withoutPhaseWord(line: string): string {
  const prefix = kPhasePrefixes.find((p) => line.startsWith(p));
  return prefix ? line.slice(prefix.length) : line;
}
