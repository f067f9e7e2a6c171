// The one module that talks to the desktop shell. The shell injects `window.__PALLORIN__`
// before the page's scripts run; in a plain browser it is absent and the page says that it
// needs the desktop window instead of calling anything.

export type Unsubscribe = () => void;

export interface OpenDialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: false;
  directory?: false;
  filters?: OpenDialogFilter[];
}

// What the shell injects. `listen` hands the callback the event's payload, already parsed.
interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<() => void>;
  convertFileSrc(path: string): string;
  dialog: { open(options: OpenDialogOptions): Promise<string | null> };
}

declare global {
  interface Window {
    __PALLORIN__?: ShellBridge;
  }
}

const kNoShell = "This needs the Pallorin desktop window.";

function shell(): ShellBridge | undefined {
  if (typeof window === "undefined") return undefined;
  return window.__PALLORIN__ ?? undefined;
}

export function isDesktopShell(): boolean {
  return shell() !== undefined;
}

// An error the page shows is the command's own text, or an error object's message.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && "message" in error) {
    const { message } = error as { message: unknown };
    if (typeof message === "string") return message;
  }
  return String(error);
}

// Resolves with the command's JSON answer; rejects with its error text (always a string).
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = shell();
  if (!bridge) throw kNoShell;
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

// Resolves once the shell has registered the handler, so a caller that waits for it
// misses no event sent after that point. The unsubscribe operation may be called any
// number of times.
export async function subscribeEvent<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  const bridge = shell();
  if (!bridge) throw kNoShell;
  let unlisten: () => void;
  try {
    unlisten = await bridge.listen(event, (payload) => handler(payload as T));
  } catch (error) {
    throw errorText(error);
  }
  let subscribed = true;
  return () => {
    if (!subscribed) return;
    subscribed = false;
    unlisten();
  };
}

// Turns a local file path into a URL the page can load; throws when the shell can't.
export function fileUrl(path: string): string {
  const bridge = shell();
  if (!bridge) throw new Error(kNoShell);
  return bridge.convertFileSrc(path);
}

// Shows the native open dialog; resolves with the chosen path, or null when cancelled.
export async function openFileDialog(options: OpenDialogOptions): Promise<string | null> {
  const bridge = shell();
  if (!bridge) throw kNoShell;
  try {
    const chosen = await bridge.dialog.open(options);
    return typeof chosen === "string" ? chosen : null;
  } catch (error) {
    throw errorText(error);
  }
}
