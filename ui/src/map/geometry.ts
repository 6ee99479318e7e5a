// Map geometry of the tactical screen. Everything here runs on a flat earth (111 km per degree of
// latitude, 111 x cos(start latitude) km per degree of longitude): the distances a small UAV team
// works at make the error negligible, and the back end's intercept search uses the same scale.
// Nothing computed here is sent to the back end.

export interface LatLon {
  lat: number
  lon: number
}

const KM_PER_DEGREE = 111
const DEG = Math.PI / 180
const MS_PER_HOUR = 3_600_000

export const DEFAULT_FORECAST_MINS = 15

/** The point reached from (lat, lon) after `distanceKm` along `bearingDeg` (0 = north, clockwise). */
export function offsetPosition(lat: number, lon: number, distanceKm: number, bearingDeg: number): LatLon {
  const b = bearingDeg * DEG
  const dLat = (distanceKm * Math.cos(b)) / KM_PER_DEGREE
  const lonScale = KM_PER_DEGREE * Math.cos(lat * DEG)
  // At a pole the longitude scale vanishes; moving east or west there means nothing, so stay put
  // rather than produce an infinite longitude.
  const dLon = Math.abs(lonScale) < 1e-9 ? 0 : (distanceKm * Math.sin(b)) / lonScale
  return { lat: lat + dLat, lon: lon + dLon }
}

/** Milliseconds since the epoch of an ISO-8601 text, or null when it does not read as a time. */
export function timeOf(iso: unknown): number | null {
  if (typeof iso !== 'string' || iso === '') return null
  const t = Date.parse(iso)
  return Number.isFinite(t) ? t : null
}

/** A position that can be put on the map at all. */
export function isDrawablePosition(lat: unknown, lon: unknown): boolean {
  return (
    typeof lat === 'number' &&
    typeof lon === 'number' &&
    Number.isFinite(lat) &&
    Number.isFinite(lon) &&
    Math.abs(lat) <= 90 &&
    Math.abs(lon) <= 180
  )
}

function finiteOr(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback
}

/** The part of a target record the geometry reads. */
export interface TargetMotion {
  status: string
  lat: number
  lon: number
  speed: number
  heading: number
  lastSeenTime: string
  startLat?: number
  startLon?: number
  kalman?: { deltaSpeed?: number; deltaHeading?: number; deltaPos?: number; deltaAlt?: number }
  forecastOffsetMins?: number | null
  forecastLockedTime?: number | null
}

/**
 * Dead-reckoned position of a target at `now`. Only tracked targets move; a fix time that does not
 * read as a time, or a fix in the future (a peer's clock ahead of ours), leaves the target where it
 * was reported.
 */
export function currentPosition(t: TargetMotion, now: number): LatLon {
  if (t.status !== 'TRACKING') return { lat: t.lat, lon: t.lon }
  const seen = timeOf(t.lastSeenTime)
  if (seen === null) return { lat: t.lat, lon: t.lon }
  const hours = Math.max(0, now - seen) / MS_PER_HOUR
  const p = offsetPosition(t.lat, t.lon, finiteOr(t.speed, 0) * hours, finiteOr(t.heading, 0))
  return isDrawablePosition(p.lat, p.lon) ? p : { lat: t.lat, lon: t.lon }
}

/**
 * The four corners of the area a target can have reached after `hours`: nearest and farthest
 * reach by the speed uncertainty, either side of the heading by the heading uncertainty.
 */
export function uncertaintyQuad(t: TargetMotion, hours: number): LatLon[] {
  const speed = finiteOr(t.speed, 0)
  const dSpeed = finiteOr(t.kalman?.deltaSpeed, 0)
  const heading = finiteOr(t.heading, 0)
  const dHeading = finiteOr(t.kalman?.deltaHeading, 0)
  const near = Math.max(0, speed - dSpeed) * hours
  const far = (speed + dSpeed) * hours
  const left = heading - dHeading
  const right = heading + dHeading
  return [
    offsetPosition(t.lat, t.lon, near, left),
    offsetPosition(t.lat, t.lon, far, left),
    offsetPosition(t.lat, t.lon, far, right),
    offsetPosition(t.lat, t.lon, near, right),
  ]
}

