import { describe, expect, it } from 'vitest'
import { formatLastSeen, isCallsignAcceptable, meshStatusText, roleLabel } from './format'

describe('dashboard texts', () => {
  const now = 1_800_000_000_000
  it.each([
    [now - 59_000, 'ТОЛЬКО ЧТО'],
    [now - 60_000, '1 МИН. НАЗАД'],
    [now - 299_000, '4 МИН. НАЗАД'],
    [now + 120_000, 'ТОЛЬКО ЧТО'], // a peer whose clock runs ahead
  ])('last seen %i', (ts, text) => {
    expect(formatLastSeen(ts, now)).toBe(text)
  })

  it('names roles, showing an unknown one as stored', () => {
    expect(['COMMANDER', 'OBSERVER', 'ENGINEER', 'PILOT'].map(roleLabel)).toEqual([
      'КОМАНДИР',
      'НАБЛЮДАТЕЛЬ',
      'ИНЖЕНЕР',
      'PILOT',
    ])
  })

  it.each([
    ['  a', false],
    [' ab ', true],
    ['', false],
  ])('callsign %j acceptable: %s', (text, ok) => {
    expect(isCallsignAcceptable(text)).toBe(ok)
  })

  it('reads the mesh status', () => {
    expect(meshStatusText(0)).toBe('ПОИСК СЕТИ...')
    expect(meshStatusText(1)).toBe('OK [1 УЗЛА]')
    expect(meshStatusText(5)).toBe('OK [5 УЗЛА]')
  })
})
