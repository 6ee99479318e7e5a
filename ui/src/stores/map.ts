import { atom } from "../state";

export interface MapPoint {
  lat: number;
  lng: number;
}

// Where the map opens on a fresh page.
export const DEFAULT_MAP_CENTER: MapPoint = { lat: 50.4501, lng: 30.5234 };
export const DEFAULT_MAP_ZOOM = 13;

class MapStore {
  center: MapPoint = { ...DEFAULT_MAP_CENTER };
  zoom = DEFAULT_MAP_ZOOM;

  setCenter(lat: number, lng: number): void {
    this.center = { lat, lng };
  }
}

export type MapStoreInstance = MapStore;
const MapStoreFactory = atom.define(MapStore);
export { MapStoreFactory as MapStore };
