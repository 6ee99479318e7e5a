import { afterEach, describe, expect, it, vi } from "vitest";
import { fx } from "../state";
import { PAGE_OBJECT_NAME, fromShellEvent, invoke, listen } from "./shell";
import { flush } from "../stores/testing";

function pageObject() {
  const callbacks: ((m: any) => void)[] = [];
  const obj = {
    invoke: vi.fn(async (command: string, _args: Record<string, unknown>) => (command === "plugin:event|listen" ? 77 : "reply")),
    transformCallback: vi.fn((cb: (m: any) => void, _once?: boolean) => callbacks.push(cb)),
    unregisterListener: vi.fn(),
    fire: (payload: unknown) => callbacks.forEach((cb) => cb({ event: "e", id: 77, payload })),
  };
  (globalThis as any)[PAGE_OBJECT_NAME] = obj;
  return obj;
}

afterEach(() => {
  delete (globalThis as any)[PAGE_OBJECT_NAME];
});

describe("shell bridge", () => {
  it("invokes with the name and an arguments object, and nothing else", async () => {
    const shell = pageObject();
    expect(await invoke("get_node_id")).toBe("reply");
    await invoke("update_node_info", { operator: "A" });
    expect(shell.invoke.mock.calls).toEqual([
      ["get_node_id", {}],
      ["update_node_info", { operator: "A" }],
    ]);
  });

  it("rejects, never throws, without a shell", async () => {
    const pending = invoke("get_targets");
    await expect(pending).rejects.toThrow();
    await expect(listen("sync-updated", () => {})).rejects.toThrow();
  });

  it("listens through the event plugin and stops through both tables", async () => {
    const shell = pageObject();
    const seen: unknown[] = [];
    const stop = await listen("sync-updated", (e) => seen.push(e.payload));
    expect(shell.transformCallback).toHaveBeenCalledWith(expect.any(Function), false);
    expect(shell.invoke).toHaveBeenCalledWith("plugin:event|listen", {
      event: "sync-updated",
      target: { kind: "Any" },
      handler: 1,
    });
    shell.fire(null);
    shell.fire(2);
    expect(seen).toEqual([null, 2]);
    await stop();
    expect(shell.unregisterListener).toHaveBeenCalledWith("sync-updated", 77);
    expect(shell.invoke).toHaveBeenLastCalledWith("plugin:event|unlisten", { event: "sync-updated", eventId: 77 });
  });

  it("turns an event into a stream whose value is the last payload", async () => {
    const shell = pageObject();
    const source = fromShellEvent<number>("telemetry-update");
    const got: number[] = [];
    const stream = fx<number>(source);
    const unsubscribe = stream.up((v) => got.push(v));
    expect(source.value).toBeUndefined();
    await flush();
    shell.fire(5);
    expect(got).toEqual([5]);
    expect(stream.value).toBe(5);
    unsubscribe();
    await flush();
    expect(shell.invoke).toHaveBeenLastCalledWith("plugin:event|unlisten", { event: "telemetry-update", eventId: 77 });
  });
});
