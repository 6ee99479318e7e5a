// Settings of the map that are fixed when the bundle is built. The tile host can be replaced at
// build time (VITE_TILE_HOST) for a site with its own imagery server.

const DEFAULT_TILE_HOST = 'https://server.arcgisonline.com'

export const TILE_HOST: string = (import.meta.env?.VITE_TILE_HOST as string | undefined) || DEFAULT_TILE_HOST

export const TILE_PATH = '/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}'

export const TILE_MAX_ZOOM = 19

export function tileUrl(host: string = TILE_HOST): string {
  return host.replace(/\/+$/, '') + TILE_PATH
}
