// A stand-in for the object the desktop shell injects, recording what the page does with it
// in one ordered journal ("listen bootstrap", "invoke boot_plan", "unlisten bootstrap").

type Listener = (payload: unknown) => void;
type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface FakeShell {
  journal: string[];
  calls: { cmd: string; args: Record<string, unknown> }[];
  // Answers per command: a value, a function of the arguments, or a thrown/rejected text.
  handlers: Map<string, Handler>;
  // While set, `listen` waits for `confirmListens()` before it resolves.
  holdListens: boolean;
  confirmListens: () => void;
  emit: (event: string, payload: unknown) => void;
  listenerCount: (event: string) => number;
  dialogAnswer: unknown;
  convertFileSrc: (path: string) => string;
}

export function installFakeShell(): FakeShell {
  const listeners = new Map<string, Set<Listener>>();
  const held: (() => void)[] = [];

  const fake: FakeShell = {
    journal: [],
    calls: [],
    handlers: new Map(),
    holdListens: false,
    confirmListens: () => held.splice(0).forEach((confirm) => confirm()),
    emit: (event, payload) => listeners.get(event)?.forEach((listener) => listener(payload)),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    dialogAnswer: null,
    convertFileSrc: (path) => `http://127.0.0.1:4000/token/${encodeURIComponent(path)}`,
  };

  window.__PALLORIN__ = {
    invoke: async (cmd, args) => {
      fake.journal.push(`invoke ${cmd}`);
      fake.calls.push({ cmd, args });
      const handler = fake.handlers.get(cmd);
      if (!handler) throw `Unknown command: ${cmd}`;
      return handler(args);
    },
    listen: (event, callback) => {
      fake.journal.push(`listen ${event}`);
      const register = () => {
        const set = listeners.get(event) ?? new Set<Listener>();
        set.add(callback);
        listeners.set(event, set);
        return () => {
          fake.journal.push(`unlisten ${event}`);
          set.delete(callback);
        };
      };
      if (!fake.holdListens) return Promise.resolve(register());
      return new Promise((resolve) => held.push(() => resolve(register())));
    },
    convertFileSrc: (path) => fake.convertFileSrc(path),
    dialog: {
      open: async () => fake.dialogAnswer as string | null,
    },
  };
  return fake;
}
