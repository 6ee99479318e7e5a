import { atom, computedPlugin, conventionsPlugin, orbit } from "../state";
import { invoke, listen } from "../bridge/shell";

export interface NodeRow {
  id: string;
  name: string;
  operator: string;
  lastSeenTs: number;
}

export interface NodeLogEntry {
  time: string;
  type: "join" | "leave";
  name: string;
  operator: string;
}

export const REFRESH_INTERVAL_MS = 5000;
const LOG_LIMIT = 50;

function clockText(): string {
  return new Date().toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

class SyncStoreModel {
  nodes = orbit<NodeRow[]>("std", []);
  rawState = orbit<Record<string, unknown>>("std", {});
  eventLog = orbit<NodeLogEntry[]>("std", []);
  myNodeId = "";
  lastUpdate = Date.now();
  pollInterval: ReturnType<typeof setInterval> | null = null;
  knownNodeIds = new Set<string>();

  constructor() {
    void this.init();
  }

  async init(): Promise<void> {
    try {
      this.myNodeId = await invoke<string>("get_node_id");
    } catch (error) {
      console.error("Failed to get NodeID:", error);
    }
    await this.refresh();
    // The timer starts whether or not the listen succeeds: without events the registry still
    // comes in every few seconds.
    const listening = listen("sync-updated", () => {
      void this.refresh();
    });
    this.pollInterval = setInterval(() => {
      void this.refresh();
    }, REFRESH_INTERVAL_MS);
    await listening;
  }

  async refresh(): Promise<void> {
    try {
      const registry = await invoke<unknown>("get_node_registry");
      if (registry === null || typeof registry !== "object" || Array.isArray(registry)) {
        throw new Error("node registry reply is not an object");
      }
      const rows: NodeRow[] = Object.entries(registry as Record<string, any>).map(([id, entry]) => ({
        id,
        name: entry.name,
        operator: entry.operator,
        lastSeenTs: entry.ts,
      }));
      const time = clockText();
      const known = this.knownNodeIds;
      const previous = this.nodes;
      const me = this.myNodeId;
      const joins: NodeLogEntry[] = rows
        .filter((row) => !known.has(row.id) && row.id !== me)
        .map((row) => ({ time, type: "join", name: row.name, operator: row.operator }));
      const present = new Set(rows.map((row) => row.id));
      const leaves: NodeLogEntry[] = [...known]
        .filter((id) => !present.has(id) && id !== me)
        .map((id) => {
          const row = previous.find((r) => r.id === id);
          return {
            time,
            type: "leave",
            name: row && row.name ? row.name : id.slice(0, 8),
            operator: row ? (row.operator ?? "") : "",
          };
        });
      this.knownNodeIds = present;
      if (joins.length > 0 || leaves.length > 0) {
        this.eventLog = [...this.eventLog, ...joins, ...leaves].slice(-LOG_LIMIT);
      }
      this.nodes = rows;
      this.rawState = await invoke<Record<string, unknown>>("get_sync_state");
      this.lastUpdate = Date.now();
    } catch (error) {
      console.error("SyncStore refresh failed:", error);
    }
  }

  async updateOperator(operator: string): Promise<void> {
    await invoke("update_node_info", { operator });
    await this.refresh();
  }

  dispose(): void {
    if (this.pollInterval !== null) clearInterval(this.pollInterval);
    this.pollInterval = null;
  }
}

export type SyncStoreInstance = SyncStoreModel;
export const SyncStore = atom.define(SyncStoreModel, {
  name: "SyncStore",
  plugins: [
    computedPlugin,
    conventionsPlugin,
    {
      name: "debug-handle",
      // For inspection from the webview's console.
      onInit(instance) {
        (globalThis as any).__DEBUG_SYNC_STORE = instance;
      },
    },
  ],
});
