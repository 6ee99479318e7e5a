import { describe, expect, it } from 'vitest'
import { iconSubset } from './mdi-icons'

const set = {
  prefix: 'mdi',
  width: 24,
  height: 24,
  icons: { lock: { body: '<path d="L"/>' }, close: { body: '<path d="C"/>' }, cog: { body: '<path d="G"/>' } },
  aliases: { padlock: { parent: 'lock' }, 'lock-alias': { parent: 'padlock', hFlip: true } },
}

describe('icon subset', () => {
  it('keeps only the named icons, an alias with the icons it stands for', () => {
    const out = iconSubset(set, ['close', 'lock-alias'])
    expect(out).toEqual({
      prefix: 'mdi',
      width: 24,
      height: 24,
      icons: { close: set.icons.close, lock: set.icons.lock },
      aliases: { 'lock-alias': set.aliases['lock-alias'], padlock: set.aliases.padlock },
    })
  })

  it('refuses a name the set does not have, and an alias loop', () => {
    expect(() => iconSubset(set, ['lock', 'no-such-icon'])).toThrow('has no icon "no-such-icon"')
    const loop = { ...set, aliases: { a: { parent: 'b' }, b: { parent: 'a' } } }
    expect(() => iconSubset(loop, ['a'])).toThrow('has no icon "a"')
  })
})
