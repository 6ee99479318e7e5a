// Contents of the map's HTML markers. Names, types and callsigns come from peers and from
// telemetry, so every text goes in through textContent and no markup is ever built from them.

const SVG_NS = 'http://www.w3.org/2000/svg'

export const STATUS_COLORS: Record<string, { stroke: string; fill: string }> = {
  TRACKING: { stroke: '#ef4444', fill: 'rgba(239,68,68,0.4)' },
  LOST: { stroke: '#9ca3af', fill: 'rgba(156,163,175,0.4)' },
  INTERCEPTED: { stroke: '#22c55e', fill: 'rgba(34,197,94,0.4)' },
}

export const AMBER = '#f59e0b'

/** Colours of a status; an unknown status is drawn like a tracked one. */
export function statusColors(status: string): { stroke: string; fill: string } {
  return STATUS_COLORS[status] ?? STATUS_COLORS.TRACKING
}

function el(tag: string, className?: string, text?: string): HTMLElement {
  const e = document.createElement(tag)
  if (className) e.className = className
  if (text !== undefined) e.textContent = text
  return e
}

function svg(viewBox: string, w: number, h: number): SVGSVGElement {
  const s = document.createElementNS(SVG_NS, 'svg')
  s.setAttribute('viewBox', viewBox)
  s.setAttribute('width', String(w))
  s.setAttribute('height', String(h))
  return s
}

function svgChild(parent: Element, tag: string, attrs: Record<string, string>): SVGElement {
  const c = document.createElementNS(SVG_NS, tag)
  for (const [k, v] of Object.entries(attrs)) c.setAttribute(k, v)
  parent.appendChild(c)
  return c
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

export function uavIcon(heading: number): HTMLElement {
  const pointer = el('div', 'uav-pointer')
  pointer.style.transform = `rotate(${num(heading)}deg)`
  const s = svg('-12 -12 24 24', 24, 24)
  svgChild(s, 'polygon', {
    points: '0,-10 10,8 0,4 -10,8',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '2',
  })
  pointer.appendChild(s)
  return pointer
}

export interface TargetLabel {
  name: string
  status: string
  heading: number
  altitude: number
  speed: number
  kalman?: { deltaSpeed?: number; deltaHeading?: number; deltaAlt?: number }
}

/** The texts a target marker shows; the marker's icon is rebuilt only when these change. */
export function targetIconKey(t: TargetLabel, selected: boolean): string {
  return JSON.stringify([
    t.name,
    t.status,
    selected,
    Math.round(num(t.heading) * 10) / 10,
    t.altitude,
    t.kalman?.deltaAlt,
    Math.round(num(t.speed)),
    Math.round(num(t.kalman?.deltaSpeed)),
    Math.round(num(t.kalman?.deltaHeading)),
  ])
}

function metric(label: string, value: string): HTMLElement {
  const row = el('div', 'target-metric')
  row.appendChild(el('span', 'metric-label', label))
  row.appendChild(el('span', 'metric-value', value))
  return row
}

export function targetIcon(t: TargetLabel, selected: boolean): HTMLElement {
  const colors = statusColors(t.status)
  const root = el('div', 'target-icon-inner')

  const arrow = el('div', 'target-arrow-wrapper')
  arrow.style.transform = `rotate(${num(t.heading)}deg)`
  arrow.style.filter = `drop-shadow(0 0 6px ${colors.stroke}90)`
  const s = svg('-12 -12 24 24', 24, 24)
  if (t.status === 'INTERCEPTED') {
    svgChild(s, 'path', { d: 'M-8 -8 L8 8 M8 -8 L-8 8', fill: 'none', stroke: colors.stroke, 'stroke-width': '3' })
  } else {
    svgChild(s, 'path', { d: 'M0 -10 L10 8 L0 4 L-10 8 Z', fill: colors.fill, stroke: colors.stroke, 'stroke-width': '1.5' })
  }
  arrow.appendChild(s)
  root.appendChild(arrow)

  const title = el('div', selected ? 'target-title selected' : 'target-title')
  title.style.borderColor = selected ? '#ef4444' : `${colors.stroke}50`
  const id = el('div', 'target-id', `[ ${t.name} ]`)
  id.style.color = colors.stroke
  title.appendChild(id)
  title.appendChild(metric('ВЫС:', `${t.altitude} ± ${t.kalman?.deltaAlt}`))
  title.appendChild(metric('СКР:', `${Math.round(num(t.speed))} ± ${Math.round(num(t.kalman?.deltaSpeed))}`))
  title.appendChild(metric('УГЛ:', `${Math.round(num(t.heading))}° ± ${Math.round(num(t.kalman?.deltaHeading))}°`))
  root.appendChild(title)
  return root
}

export function startIcon(): HTMLElement {
  return el('div', 'start-cross', '×')
}

export function forecastIcon(time: string, color: string): HTMLElement {
  const root = el('div', 'forecast-label')
  const dot = el('div', 'forecast-dot', '●')
  dot.style.borderColor = color
  root.appendChild(dot)
  const text = el('div', 'forecast-time', time)
  text.style.color = color
  text.style.borderColor = `${color}50`
  root.appendChild(text)
  return root
}

export function assignmentIcon(label: string): HTMLElement {
  return el('div', 'assignment-text', label)
}

export function draftIcon(heading: number | null, age: string): HTMLElement {
  const root = el('div', 'draft-inner')
  if (heading !== null && heading !== undefined) {
    const holder = el('div', 'draft-arrow')
    holder.style.transform = `rotate(${num(heading)}deg)`
    const s = svg('0 0 24 24', 28, 28)
    svgChild(s, 'path', { d: 'M12 2L4.5 20.3L5.2 21L12 18L18.8 21L19.5 20.3Z', fill: AMBER })
    holder.appendChild(s)
    root.appendChild(holder)
  } else {
    root.appendChild(el('div', 'draft-unknown', '?'))
  }
  root.appendChild(el('div', 'draft-age', age))
  return root
}
