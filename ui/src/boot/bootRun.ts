// The boot sequence, kept apart from the screen that shows it: the plan, then for the chosen
// mode a `bootstrap` subscription and, once it is confirmed, the preparation. The page starts
// one before its larger script has loaded (startEarlyBoot), so with nothing to prepare the
// main screens can be the first thing drawn; BootScreen takes that run over, or starts its own.
import { errorText, subscribeEvent, type Unsubscribe } from "../bridge";
import { bootPlan, prepareLocalRuntime } from "../commands";
import type { Lookup } from "../localeText";
import { appendBootLog, asBootstrapProgress, bootStatusText, kInitialProgress, type BootstrapProgress } from "./bootStatus";

// "loading" until the plan answers, "ask" while the user chooses, then the notes choice.
export type BootMode = "loading" | "ask" | boolean;

export interface BootState {
  mode: BootMode;
  progress: BootstrapProgress;
  log: readonly string[];
  error: string;
  ready: boolean;
}

export const kInitialBootState: BootState = {
  mode: "loading",
  progress: kInitialProgress,
  log: [],
  error: "",
  ready: false,
};

export class BootRun {
  private state: BootState = kInitialBootState;
  private readonly listeners = new Set<() => void>();
  private closed = false;
  private attempt = 0;
  private unsubscribe: Unsubscribe | null = null;
  // A run nobody shows ends itself when it succeeds; a shown one ends when its screen closes.
  private shown: boolean;

  constructor(
    private t: Lookup,
    { shown }: { shown: boolean },
  ) {
    this.shown = shown;
  }

  getState = (): BootState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  setLookup(t: Lookup): void {
    this.t = t;
  }

  show(): void {
    this.shown = true;
  }

  start(): void {
    bootPlan().then(
      (plan) => {
        if (this.closed) return;
        if (plan?.needsChoice === true) {
          this.update({ mode: "ask" });
          return;
        }
        this.choose(plan?.summaries === true);
      },
      () => {
        if (this.closed) return;
        this.update({ mode: "ask" });
      },
    );
  }

  // Prepares for a notes choice, which the core stores as it prepares: the planned one, the
  // user's, or transcription only after a failure with notes.
  choose(summaries: boolean): void {
    this.update({ mode: summaries });
    this.prepare(summaries);
  }

  retry(): void {
    if (typeof this.state.mode === "boolean") this.prepare(this.state.mode);
  }

  // Drops the subscription; late answers and events change nothing.
  close(): void {
    this.closed = true;
    this.dropSubscription();
  }

  private prepare(summaries: boolean): void {
    if (this.closed) return;
    const attempt = ++this.attempt;
    const current = () => !this.closed && attempt === this.attempt;
    this.dropSubscription();
    this.update({ error: "" });

    const onProgress = (payload: unknown) => {
      const report = asBootstrapProgress(payload);
      if (!current() || !report) return;
      const status = bootStatusText(this.t, report);
      this.update({ progress: report, log: appendBootLog(this.state.log, report.phase, status) });
    };

    // Preparation starts only once the subscription stands, so no progress is missed.
    subscribeEvent("bootstrap", onProgress).then(
      (stop) => {
        if (!current()) {
          stop();
          return;
        }
        this.unsubscribe = stop;
        prepareLocalRuntime(summaries).then(
          () => {
            if (!current()) return;
            this.update({ ready: true });
            if (!this.shown) this.close();
          },
          (failure) => {
            if (current()) this.update({ error: errorText(failure) });
          },
        );
      },
      (failure) => {
        if (current()) this.update({ error: errorText(failure) });
      },
    );
  }

  private dropSubscription(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  private update(change: Partial<BootState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of Array.from(this.listeners)) listener();
  }
}

let early: BootRun | null = null;

// Starts the boot as the page loads, before anything is on screen.
export function startEarlyBoot(t: Lookup): void {
  early = new BootRun(t, { shown: false });
  early.start();
}

// True when the run started with the page has already succeeded: the page opens on the main
// screens.
export function earlyBootSucceeded(): boolean {
  return early !== null && early.getState().ready;
}

// Resolves once the run started with the page has succeeded, waits for the user's choice or
// has failed, or after `boundMs` while it is still preparing: whichever comes first.
export function earlyBootSettled(boundMs: number): Promise<void> {
  const run = early;
  if (!run) return Promise.resolve();
  return new Promise((resolve) => {
    const settled = () => {
      const { ready, mode, error } = run.getState();
      return ready || mode === "ask" || error !== "";
    };
    if (settled()) {
      resolve();
      return;
    }
    const finish = () => {
      stop();
      clearTimeout(timer);
      resolve();
    };
    const stop = run.subscribe(() => {
      if (settled()) finish();
    });
    const timer = setTimeout(finish, boundMs);
  });
}

// The run started with the page, for the boot screen to show; each run is handed out once.
export function takeEarlyBoot(): BootRun | null {
  const run = early;
  early = null;
  run?.show();
  return run;
}
