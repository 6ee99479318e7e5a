// What the target panel sends for an intercept solution and how it shows the reply.

export interface InterceptReply {
  reachable: boolean
  intercept_pos?: { lat: number; lon: number }
  eta_mins: number
  distance_km: number
}

/**
 * The UAV speed used for the solution: a typed non-zero number, else the UAV's reported speed,
 * else 0. A typed 0 therefore means "use the reported speed".
 */
export function interceptSpeed(entry: unknown, uav: { speed: number } | null | undefined): number {
  if (typeof entry === 'number' && Number.isFinite(entry) && entry !== 0) return entry
  if (uav && typeof uav.speed === 'number' && Number.isFinite(uav.speed)) return uav.speed
  return 0
}

export interface InterceptArgs {
  uavLat: number
  uavLon: number
  uavSpeed: number
  targetLat: number
  targetLon: number
  targetSpeed: number
  targetHeading: number
}

/** The arguments of `calc_intercept`, or null when nothing is to be sent. */
export function interceptArgs(
  target: { lat: number; lon: number; speed: number; heading: number } | null | undefined,
  uav: { lat: number; lon: number } | null | undefined,
  speed: number,
): InterceptArgs | null {
  if (!target || !uav || !(speed > 0)) return null
  return {
    uavLat: uav.lat,
    uavLon: uav.lon,
    uavSpeed: speed,
    targetLat: target.lat,
    targetLon: target.lon,
    targetSpeed: target.speed,
    targetHeading: target.heading,
  }
}

/** The result line's parts, or null for "НЕ ДОСТИГАЕТ". */
export function interceptTexts(r: InterceptReply | null | undefined): { eta: string; dist: string } | null {
  if (!r || r.reachable !== true) return null
  return { eta: `~${Math.round(r.eta_mins)} мин`, dist: `${Number(r.distance_km).toFixed(1)} км` }
}