/** Hours since the last fix when the quadrilateral is to be drawn (strictly after the fix), else null. */
export function uncertaintyHours(t: TargetMotion, now: number): number | null {
  if (t.status !== 'TRACKING') return null
  const seen = timeOf(t.lastSeenTime)
  if (seen === null) return null
  const ms = now - seen
  return ms > 0 ? ms / MS_PER_HOUR : null
}

export function forecastOffsetOf(t: { forecastOffsetMins?: number | null }): number {
  const m = t.forecastOffsetMins
  return typeof m === 'number' && Number.isFinite(m) && m !== 0 ? m : DEFAULT_FORECAST_MINS
}

export function isLocked(t: { forecastLockedTime?: number | null }): boolean {
  return typeof t.forecastLockedTime === 'number' && Number.isFinite(t.forecastLockedTime)
}

export interface Forecast {
  locked: boolean
  /** forecast instant, ms since the epoch */
  time: number
  point: LatLon
  zone: LatLon[]
  /** for a locked forecast: earliest and latest arrival at the point, ms since the epoch */
  window: { earliest: number; latest: number } | null
}

/**
 * The forecast of a tracked target, or null when none is drawn: the target is not tracked, its
 * fix time does not read, or the forecast instant is not after the fix.
 */
export function forecastOf(t: TargetMotion, now: number): Forecast | null {
  if (t.status !== 'TRACKING') return null
  const seen = timeOf(t.lastSeenTime)
  if (seen === null) return null
  const locked = isLocked(t)
  const time = locked ? (t.forecastLockedTime as number) : now + forecastOffsetOf(t) * 60_000
  const hours = (time - seen) / MS_PER_HOUR
  if (!(hours > 0)) return null
  const speed = finiteOr(t.speed, 0)
  const point = offsetPosition(t.lat, t.lon, speed * hours, finiteOr(t.heading, 0))
  const zone = uncertaintyQuad(t, hours)
  let window: Forecast['window'] = null
  if (locked) {
    const dSpeed = finiteOr(t.kalman?.deltaSpeed, 0)
    const distance = speed * hours
    const fastest = speed + dSpeed
    const earliest = fastest === 0 ? seen : seen + (distance / fastest) * MS_PER_HOUR
    const latest = seen + (distance / Math.max(1, speed - dSpeed)) * MS_PER_HOUR
    window = { earliest, latest }
  }
  return { locked, time, point, zone, window }
}

/** Tracked and lost targets show their track from the first detection. */
export function hasTrack(t: { status: string }): boolean {
  return t.status === 'TRACKING' || t.status === 'LOST'
}

export interface UavPosition {
  id: string
  name: string
  lat: number
  lon: number
}

export interface AssignmentLine {
  from: LatLon
  to: LatLon
  mid: LatLon
  label: string
}

/**
 * Lines from each UAV to the tracked targets assigned to it. The line ends at the target's reported
 * position, not its dead-reckoned one. A UAV at exactly (0, 0) has no fix yet and gets no line.
 */
export function assignmentLines(
  targets: ReadonlyArray<{ status: string; name: string; lat: number; lon: number; assignedUavId?: string | null }>,
  uavs: ReadonlyArray<UavPosition>,
): AssignmentLine[] {
  const lines: AssignmentLine[] = []
  for (const t of targets) {
    if (t.status !== 'TRACKING' || !t.assignedUavId) continue
    const uav = uavs.find((u) => u.id === t.assignedUavId)
    if (!uav || (uav.lat === 0 && uav.lon === 0)) continue
    if (!isDrawablePosition(uav.lat, uav.lon) || !isDrawablePosition(t.lat, t.lon)) continue
    lines.push({
      from: { lat: uav.lat, lon: uav.lon },
      to: { lat: t.lat, lon: t.lon },
      mid: { lat: (uav.lat + t.lat) / 2, lon: (uav.lon + t.lon) / 2 },
      label: `${uav.name} → ${t.name}`,
    })
  }
  return lines
}
