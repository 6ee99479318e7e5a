import { describe, expect, it } from 'vitest'
import { draftAgeText, formatClock, formatWindow } from './format'
import { interceptArgs, interceptSpeed, interceptTexts } from './intercept'

describe('map texts', () => {
  it('writes clock times as two-digit local hour and minute', () => {
    const d = new Date(2026, 11, 21, 9, 5, 59)
    expect(formatClock(d.getTime())).toBe('09:05')
    expect(formatWindow(d.getTime(), d.getTime() + 3_600_000)).toBe('09:05 — 10:05')
    expect(formatClock(NaN)).toBe('')
    expect(formatClock(9e15)).toBe('')
  })

  it.each([
    [0, 5000, ''], // no draft time
    [1000, 1999, ''],
    [1000, 2000, '1 сек'],
    [1000, 62_500, '61 сек'],
    [5000, 1000, ''], // stamped ahead of the page clock
  ])('draft age created %i now %i', (created, now, text) => {
    expect(draftAgeText(created, now)).toBe(text)
  })
})

describe('intercept request', () => {
  const uav = { lat: 50, lon: 30, speed: 120 }
  const target = { lat: 50.1, lon: 30.1, speed: 80, heading: 45 }
  it.each([
    [undefined, 120],
    [null, 120],
    [0, 120],
    [200, 200],
    [-5, -5],
  ])('entry %s gives speed %i', (entry, speed) => {
    expect(interceptSpeed(entry, uav)).toBe(speed)
  })

  it('sends nothing without a UAV record or a positive speed', () => {
    expect(interceptSpeed(undefined, null)).toBe(0)
    expect(interceptArgs(target, null, 100)).toBeNull()
    expect(interceptArgs(target, uav, 0)).toBeNull()
    expect(interceptArgs(target, uav, -5)).toBeNull()
    expect(interceptArgs(null, uav, 100)).toBeNull()
  })

  it('sends the reported positions in argument order', () => {
    expect(Object.entries(interceptArgs(target, uav, 150)!)).toEqual([
      ['uavLat', 50],
      ['uavLon', 30],
      ['uavSpeed', 150],
      ['targetLat', 50.1],
      ['targetLon', 30.1],
      ['targetSpeed', 80],
      ['targetHeading', 45],
    ])
  })

  it('shows a reachable reply rounded, anything else as unreachable', () => {
    expect(interceptTexts({ reachable: true, eta_mins: 4.6, distance_km: 12.345 })).toEqual({ eta: '~5 мин', dist: '12.3 км' })
    expect(interceptTexts({ reachable: false, eta_mins: 0, distance_km: 0 })).toBeNull()
    expect(interceptTexts(null)).toBeNull()
  })
})
