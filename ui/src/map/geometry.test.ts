import { describe, expect, it } from 'vitest'
import {
  assignmentLines,
  currentPosition,
  forecastOf,
  offsetPosition,
  timeOf,
  uncertaintyHours,
  uncertaintyQuad,
  type TargetMotion,
} from './geometry'

const FIX = Date.parse('2026-12-21T10:00:00.000Z')
const HOUR = 3_600_000

function target(over: Partial<TargetMotion> = {}): TargetMotion {
  return {
    status: 'TRACKING',
    lat: 50,
    lon: 30,
    speed: 111,
    heading: 0,
    lastSeenTime: new Date(FIX).toISOString(),
    startLat: 49.9,
    startLon: 30,
    kalman: { deltaSpeed: 10, deltaHeading: 5, deltaPos: 30, deltaAlt: 10 },
    forecastOffsetMins: 15,
    forecastLockedTime: null,
    ...over,
  }
}

describe('offsetPosition', () => {
  it.each([
    // [lat, lon, km, bearing, dLat, dLon]
    [0, 0, 111, 0, 1, 0],
    [0, 0, 111, 90, 0, 1],
    [0, 0, 111, 180, -1, 0],
    [60, 10, 111, 90, 0, 2], // cos 60 = 0.5: a degree of longitude is half as long
    [45, 10, 0, 123, 0, 0],
  ])('from (%f, %f) %f km at %f degrees', (lat, lon, km, bearing, dLat, dLon) => {
    const p = offsetPosition(lat, lon, km, bearing)
    expect(p.lat - lat).toBeCloseTo(dLat, 9)
    expect(p.lon - lon).toBeCloseTo(dLon, 9)
  })

  it('stays finite at a pole', () => {
    const p = offsetPosition(90, 0, 10, 90)
    expect(Number.isFinite(p.lon)).toBe(true)
  })
})

describe('timeOf', () => {
  it.each([
    ['2026-12-21T10:00:00.000Z', FIX],
    ['not a time', null],
    ['', null],
    [undefined, null],
    [42, null],
  ])('%s', (text, expected) => {
    expect(timeOf(text)).toBe(expected)
  })
})

describe('currentPosition', () => {
  it('moves a tracked target along its heading with elapsed time', () => {
    const p = currentPosition(target(), FIX + HOUR)
    expect(p.lat).toBeCloseTo(51, 9) // 111 km north in one hour
    expect(p.lon).toBeCloseTo(30, 9)
  })

  it.each([
    ['lost', target({ status: 'LOST' }), FIX + HOUR],
    ['intercepted', target({ status: 'INTERCEPTED' }), FIX + HOUR],
    ['fix in the future', target(), FIX - HOUR],
    ['unreadable fix time', target({ lastSeenTime: 'garbage' }), FIX + HOUR],
  ])('stays at the reported position: %s', (_name, t, now) => {
    expect(currentPosition(t, now)).toEqual({ lat: 50, lon: 30 })
  })
})

describe('uncertainty quadrilateral', () => {
  it('spans near and far reach either side of the heading, in corner order', () => {
    const t = target({ speed: 100, heading: 90, kalman: { deltaSpeed: 120, deltaHeading: 10 } })
    const [nl, fl, fr, nr] = uncertaintyQuad(t, 1)
    // near reach is clamped at 0: both near corners are the fix itself
    expect(nl).toEqual({ lat: 50, lon: 30 })
    expect(nr).toEqual({ lat: 50, lon: 30 })
    const far = offsetPosition(50, 30, 220, 80)
    expect(fl.lat).toBeCloseTo(far.lat, 9)
    expect(fl.lon).toBeCloseTo(far.lon, 9)
    expect(fr.lat).toBeLessThan(50) // heading + 10 = 100 degrees, a little south of east
  })

  it('is drawn only strictly after a readable fix of a tracked target', () => {
    expect(uncertaintyHours(target(), FIX)).toBeNull()
    expect(uncertaintyHours(target(), FIX - 1000)).toBeNull()
    expect(uncertaintyHours(target({ status: 'LOST' }), FIX + HOUR)).toBeNull()
    expect(uncertaintyHours(target({ lastSeenTime: 'x' }), FIX + HOUR)).toBeNull()
    expect(uncertaintyHours(target(), FIX + HOUR / 2)).toBeCloseTo(0.5, 12)
  })
})

