import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installVueBridge } from "../state";
import { installFakeShell, type FakeShell } from "../bridge/fakeShell";
import { TargetsStore, nextTargetCounter, toWire, type UiTarget, type WireTarget } from "./targets";
import { flush } from "./testing";

installVueBridge();

let shell: FakeShell;
let reply: WireTarget[];
let errors: ReturnType<typeof vi.spyOn>;

function wire(id: string, name: string, extra: Partial<WireTarget> = {}): WireTarget {
  return {
    id,
    name,
    target_type: "КОПТЕР",
    status: "TRACKING",
    lat: 50,
    lon: 30,
    altitude: 300,
    speed: 80,
    heading: 45,
    last_seen_time: "2026-01-01T00:00:00.000Z",
    kalman: { cov_matrix: [1, 0, 0, 1], delta_speed: 10, delta_heading: 5, delta_pos: 30, delta_alt: 10 },
    start_lat: 49.9,
    start_lon: 29.9,
    start_altitude: 300,
    start_time: "2026-01-01T00:00:00.000Z",
    author_id: "someone",
    assigned_uav_id: null,
    ...extra,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  reply = [];
  shell = installFakeShell({
    get_targets: () => reply,
    update_target: () => null,
  });
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  shell.uninstall();
});

async function built() {
  const store = TargetsStore.create();
  await flush();
  return store;
}

function sent(): WireTarget[] {
  return shell.calls.filter((c) => c.command === "update_target").map((c) => c.args.target);
}

describe("TargetsStore loading", () => {
  it("loads at build, listens for sync-updated and ticks its clock every second", async () => {
    reply = [wire("t1", "ЦЕЛЬ-01")];
    const store = await built();
    expect(store.targets.map((t) => t.id)).toEqual(["t1"]);
    expect(shell.listenerCount("sync-updated")).toBe(1);
    reply = [wire("t1", "ЦЕЛЬ-01"), wire("t2", "ЦЕЛЬ-02")];
    shell.emit("sync-updated", null);
    await flush();
    expect(store.targets.map((t) => t.id)).toEqual(["t1", "t2"]);
    const before = store.now;
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.now).toBe(before + 1000);
  });

  it("maps the back end's record to the page's and back in the wire field order", async () => {
    reply = [wire("t1", "A", { assigned_uav_id: "uav-1" })];
    const store = await built();
    const t = store.targets[0];
    expect(t).toMatchObject({
      type: "КОПТЕР",
      startLat: 49.9,
      lastSeenTime: "2026-01-01T00:00:00.000Z",
      kalman: { covMatrix: [1, 0, 0, 1], deltaSpeed: 10, deltaHeading: 5, deltaPos: 30, deltaAlt: 10 },
      assignedUavId: "uav-1",
      priority: "MEDIUM",
      interceptStatus: "NOT_ASSIGNED",
      forecastOffsetMins: 15,
      forecastLockedTime: null,
    });
    expect(t).not.toHaveProperty("authorId");
    const back = toWire(t);
    expect(Object.keys(back)).toEqual([
      "id", "name", "target_type", "status", "lat", "lon", "altitude", "speed", "heading",
      "last_seen_time", "kalman", "start_lat", "start_lon", "start_altitude", "start_time",
      "author_id", "assigned_uav_id",
    ]);
    expect(Object.keys(back.kalman)).toEqual(["cov_matrix", "delta_speed", "delta_heading", "delta_pos", "delta_alt"]);
    expect(back).toEqual({ ...reply[0], author_id: "operator" });
  });

  it.each([
    ["no assignment", undefined, null],
    ["an empty assignment", "", null],
    ["an assignment", "uav-7", "uav-7"],
  ])("sends %s as assigned_uav_id", (_label, assigned, expected) => {
    const t = { ...({} as UiTarget), kalman: {} as UiTarget["kalman"], assignedUavId: assigned };
    expect(toWire(t).assigned_uav_id).toBe(expected);
  });

  it("carries the page-only fields over by id and keeps a local assignment", async () => {
    reply = [wire("t1", "A"), wire("t2", "B")];
    const store = await built();
    await store.toggleTargetForecastLock("t1");
    await store.updateTargetForecast("t1", 0);
    await store.assignUavToTarget("t2", "uav-9");
    const locked = store.targets[0].forecastLockedTime;
    expect(locked).not.toBeNull();

    // Another node removed the assignment and a third target appeared.
    reply = [wire("t2", "B"), wire("t1", "A"), wire("t3", "C")];
    await store.loadFromNetwork();
    const [t2, t1, t3] = store.targets;
    expect(t1).toMatchObject({ forecastLockedTime: locked, forecastOffsetMins: 0, interceptStatus: "NOT_ASSIGNED" });
    expect(t2).toMatchObject({ assignedUavId: "uav-9", interceptStatus: "IN_PROGRESS" });
    expect(t3).toMatchObject({ forecastOffsetMins: 15, forecastLockedTime: null, assignedUavId: null });
  });

  it("a reply's own assignment wins over the local one", async () => {
    reply = [wire("t1", "A")];
    const store = await built();
    await store.assignUavToTarget("t1", "local");
    reply = [wire("t1", "A", { assigned_uav_id: "remote" })];
    await store.loadFromNetwork();
    expect(store.targets[0].assignedUavId).toBe("remote");
  });

  it("a failed or malformed load changes nothing", async () => {
    reply = [wire("t1", "ЦЕЛЬ-04")];
    const store = await built();
    const targets = store.targets;
    for (const bad of [() => { throw "down"; }, () => null, () => ({ t1: {} })]) {
      shell.handlers.get_targets = bad;
      await store.loadFromNetwork();
    }
    expect(store.targets).toBe(targets);
    expect(store.targetCounter).toBe(5);
    expect(errors.mock.calls.filter((c) => c[0] === "❌ Failed to load targets from network:")).toHaveLength(3);
  });
});

