import { atom, orbit } from "../state";
import { invoke, listen } from "../bridge/shell";

export type TargetStatus = "TRACKING" | "LOST" | "INTERCEPTED";
export type InteractiveMode = "NONE" | "ADD_TARGET" | "UPDATE_COORDS";

export interface UiKalman {
  covMatrix: number[];
  deltaSpeed: number;
  deltaHeading: number;
  deltaPos: number;
  deltaAlt: number;
}

export interface UiTarget {
  id: string;
  name: string;
  type: string;
  status: string;
  priority: string;
  startLat: number;
  startLon: number;
  startAltitude: number;
  startTime: string;
  lat: number;
  lon: number;
  altitude: number;
  heading: number;
  speed: number;
  lastSeenTime: string;
  kalman: UiKalman;
  assignedUavId?: string | null;
  interceptStatus: string;
  forecastOffsetMins: number;
  forecastLockedTime: number | null;
}

// The back end's record, fields in its declaration order.
export interface WireTarget {
  id: string;
  name: string;
  target_type: string;
  status: string;
  lat: number;
  lon: number;
  altitude: number;
  speed: number;
  heading: number;
  last_seen_time: string;
  kalman: {
    cov_matrix: number[];
    delta_speed: number;
    delta_heading: number;
    delta_pos: number;
    delta_alt: number;
  };
  start_lat: number;
  start_lon: number;
  start_altitude: number;
  start_time: string;
  author_id: string;
  assigned_uav_id: string | null;
}

export const DEFAULT_TARGET_TYPE = "АНОМАЛИЯ";
export const CLOCK_INTERVAL_MS = 1000;

const NAME_NUMBER = /ЦЕЛЬ-(\d+)/;

export function randomSuffix(): string {
  return Math.random().toString(36).substr(2, 5);
}

function isNonEmptyText(x: unknown): x is string {
  return typeof x === "string" && x !== "";
}

export function nextTargetCounter(names: unknown[]): number {
  let highest = 0;
  for (const name of names) {
    if (typeof name !== "string") continue;
    const match = NAME_NUMBER.exec(name);
    if (match) highest = Math.max(highest, Number(match[1]));
  }
  return highest + 1;
}

export function fromWire(record: WireTarget, previous: UiTarget | undefined): UiTarget {
  return {
    id: record.id,
    name: record.name,
    type: record.target_type,
    status: record.status,
    priority: previous?.priority ?? "MEDIUM",
    startLat: record.start_lat,
    startLon: record.start_lon,
    startAltitude: record.start_altitude,
    startTime: record.start_time,
    lat: record.lat,
    lon: record.lon,
    altitude: record.altitude,
    heading: record.heading,
    speed: record.speed,
    lastSeenTime: record.last_seen_time,
    kalman: {
      covMatrix: record.kalman.cov_matrix,
      deltaSpeed: record.kalman.delta_speed,
      deltaHeading: record.kalman.delta_heading,
      deltaPos: record.kalman.delta_pos,
      deltaAlt: record.kalman.delta_alt,
    },
    assignedUavId: isNonEmptyText(record.assigned_uav_id) ? record.assigned_uav_id : (previous?.assignedUavId ?? null),
    interceptStatus: previous?.interceptStatus ?? "NOT_ASSIGNED",
    forecastOffsetMins: previous?.forecastOffsetMins ?? 15,
    forecastLockedTime: previous?.forecastLockedTime ?? null,
  };
}

export function toWire(target: UiTarget): WireTarget {
  return {
    id: target.id,
    name: target.name,
    target_type: target.type,
    status: target.status,
    lat: target.lat,
    lon: target.lon,
    altitude: target.altitude,
    speed: target.speed,
    heading: target.heading,
    last_seen_time: target.lastSeenTime,
    kalman: {
      cov_matrix: target.kalman.covMatrix,
      delta_speed: target.kalman.deltaSpeed,
      delta_heading: target.kalman.deltaHeading,
      delta_pos: target.kalman.deltaPos,
      delta_alt: target.kalman.deltaAlt,
    },
    start_lat: target.startLat,
    start_lon: target.startLon,
    start_altitude: target.startAltitude,
    start_time: target.startTime,
    author_id: "operator",
    assigned_uav_id: isNonEmptyText(target.assignedUavId) ? target.assignedUavId : null,
  };
}

