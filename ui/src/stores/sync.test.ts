import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installVueBridge } from "../state";
import { installFakeShell, type FakeShell } from "../bridge/fakeShell";
import { SyncStore } from "./sync";
import { flush } from "./testing";

installVueBridge();

type Registry = Record<string, { name: string; operator: string; ts: number }>;

let shell: FakeShell;
let registry: Registry;
let errors: ReturnType<typeof vi.spyOn>;

function entry(name: string, operator = "UNKNOWN") {
  return { name, operator, ts: 1 };
}

beforeEach(() => {
  vi.useFakeTimers();
  registry = { me: entry("brantover-01") };
  shell = installFakeShell({
    get_node_id: () => "me",
    get_node_registry: () => registry,
    get_sync_state: () => ({ nodes: {}, targets: {} }),
    update_node_info: () => null,
  });
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  shell.uninstall();
});

async function built() {
  const store = SyncStore.create();
  await flush();
  return store;
}

describe("SyncStore start", () => {
  it("asks for the node id, refreshes, listens and then polls every 5 s", async () => {
    const store = await built();
    expect(shell.calls.map((c) => c.command)).toEqual(["get_node_id", "get_node_registry", "get_sync_state"]);
    expect(store.myNodeId).toBe("me");
    expect((globalThis as any).__DEBUG_SYNC_STORE).toBe(store);
    expect(store.nodes).toEqual([{ id: "me", name: "brantover-01", operator: "UNKNOWN", lastSeenTs: 1 }]);
    expect(store.eventLog).toEqual([]); // this node alone: nothing to log
    expect(store.rawState).toEqual({ nodes: {}, targets: {} });
    expect(shell.listenerCount("sync-updated")).toBe(1);
    shell.calls.length = 0;
    await vi.advanceTimersByTimeAsync(5000);
    expect(shell.calls.map((c) => c.command)).toEqual(["get_node_registry", "get_sync_state"]);
  });

  it("refreshes once per sync-updated event without reading its payload", async () => {
    await built();
    shell.calls.length = 0;
    shell.emit("sync-updated", null);
    await flush();
    expect(shell.calls.map((c) => c.command)).toEqual(["get_node_registry", "get_sync_state"]);
  });

  it("logs itself as a join when its id is unknown", async () => {
    shell.handlers.get_node_id = () => {
      throw "no id";
    };
    const store = await built();
    expect(errors).toHaveBeenCalledWith("Failed to get NodeID:", "no id");
    expect(store.myNodeId).toBe("");
    expect(store.eventLog.map((e) => e.name)).toEqual(["brantover-01"]);
  });

  it("with every command failing it keeps its initial values and reports each attempt", async () => {
    for (const name of Object.keys(shell.handlers)) {
      shell.handlers[name] = () => {
        throw "no back end";
      };
    }
    const store = await built();
    expect(store.nodes).toEqual([]);
    const refreshFailures = () => errors.mock.calls.filter((c) => c[0] === "SyncStore refresh failed:").length;
    expect(refreshFailures()).toBe(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(refreshFailures()).toBe(3);
  });
});

describe("SyncStore join and leave log", () => {
  it("logs joins and leaves against the previous refresh", async () => {
    registry = { me: entry("brantover-01"), b: entry("brantover-02", "ALPHA"), c: entry("brantover-03") };
    const store = await built();
    expect(store.eventLog.map((e) => [e.type, e.name, e.operator])).toEqual([
      ["join", "brantover-02", "ALPHA"],
      ["join", "brantover-03", "UNKNOWN"],
    ]);
    expect(store.eventLog[0].time).toMatch(/^\d\d:\d\d:\d\d$/);

    // b changes its operator (not logged), c goes stale, d arrives.
    registry = { me: entry("brantover-01"), b: entry("brantover-02", "BRAVO"), d: entry("brantover-04") };
    await store.refresh();
    expect(store.eventLog.slice(2).map((e) => [e.type, e.name, e.operator])).toEqual([
      ["join", "brantover-04", "UNKNOWN"],
      ["leave", "brantover-03", "UNKNOWN"],
    ]);
    expect(store.nodes.map((n) => n.id)).toEqual(["me", "b", "d"]);
  });

  it("names a leaving node by its id prefix when it had no name", async () => {
    registry = { me: entry("x"), "abcdef0123456789": entry("", "OPS") };
    const store = await built();
    registry = { me: entry("x") };
    await store.refresh();
    expect(store.eventLog.at(-1)).toMatchObject({ type: "leave", name: "abcdef01", operator: "OPS" });
  });

  it("keeps the last 50 entries", async () => {
    registry = { me: entry("me") };
    for (let i = 1; i <= 51; i++) registry[`n${i}`] = entry(`node-${i}`);
    const store = await built();
    expect(store.eventLog).toHaveLength(50);
    expect(store.eventLog[0].name).toBe("node-2");
    expect(store.eventLog[49].name).toBe("node-51");
  });

  it("a log array is replaced only when there is something new", async () => {
    const store = await built();
    const before = store.eventLog;
    await store.refresh();
    expect(store.eventLog).toBe(before);
  });
});

describe("SyncStore failures", () => {
  it.each([
    ["null", null],
    ["an array", [["a", {}]]],
    ["a text", "nodes"],
    ["a number", 3],
  ])("rejects a registry reply that is %s and applies nothing", async (_label, reply) => {
    const store = await built();
    const nodes = store.nodes;
    const lastUpdate = store.lastUpdate;
    shell.handlers.get_node_registry = () => reply;
    await store.refresh();
    expect(errors).toHaveBeenCalledWith("SyncStore refresh failed:", expect.any(Error));
    expect(store.nodes).toBe(nodes);
    expect(store.lastUpdate).toBe(lastUpdate);
  });

  it("keeps the new rows but not the time stamp when the sync state fails", async () => {
    const store = await built();
    const lastUpdate = store.lastUpdate;
    vi.setSystemTime(Date.now() + 1000);
    registry = { me: entry("brantover-01"), b: entry("brantover-02") };
    shell.handlers.get_sync_state = () => {
      throw "state failed";
    };
    const rawState = store.rawState;
    await store.refresh();
    expect(store.nodes.map((n) => n.id)).toEqual(["me", "b"]);
    expect(store.eventLog).toHaveLength(1);
    expect(store.rawState).toBe(rawState);
    expect(store.lastUpdate).toBe(lastUpdate);
    expect(errors).toHaveBeenCalledWith("SyncStore refresh failed:", "state failed");
  });
});

describe("SyncStore operator update", () => {
  it("sends the callsign and refreshes", async () => {
    const store = await built();
    shell.calls.length = 0;
    await store.updateOperator("ALPHA");
    expect(shell.calls).toEqual([
      { command: "update_node_info", args: { operator: "ALPHA" } },
      { command: "get_node_registry", args: {} },
      { command: "get_sync_state", args: {} },
    ]);
  });

  it("passes a refusal to the caller and does not refresh", async () => {
    const store = await built();
    shell.handlers.update_node_info = () => {
      throw "refused";
    };
    shell.calls.length = 0;
    await expect(store.updateOperator("ALPHA")).rejects.toBe("refused");
    expect(shell.calls.map((c) => c.command)).toEqual(["update_node_info"]);
  });
});