describe('forecastOf', () => {
  it('unlocked: offset minutes ahead of now', () => {
    const f = forecastOf(target({ forecastOffsetMins: 30 }), FIX + 30 * 60_000)!
    expect(f.locked).toBe(false)
    expect(f.time).toBe(FIX + HOUR)
    expect(f.point.lat).toBeCloseTo(51, 9)
    expect(f.window).toBeNull()
  })

  it('unset offset means 15 minutes', () => {
    const f = forecastOf(target({ forecastOffsetMins: null }), FIX)!
    expect(f.time).toBe(FIX + 15 * 60_000)
  })

  it('locked: fixed instant and arrival window from the speed uncertainty', () => {
    const t = target({ speed: 100, kalman: { deltaSpeed: 20, deltaHeading: 5 }, forecastLockedTime: FIX + 1.2 * HOUR })
    const f = forecastOf(t, FIX + 5 * HOUR)! // a lock whose time has passed still draws
    expect(f.locked).toBe(true)
    expect(f.time).toBe(FIX + 1.2 * HOUR)
    // 120 km to the point: 1 h at 120 km/h, 1.5 h at 80 km/h
    expect(f.window!.earliest).toBeCloseTo(FIX + HOUR, 3)
    expect(f.window!.latest).toBeCloseTo(FIX + 1.5 * HOUR, 3)
  })

  it('a still target forecasts onto its fix and its window reads the fix time twice', () => {
    const t = target({ speed: 0, kalman: { deltaSpeed: 0, deltaHeading: 5 }, forecastLockedTime: FIX + HOUR })
    const f = forecastOf(t, FIX)!
    expect(f.point.lat).toBeCloseTo(50, 12)
    for (const c of f.zone) expect(c.lat).toBeCloseTo(50, 12)
    expect(f.window).toEqual({ earliest: FIX, latest: FIX })
  })

  it.each([
    ['not tracked', target({ status: 'LOST' }), FIX],
    ['unreadable fix time', target({ lastSeenTime: 'nope' }), FIX],
    ['forecast instant not after the fix', target({ forecastOffsetMins: 15 }), FIX - HOUR],
    ['locked before the fix', target({ forecastLockedTime: FIX - 1 }), FIX],
  ])('none: %s', (_name, t, now) => {
    expect(forecastOf(t, now)).toBeNull()
  })
})

describe('assignmentLines', () => {
  const uavs = [
    { id: 'u1', name: 'BORT-1', lat: 50.2, lon: 30.2 },
    { id: 'u0', name: 'BORT-0', lat: 0, lon: 0 },
  ]
  it('joins an assigned UAV to the reported position, labelled at the midpoint', () => {
    const lines = assignmentLines(
      [
        { status: 'TRACKING', name: 'ЦЕЛЬ-01', lat: 50, lon: 30, assignedUavId: 'u1' },
        { status: 'LOST', name: 'ЦЕЛЬ-02', lat: 50, lon: 30, assignedUavId: 'u1' },
        { status: 'TRACKING', name: 'ЦЕЛЬ-03', lat: 50, lon: 30, assignedUavId: 'u0' },
        { status: 'TRACKING', name: 'ЦЕЛЬ-04', lat: 50, lon: 30, assignedUavId: 'missing' },
        { status: 'TRACKING', name: 'ЦЕЛЬ-05', lat: 50, lon: 30, assignedUavId: null },
      ],
      uavs,
    )
    expect(lines).toHaveLength(1)
    expect(lines[0].label).toBe('BORT-1 → ЦЕЛЬ-01')
    expect(lines[0].mid.lat).toBeCloseTo(50.1, 12)
    expect(lines[0].mid.lon).toBeCloseTo(30.1, 12)
  })
})