class TargetsStoreModel {
  targets = orbit<UiTarget[]>("std", []);
  selectedTargetId: string | null = null;
  forecastTimeOffsetMins = 3;
  now = Date.now();
  clockId: ReturnType<typeof setInterval> | null = null;
  interactiveMode: InteractiveMode = "NONE";
  draftTarget: { lat: number; lon: number } | null = null;
  draftHeading: number | null = null;
  draftDeltaPos = 30;
  draftCreatedAt = 0;
  targetCounter = 1;
  targetTypesList = orbit<string[]>("std", ["КРЫЛО", "КОПТЕР", "АНОМАЛИЯ", "БЭК"]);

  constructor() {
    this.startClock();
    void this.initNetwork();
  }

  get selectedTarget(): UiTarget | null {
    const id = this.selectedTargetId;
    const list = this.targets;
    return list.find((t) => t.id === id) ?? null;
  }

  startClock(): void {
    if (this.clockId !== null) clearInterval(this.clockId);
    this.clockId = setInterval(() => {
      this.now = Date.now();
    }, CLOCK_INTERVAL_MS);
  }

  async initNetwork(): Promise<void> {
    await this.loadFromNetwork();
    await listen("sync-updated", () => {
      void this.loadFromNetwork();
    });
  }

  async loadFromNetwork(): Promise<void> {
    try {
      const reply = await invoke<WireTarget[]>("get_targets");
      const current = new Map(this.targets.map((t) => [t.id, t]));
      const list = reply.map((record) => fromWire(record, current.get(record.id)));
      const counter = nextTargetCounter(list.map((t) => t.name));
      this.targetCounter = counter;
      this.targets = list;
    } catch (error) {
      console.error("❌ Failed to load targets from network:", error);
    }
  }

  async pushToNetwork(target: UiTarget): Promise<void> {
    try {
      await invoke("update_target", { target: toWire(target) });
    } catch (error) {
      console.error("❌ Failed to push target to network:", error);
    }
  }

  // Replaces one target by a changed copy in a new list; null when the id is unknown.
  private change(id: string | null, make: (old: UiTarget) => UiTarget): UiTarget | null {
    const list = this.targets;
    const at = list.findIndex((t) => t.id === id);
    if (at < 0) return null;
    const updated = make(list[at]);
    const next = [...list];
    next[at] = updated;
    this.targets = next;
    return updated;
  }

  selectTarget(id: string | null): void {
    this.selectedTargetId = id;
  }

  async addTarget(
    lat: number,
    lon: number,
    heading?: number | null,
    speed?: number | null,
    altitude?: number | null,
    deltaHeading?: number | null,
    deltaSpeed?: number | null,
    deltaAlt?: number | null,
    deltaPos?: number | null,
    type?: string | null,
  ): Promise<void> {
    const h = heading ?? Math.floor(Math.random() * 360);
    const v = speed ?? 50 + Math.random() * 100;
    const alt = altitude ?? 500;
    const id = "target-" + randomSuffix();
    const name = "ЦЕЛЬ-" + String(this.targetCounter).padStart(2, "0");
    this.targetCounter = this.targetCounter + 1;
    const stamp = new Date().toISOString();
    const rad = (h * Math.PI) / 180;
    const target: UiTarget = {
      id,
      name,
      type: type ?? DEFAULT_TARGET_TYPE,
      status: "TRACKING",
      priority: "MEDIUM",
      startLat: lat,
      startLon: lon,
      startAltitude: alt,
      startTime: stamp,
      lat: lat + 0.01 * Math.cos(rad),
      lon: lon + 0.01 * Math.sin(rad),
      altitude: alt,
      heading: h,
      speed: v,
      lastSeenTime: stamp,
      kalman: {
        covMatrix: [0.001, 0, 0, 0.001],
        deltaSpeed: deltaSpeed ?? 10,
        deltaHeading: deltaHeading ?? 5,
        deltaPos: deltaPos ?? 30,
        deltaAlt: deltaAlt ?? 10,
      },
      interceptStatus: "NOT_ASSIGNED",
      forecastOffsetMins: 15,
      forecastLockedTime: null,
    };
    this.targets = [...this.targets, target];
    await this.pushToNetwork(target);
  }

