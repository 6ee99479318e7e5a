// Geometry of the compass rose in its SVG frame (y grows downwards): bearing 0 is up and bearings
// grow clockwise, so a bearing b sits at the SVG angle b - 90 degrees.

const DEG = Math.PI / 180

export interface Point {
  x: number
  y: number
}

export function polarPoint(c: number, r: number, bearingDeg: number): Point {
  const a = (bearingDeg - 90) * DEG
  return { x: c + r * Math.cos(a), y: c + r * Math.sin(a) }
}

/**
 * The uncertainty wedge: from the centre to the dial at heading - w, clockwise along the dial to
 * heading + w, and back. A zero uncertainty still shows a hairline wedge of 0.1 degree either side.
 */
export function wedgePath(c: number, r: number, heading: number, deltaHeading: number): string {
  const w = Math.max(0.1, Number.isFinite(deltaHeading) ? deltaHeading : 0)
  const a = polarPoint(c, r, heading - w)
  const b = polarPoint(c, r, heading + w)
  const large = w >= 90 ? 1 : 0
  return `M ${c} ${c} L ${a.x} ${a.y} A ${r} ${r} 0 ${large} 1 ${b.x} ${b.y} Z`
}

/**
 * The heading picked by a click at offsets (dx, dy) from the centre, a whole degree in 1..360
 * (a click just left of north gives 360, straight up 0).
 */
export function headingFromOffset(dx: number, dy: number): number {
  let deg = Math.atan2(dx, -dy) / DEG
  if (deg < 0) deg += 360
  return Math.round(deg)
}

/** The 24 dial ticks, every 15 degrees; every sixth one is longer. */
export function ticks(): Array<{ angle: number; long: boolean }> {
  const out: Array<{ angle: number; long: boolean }> = []
  for (let angle = 15; angle <= 360; angle += 15) out.push({ angle, long: angle % 90 === 0 })
  return out
}