describe("target counter", () => {
  it.each([
    [[], 1],
    [["ЦЕЛЬ-07", "ЦЕЛЬ-03"], 8],
    [["ЦЕЛЬ-99"], 100],
    [["ЦЕЛЬ-12 ночной", "x ЦЕЛЬ-5a"], 13],
    [["ЦЕЛЬ-", "ЦЕЛЬ-x9", "TARGET-50", "цель-60"], 1],
    [["ЦЕЛЬ-2 и ЦЕЛЬ-40"], 3], // the first place in a name counts
  ])("names %j give the next counter %i", (names, expected) => {
    expect(nextTargetCounter(names)).toBe(expected);
  });

  it("numbers new targets from the loaded names, padded to two digits", async () => {
    const store = await built();
    await store.addTarget(50, 30);
    expect(store.targets[0].name).toBe("ЦЕЛЬ-01");
    reply = [wire("x", "ЦЕЛЬ-07")];
    await store.loadFromNetwork();
    await store.addTarget(50, 30);
    expect(store.targets.at(-1)!.name).toBe("ЦЕЛЬ-08");
    reply = [wire("x", "ЦЕЛЬ-99")];
    await store.loadFromNetwork();
    await store.addTarget(50, 30);
    expect(store.targets.at(-1)!.name).toBe("ЦЕЛЬ-100");
  });
});

describe("adding targets", () => {
  it("fills left-out arguments with defaults, null included, and keeps zeros", async () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const store = await built();
    await store.addTarget(50, 30, null, undefined, null, null, undefined, null, undefined, null);
    await store.addTarget(50, 30, 0, 0, 0, 0, 0, 0, 0, "КРЫЛО");
    const [d, z] = store.targets;
    expect(d).toMatchObject({
      heading: 180,
      speed: 100,
      altitude: 500,
      type: "АНОМАЛИЯ",
      status: "TRACKING",
      priority: "MEDIUM",
      interceptStatus: "NOT_ASSIGNED",
      forecastOffsetMins: 15,
      forecastLockedTime: null,
      kalman: { covMatrix: [0.001, 0, 0, 0.001], deltaHeading: 5, deltaSpeed: 10, deltaAlt: 10, deltaPos: 30 },
    });
    expect(d.id).toMatch(/^target-[0-9a-z]{1,5}$/);
    expect(d.assignedUavId).toBeUndefined();
    expect(d.startTime).toBe(d.lastSeenTime);
    expect(z).toMatchObject({
      heading: 0,
      speed: 0,
      altitude: 0,
      type: "КРЫЛО",
      kalman: { deltaHeading: 0, deltaSpeed: 0, deltaAlt: 0, deltaPos: 0 },
    });
    expect(sent().map((t) => t.id)).toEqual([d.id, z.id]);
    expect(sent()[0].assigned_uav_id).toBeNull();
  });

  it("places the current position 0.01 degree along the heading from the clicked point", async () => {
    const store = await built();
    await store.addTarget(50, 30, 90);
    await store.addTarget(50, 30, 0);
    const [east, north] = store.targets;
    expect(east.startLat).toBe(50);
    expect(east.lat).toBeCloseTo(50, 12);
    expect(east.lon).toBeCloseTo(30.01, 12);
    expect(north.lat).toBeCloseTo(50.01, 12);
    expect(north.lon).toBeCloseTo(30, 12);
  });

  it("commits a draft with its own argument order and an upper-case type", async () => {
    const store = await built();
    store.toggleInteractiveMode("ADD_TARGET");
    store.setDraftTarget(51, 31);
    expect(store.interactiveMode).toBe("NONE");
    // heading, speed, altitude, deltaSpeed, deltaHeading, deltaAlt, deltaPos, type
    store.commitDraftTarget(10, 120, 800, 7, 3, 4, 25, "дрон");
    await flush();
    const t = store.targets[0];
    expect(t).toMatchObject({ startLat: 51, startLon: 31, heading: 10, speed: 120, altitude: 800, type: "ДРОН" });
    expect(t.kalman).toMatchObject({ deltaSpeed: 7, deltaHeading: 3, deltaAlt: 4, deltaPos: 25 });
    expect(store.targetTypesList).toEqual(["КРЫЛО", "КОПТЕР", "АНОМАЛИЯ", "БЭК", "ДРОН"]);
    expect(store.draftTarget).toBeNull();

    const types = store.targetTypesList;
    store.setDraftTarget(52, 32);
    store.commitDraftTarget(0, 1, 2, 3, 4, 5, 6, "");
    await flush();
    expect(store.targets[1].type).toBe("АНОМАЛИЯ");
    expect(store.targetTypesList).toBe(types);
  });

  it("does nothing on commit without a draft; leaving ADD_TARGET drops the draft", async () => {
    const store = await built();
    store.commitDraftTarget(1, 2, 3, 4, 5, 6, 7, "X");
    expect(store.targets).toEqual([]);
    store.setDraftTarget(1, 2);
    store.toggleInteractiveMode("ADD_TARGET");
    expect(store.draftTarget).toEqual({ lat: 1, lon: 2 });
    store.toggleInteractiveMode("UPDATE_COORDS");
    expect(store.draftTarget).toBeNull();
  });
});

