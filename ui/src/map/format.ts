// Texts of the map and its panels. Clock times are local times of the "ru-RU" locale, two-digit
// hour and minute (14:05).

const clockFormat = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' })

/** A clock time for an instant in ms since the epoch; empty text for an instant that is not one. */
export function formatClock(ms: number): string {
  if (!Number.isFinite(ms)) return ''
  const d = new Date(ms)
  return Number.isNaN(d.getTime()) ? '' : clockFormat.format(d)
}

/** The arrival window of a locked forecast: two clock times joined by an em dash. */
export function formatWindow(earliest: number, latest: number): string {
  return `${formatClock(earliest)} — ${formatClock(latest)}`
}

/**
 * The age of a draft in whole seconds followed by " сек"; empty while it is under one second.
 * A draft stamped by a clock slightly ahead of the page clock would read negative: it reads empty.
 */
export function draftAgeText(createdAt: number, now: number): string {
  if (!createdAt) return ''
  const s = Math.floor((now - createdAt) / 1000)
  return s > 0 ? `${s} сек` : ''
}

/** A number rounded to a whole one for display; anything that is not a number shows as 0. */
export function whole(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : 0
}
