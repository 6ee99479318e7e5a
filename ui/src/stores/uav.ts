import { atom, fx, orbit, STATE_LAYER_NAME } from "../state";
import { fromShellEvent } from "../bridge/shell";
import { randomSuffix } from "./targets";

export interface Telemetry {
  hw_id: string;
  display_id: string;
  ip: string;
  lat: number;
  lon: number;
  alt: number;
  speed: number;
  heading: number;
  ts: number;
}

export interface UavRow {
  id: string;
  name: string;
  type: string;
  status: "IN_AIR" | "ON_BASE";
  lat: number;
  lon: number;
  alt: number;
  speed: number;
  heading: number;
  battery: number;
  signalStrength: number;
  lastSeen: string;
}

export function uavRowFrom(t: Telemetry): UavRow {
  return {
    id: t.hw_id,
    name: t.display_id,
    type: "FIXED_WING",
    status: t.lat !== 0 ? "IN_AIR" : "ON_BASE",
    lat: t.lat,
    lon: t.lon,
    alt: t.alt,
    speed: t.speed,
    heading: t.heading,
    battery: 100,
    signalStrength: 0,
    // Throws for a time stamp the page cannot represent; the record is then not applied.
    lastSeen: new Date(t.ts).toISOString(),
  };
}

class UavStoreModel {
  uavs = orbit<UavRow[]>("std", []);
  selectedUavId: string | null = null;

  get totalCount(): number {
    return this.uavs.length;
  }

  get inAirCount(): number {
    return this.uavs.filter((u) => u.status === "IN_AIR").length;
  }

  get onBaseCount(): number {
    return this.uavs.filter((u) => u.status === "ON_BASE").length;
  }

  get selectedUav(): UavRow | null {
    const id = this.selectedUavId;
    const list = this.uavs;
    return list.find((u) => u.id === id) ?? null;
  }

  updateFromTelemetry(record: Telemetry | null | undefined): void {
    if (record === null || record === undefined) return;
    const row = uavRowFrom(record);
    const list = this.uavs;
    const at = list.findIndex((u) => u.id === row.id);
    if (at >= 0) {
      const next = [...list];
      next[at] = row;
      this.uavs = next;
    } else {
      this.uavs = [...list, row];
    }
  }

  selectUav(id: string | null): void {
    this.selectedUavId = id;
  }

  addTestUav(): void {
    const id = "test-" + randomSuffix();
    const row: UavRow = {
      id,
      name: "Test " + id,
      type: "FIXED_WING",
      status: "ON_BASE",
      lat: 0,
      lon: 0,
      alt: 0,
      speed: 0,
      heading: 0,
      battery: 100,
      signalStrength: 0,
      lastSeen: new Date().toISOString(),
    };
    this.uavs = [...this.uavs, row];
  }
}

export type UavStoreInstance = UavStoreModel;
export const UavStore = atom.define(UavStoreModel, { name: "UavStore" });

// Feeds every telemetry event of the back end into the UAV store, for the life of the page.
export function startUavService(): { destroy: () => void } {
  const store = UavStore.get();
  const unsubscribe = fx<Telemetry>(fromShellEvent<Telemetry>("telemetry-update")).up((payload) => {
    if (payload !== null && payload !== undefined) store.updateFromTelemetry(payload);
  });
  console.log(`--- UAV Service Started (${STATE_LAYER_NAME} Bridge) ---`);
  return {
    destroy() {
      console.log("--- UAV Service Stopping ---");
      unsubscribe();
    },
  };
}