  async updateTargetDetection(lat: number, lon: number): Promise<void> {
    const id = this.selectedTargetId;
    if (id === null) return;
    const updated = this.change(id, (old) => ({
      ...old,
      lat,
      lon,
      lastSeenTime: new Date().toISOString(),
      kalman: {
        ...old.kalman,
        deltaPos: 10,
        deltaHeading: Math.max(1, old.kalman.deltaHeading - 2),
        deltaSpeed: Math.max(2, old.kalman.deltaSpeed - 3),
      },
    }));
    if (!updated) return;
    this.interactiveMode = "NONE";
    await this.pushToNetwork(updated);
  }

  async setTargetStatus(id: string, status: string): Promise<void> {
    const updated = this.change(id, (old) =>
      status === "TRACKING" ? { ...old, status } : { ...old, status, lastSeenTime: new Date().toISOString() },
    );
    if (updated) await this.pushToNetwork(updated);
  }

  async assignUavToTarget(targetId: string, uavId: string): Promise<void> {
    const updated = this.change(targetId, (old) => ({ ...old, assignedUavId: uavId, interceptStatus: "IN_PROGRESS" }));
    if (updated) await this.pushToNetwork(updated);
  }

  async unassignTarget(id: string): Promise<void> {
    const updated = this.change(id, (old) => {
      const copy: UiTarget = { ...old, interceptStatus: "NOT_ASSIGNED" };
      delete copy.assignedUavId;
      return copy;
    });
    if (updated) await this.pushToNetwork(updated);
  }

  async updateTargetForecast(id: string, minutes: number): Promise<void> {
    const updated = this.change(id, (old) => ({ ...old, forecastOffsetMins: minutes }));
    if (updated) await this.pushToNetwork(updated);
  }

  async toggleTargetForecastLock(id: string): Promise<void> {
    const now = this.now;
    const updated = this.change(id, (old) => ({
      ...old,
      forecastLockedTime:
        old.forecastLockedTime !== null && old.forecastLockedTime !== undefined
          ? null
          : now + Math.floor((old.forecastOffsetMins || 15) * 60000),
    }));
    if (updated) await this.pushToNetwork(updated);
  }

  toggleInteractiveMode(mode: InteractiveMode): void {
    this.interactiveMode = mode;
    if (mode !== "ADD_TARGET") this.draftTarget = null;
  }

  setDraftTarget(lat: number, lon: number): void {
    this.draftTarget = { lat, lon };
    this.draftHeading = null;
    this.draftDeltaPos = 30;
    this.draftCreatedAt = Date.now();
    this.interactiveMode = "NONE";
  }

  setDraftHeading(degrees: number | null): void {
    this.draftHeading = degrees;
  }

  setDraftDeltaPos(metres: number): void {
    this.draftDeltaPos = metres;
  }

  commitDraftTarget(
    heading?: number | null,
    speed?: number | null,
    altitude?: number | null,
    deltaSpeed?: number | null,
    deltaHeading?: number | null,
    deltaAlt?: number | null,
    deltaPos?: number | null,
    type?: string | null,
  ): void {
    const draft = this.draftTarget;
    if (!draft) return;
    const kind = (type || DEFAULT_TARGET_TYPE).toUpperCase();
    if (!this.targetTypesList.includes(kind)) this.targetTypesList = [...this.targetTypesList, kind];
    void this.addTarget(draft.lat, draft.lon, heading, speed, altitude, deltaHeading, deltaSpeed, deltaAlt, deltaPos, kind);
    this.draftTarget = null;
    this.interactiveMode = "NONE";
  }

  cancelDraftTarget(): void {
    this.draftTarget = null;
    this.interactiveMode = "NONE";
  }
}

export type TargetsStoreInstance = TargetsStoreModel;
export const TargetsStore = atom.define(TargetsStoreModel, { name: "TargetsStore" });
