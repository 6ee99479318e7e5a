// Texts of the dashboard.

/**
 * How long ago a node was last heard, in whole minutes. A peer whose clock runs ahead of ours
 * reports a time in our future: that reads as "just now" rather than a negative count.
 */
export function formatLastSeen(ts: number, now: number): string {
  const m = Math.floor((now - ts) / 60_000)
  return m > 0 ? `${m} МИН. НАЗАД` : 'ТОЛЬКО ЧТО'
}

/** The role word of a stored profile; an unknown role shows as stored. */
export function roleLabel(role: string): string {
  switch (role) {
    case 'COMMANDER':
      return 'КОМАНДИР'
    case 'OBSERVER':
      return 'НАБЛЮДАТЕЛЬ'
    case 'ENGINEER':
      return 'ИНЖЕНЕР'
    default:
      return role
  }
}

export const ROLE_OPTIONS = [
  { label: 'Командир', value: 'COMMANDER' },
  { label: 'Наблюдатель', value: 'OBSERVER' },
  { label: 'Инженер', value: 'ENGINEER' },
] as const

/** A callsign is accepted once it holds at least two characters besides surrounding white space. */
export function isCallsignAcceptable(text: string): boolean {
  return text.trim().length >= 2
}

/** The header's mesh status value. */
export function meshStatusText(nodeCount: number): string {
  return nodeCount >= 1 ? `OK [${nodeCount} УЗЛА]` : 'ПОИСК СЕТИ...'
}
