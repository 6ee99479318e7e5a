// A stand-in for the window shell's page object, for tests: commands are answered by handlers,
// events are raised by the test. It sits where the real shell puts its object, so the code
// under test cannot tell the difference.

import { PAGE_OBJECT_NAME } from "./shell";

export type CommandHandler = (args: Record<string, any>) => unknown;

export interface FakeShell {
  calls: { command: string; args: Record<string, any> }[];
  // Listeners removed from the script-side table, as the real shell's page object would.
  unregistered: { event: string; eventId: number }[];
  handlers: Record<string, CommandHandler>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

export function installFakeShell(handlers: Record<string, CommandHandler> = {}): FakeShell {
  const callbacks = new Map<number, (message: any) => void>();
  const listeners: { event: string; eventId: number; handler: number }[] = [];
  const unregistered: { event: string; eventId: number }[] = [];
  let nextId = 1;
  const shell: FakeShell = {
    calls: [],
    unregistered,
    handlers,
    emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) {
        callbacks.get(l.handler)?.({ event, id: l.eventId, payload });
      }
    },
    listenerCount(event) {
      return listeners.filter((x) => x.event === event).length;
    },
    uninstall() {
      delete (globalThis as any)[PAGE_OBJECT_NAME];
    },
  };
  (globalThis as any)[PAGE_OBJECT_NAME] = {
    unregisterListener(event: string, eventId: number) {
      unregistered.push({ event, eventId });
    },
    transformCallback(callback: (message: any) => void) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    async invoke(command: string, args: Record<string, any>) {
      if (command === "plugin:event|listen") {
        const eventId = nextId++;
        listeners.push({ event: args.event, eventId, handler: args.handler });
        return eventId;
      }
      if (command === "plugin:event|unlisten") {
        const at = listeners.findIndex((l) => l.event === args.event && l.eventId === args.eventId);
        if (at >= 0) listeners.splice(at, 1);
        return null;
      }
      shell.calls.push({ command, args });
      const handler = shell.handlers[command];
      if (!handler) throw `unknown command ${command}`;
      return handler(args);
    },
  };
  return shell;
}
