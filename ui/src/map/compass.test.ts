import { describe, expect, it } from 'vitest'
import { headingFromOffset, polarPoint, ticks, wedgePath } from './compass'

describe('compass geometry', () => {
  it.each([
    [0, -10, 0],
    [10, 0, 90],
    [0, 10, 180],
    [-10, 0, 270],
    [-0.01, -10, 360], // just left of north
    [10, -10, 45],
  ])('click at (%f, %f) picks %i', (dx, dy, heading) => {
    expect(headingFromOffset(dx, dy)).toBe(heading)
  })

  it('puts bearing 0 up and 90 to the right', () => {
    const up = polarPoint(90, 75, 0)
    expect(up.x).toBeCloseTo(90, 9)
    expect(up.y).toBeCloseTo(15, 9)
    const right = polarPoint(90, 75, 90)
    expect(right.x).toBeCloseTo(165, 9)
    expect(right.y).toBeCloseTo(90, 9)
  })

  it('draws a hairline wedge at zero uncertainty and a large arc from 90', () => {
    expect(wedgePath(90, 75, 0, 0)).toMatch(/ A 75 75 0 0 1 /)
    const thin = wedgePath(90, 75, 0, 0).match(/L ([\d.]+) /)![1]
    expect(Number(thin)).toBeCloseTo(90 - 75 * Math.sin(0.1 * Math.PI / 180), 6)
    expect(wedgePath(90, 75, 0, 89)).toMatch(/ 0 0 1 /)
    expect(wedgePath(90, 75, 0, 90)).toMatch(/ 0 1 1 /)
  })

  it('has 24 ticks, four of them long', () => {
    const t = ticks()
    expect(t).toHaveLength(24)
    expect(t.filter((x) => x.long).map((x) => x.angle)).toEqual([90, 180, 270, 360])
  })
})