describe("changing targets", () => {
  async function withTwo() {
    reply = [wire("t1", "A"), wire("t2", "B", { kalman: { cov_matrix: [], delta_speed: 4, delta_heading: 2, delta_pos: 80, delta_alt: 1 } })];
    const store = await built();
    shell.calls.length = 0;
    return store;
  }

  it("records a new fix of the selected target and lowers its uncertainty", async () => {
    const store = await withTwo();
    await store.updateTargetDetection(1, 1);
    expect(sent()).toEqual([]); // nothing selected
    store.selectTarget("t2");
    store.toggleInteractiveMode("UPDATE_COORDS");
    const before = store.targets;
    await store.updateTargetDetection(52, 33);
    const t2 = store.targets[1];
    expect(t2).toMatchObject({ lat: 52, lon: 33, status: "TRACKING" });
    expect(t2.kalman).toMatchObject({ deltaPos: 10, deltaHeading: 1, deltaSpeed: 2, deltaAlt: 1 });
    expect(t2.lastSeenTime).not.toBe("2026-01-01T00:00:00.000Z");
    expect(store.interactiveMode).toBe("NONE");
    expect(store.targets).not.toBe(before);
    expect(store.targets[0]).toBe(before[0]); // only the changed record is new
    expect(before[1].lat).toBe(50);
    expect(store.selectedTarget).toBe(t2);
    expect(sent()).toHaveLength(1);
  });

  it("updates lastSeenTime for LOST and INTERCEPTED but not for TRACKING", async () => {
    const store = await withTwo();
    await store.setTargetStatus("t1", "TRACKING");
    expect(store.targets[0].lastSeenTime).toBe("2026-01-01T00:00:00.000Z");
    await store.setTargetStatus("t1", "LOST");
    expect(store.targets[0].status).toBe("LOST");
    expect(store.targets[0].lastSeenTime).not.toBe("2026-01-01T00:00:00.000Z");
    expect(sent().map((t) => t.status)).toEqual(["TRACKING", "LOST"]);
  });

  it("assigns and unassigns a UAV", async () => {
    const store = await withTwo();
    await store.assignUavToTarget("t1", "uav-1");
    expect(store.targets[0]).toMatchObject({ assignedUavId: "uav-1", interceptStatus: "IN_PROGRESS" });
    await store.unassignTarget("t1");
    expect(store.targets[0].interceptStatus).toBe("NOT_ASSIGNED");
    expect(store.targets[0]).not.toHaveProperty("assignedUavId");
    expect(sent().map((t) => t.assigned_uav_id)).toEqual(["uav-1", null]);
  });

  it("locks the forecast at the store clock plus the offset, and unlocks", async () => {
    const store = await withTwo();
    await store.updateTargetForecast("t1", 2.5);
    await store.toggleTargetForecastLock("t1");
    expect(store.targets[0].forecastLockedTime).toBe(store.now + 150000);
    await store.toggleTargetForecastLock("t1");
    expect(store.targets[0].forecastLockedTime).toBeNull();
    await store.updateTargetForecast("t1", 0);
    await store.toggleTargetForecastLock("t1");
    expect(store.targets[0].forecastLockedTime).toBe(store.now + 15 * 60000);
    expect(sent()).toHaveLength(5); // every change is sent, even when no sent field changed
  });

  it("ignores unknown ids and keeps a local change when its send fails", async () => {
    const store = await withTwo();
    await store.setTargetStatus("nope", "LOST");
    await store.assignUavToTarget("nope", "u");
    await store.unassignTarget("nope");
    await store.updateTargetForecast("nope", 3);
    await store.toggleTargetForecastLock("nope");
    expect(shell.calls).toEqual([]);
    shell.handlers.update_target = () => {
      throw "offline";
    };
    await store.setTargetStatus("t1", "INTERCEPTED");
    expect(store.targets[0].status).toBe("INTERCEPTED");
    expect(errors).toHaveBeenCalledWith("❌ Failed to push target to network:", "offline");
  });
});
