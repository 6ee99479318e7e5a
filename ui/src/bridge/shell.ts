// The one seam between the page and the window shell. Everything the front end needs from the
// back end goes through the shell's page object, read at call time from
// `window.__BRANTOVER_IPC__`, so a test can put a fake there before the bundle loads and the
// built bundle runs unchanged against it.
//
// What the page object must offer:
//   invoke(command, args)        -> Promise of the command's JSON reply; rejects with the error
//                                   text. Called with exactly two arguments (no options).
//   transformCallback(fn, once)  -> numeric id under which the shell can call fn; `once` false
//                                   means it may be called many times.
//   unregisterListener(event, eventId) (optional) -> drops a listener from the script-side
//                                   listener table.
// and the event plugin's two commands, reached through that invoke:
//   "plugin:event|listen"   { event, target: { kind: "Any" }, handler: <callback id> } -> event id
//   "plugin:event|unlisten" { event, eventId }
// Each event reaches the handler as an object whose `payload` holds the event's JSON payload.

export interface ShellEvent<T = unknown> {
  event?: string;
  id?: number;
  payload: T;
}

export interface ShellPageObject {
  invoke(command: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  transformCallback(callback: (message: any) => void, once?: boolean): number;
  unregisterListener?(event: string, eventId: unknown): void;
}

export const PAGE_OBJECT_NAME = "__BRANTOVER_IPC__";

export type UnlistenFn = () => Promise<void>;

function pageObject(): ShellPageObject {
  const shell = (globalThis as any)[PAGE_OBJECT_NAME] as ShellPageObject | undefined;
  if (!shell || typeof shell.invoke !== "function") {
    throw new Error("window shell bridge is not available");
  }
  return shell;
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await pageObject().invoke(command, args)) as T;
}

export async function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const shell = pageObject();
  const handlerId = shell.transformCallback(handler, false);
  const eventId = await shell.invoke("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: handlerId,
  });
  return async () => {
    shell.unregisterListener?.(event, eventId);
    await shell.invoke("plugin:event|unlisten", { event, eventId });
  };
}

// A stream source over one shell event, for `fx`: `value` is the last payload (undefined before
// the first event); each `up` starts its own listen, and `down` stops it once it has started.
export function fromShellEvent<T = unknown>(name: string) {
  const stops = new Map<Function, { stop: UnlistenFn | null }>();
  const source = {
    value: undefined as T | undefined,
    up(listener: (payload: T) => void) {
      const entry = { stop: null as UnlistenFn | null };
      stops.set(listener, entry);
      void listen<T>(name, (event) => {
        source.value = event.payload;
        listener(event.payload);
      }).then((stop) => {
        entry.stop = stop;
      });
    },
    down(listener: (payload: T) => void) {
      const entry = stops.get(listener);
      stops.delete(listener);
      if (entry?.stop) void entry.stop();
    },
  };
  return source;
}
