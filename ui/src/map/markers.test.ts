import { describe, expect, it } from 'vitest'
import { assignmentIcon, draftIcon, forecastIcon, targetIcon, targetIconKey } from './markers'

const hostile = '<img src=x onerror="globalThis.__pwned=1">'
const target = {
  name: hostile,
  status: 'TRACKING',
  heading: 90.4,
  altitude: 512.5,
  speed: 99.6,
  kalman: { deltaSpeed: 10, deltaHeading: 5, deltaAlt: 10 },
}

describe('marker contents', () => {
  it('carries outside text as text', () => {
    for (const el of [targetIcon(target, false), assignmentIcon(`${hostile} → x`), forecastIcon(hostile, '#ef4444')]) {
      expect(el.querySelector('img')).toBeNull()
      expect(el.textContent).toContain(hostile)
    }
  })

  it('shows the title lines of a target', () => {
    const el = targetIcon(target, true)
    expect(el.querySelector('.target-title')!.className).toBe('target-title selected')
    expect(el.querySelector('.target-id')!.textContent).toBe(`[ ${hostile} ]`)
    expect([...el.querySelectorAll('.target-metric')].map((m) => m.textContent)).toEqual([
      'ВЫС:512.5 ± 10',
      'СКР:100 ± 10',
      'УГЛ:90° ± 5°',
    ])
    expect(targetIcon({ ...target, status: 'INTERCEPTED' }, false).querySelector('path')!.getAttribute('d')).toBe(
      'M-8 -8 L8 8 M8 -8 L-8 8',
    )
  })

  it('keys the icon by what it shows', () => {
    const key = targetIconKey(target, false)
    expect(targetIconKey({ ...target }, false)).toBe(key)
    expect(targetIconKey(target, true)).not.toBe(key)
    expect(targetIconKey({ ...target, status: 'LOST' }, false)).not.toBe(key)
    expect(targetIconKey({ ...target, speed: 120 }, false)).not.toBe(key)
  })

  it('draws a draft with or without a heading', () => {
    expect(draftIcon(null, '').querySelector('.draft-unknown')!.textContent).toBe('?')
    const withHeading = draftIcon(45, '3 сек')
    expect((withHeading.querySelector('.draft-arrow') as HTMLElement).style.transform).toBe('rotate(45deg)')
    expect(withHeading.querySelector('.draft-age')!.textContent).toBe('3 сек')
  })
})
