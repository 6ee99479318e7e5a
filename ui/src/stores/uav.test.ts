import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { computed } from "vue";
import { installVueBridge } from "../state";
import { installFakeShell, type FakeShell } from "../bridge/fakeShell";
import { UavStore, startUavService, type Telemetry } from "./uav";
import { flush } from "./testing";

installVueBridge();

function tele(hw: string, extra: Partial<Telemetry> = {}): Telemetry {
  return { hw_id: hw, display_id: "B-" + hw, ip: "10.0.0.1", lat: 50, lon: 30, alt: 100, speed: 60, heading: 90, ts: 0, ...extra };
}

describe("UavStore", () => {
  it("keeps one row per hardware id, replaced in place by each record", () => {
    const s = UavStore.create();
    s.updateFromTelemetry(tele("a"));
    s.updateFromTelemetry(tele("b", { lat: 0 }));
    const first = s.uavs;
    s.updateFromTelemetry(tele("a", { display_id: "renamed", ts: 1700000000000 }));
    expect(s.uavs).not.toBe(first);
    expect(s.uavs.map((u) => [u.id, u.name, u.status])).toEqual([
      ["a", "renamed", "IN_AIR"],
      ["b", "B-b", "ON_BASE"],
    ]);
    expect(s.uavs[0]).toEqual({
      id: "a",
      name: "renamed",
      type: "FIXED_WING",
      status: "IN_AIR",
      lat: 50,
      lon: 30,
      alt: 100,
      speed: 60,
      heading: 90,
      battery: 100,
      signalStrength: 0,
      lastSeen: "2023-11-14T22:13:20.000Z",
    });
  });

  it("counts and selection follow the rows", () => {
    const s = UavStore.create();
    const label = computed(() => `${s.totalCount}=${s.inAirCount}+${s.onBaseCount}`);
    expect(label.value).toBe("0=0+0");
    s.updateFromTelemetry(tele("a", { lat: 0, alt: 900, speed: 200 }));
    s.updateFromTelemetry(tele("b"));
    expect(label.value).toBe("2=1+1");
    s.updateFromTelemetry(tele("a"));
    expect(label.value).toBe("2=2+0");
    expect(s.selectedUav).toBeNull();
    s.selectUav("b");
    expect(s.selectedUav!.id).toBe("b");
  });

  it("ignores a missing record and refuses an unrepresentable time stamp", () => {
    const s = UavStore.create();
    s.updateFromTelemetry(null);
    s.updateFromTelemetry(undefined);
    expect(() => s.updateFromTelemetry(tele("a", { ts: 9e15 }))).toThrow(RangeError);
    expect(s.uavs).toEqual([]);
  });

  it("adds a test UAV on base", () => {
    const s = UavStore.create();
    s.addTestUav();
    expect(s.uavs[0]).toMatchObject({ status: "ON_BASE", battery: 100, lat: 0 });
    expect(s.uavs[0].id).toMatch(/^test-/);
    expect(s.uavs[0].name).toBe("Test " + s.uavs[0].id);
  });
});

describe("UAV telemetry service", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
    vi.spyOn(console, "log").mockImplementation(() => {});
  });
  afterEach(() => shell.uninstall());

  it("passes every telemetry event to the store until destroyed, invoking no command", async () => {
    const service = startUavService();
    expect(console.log).toHaveBeenCalledWith(expect.stringMatching(/^--- UAV Service Started \(.+ Bridge\) ---$/));
    await flush();
    expect(shell.listenerCount("telemetry-update")).toBe(1);
    shell.emit("telemetry-update", tele("a"));
    shell.emit("telemetry-update", null);
    expect(UavStore.get().uavs.map((u) => u.id)).toEqual(["a"]);
    service.destroy();
    await flush();
    expect(console.log).toHaveBeenCalledWith("--- UAV Service Stopping ---");
    expect(shell.listenerCount("telemetry-update")).toBe(0);
    expect(shell.unregistered.map((u) => u.event)).toEqual(["telemetry-update"]);
    expect(shell.calls).toEqual([]);
  });
});
