import { describe, expect, it } from 'vitest'
import { browserSuite, backendTarget, loggedIn, profile, shotPath, type AppPage } from './harness'

const suite = browserSuite()
let app: AppPage

const SELF = 'node-self-0001'

function telemetry(hw: string, name: string, lat: number, over: Record<string, unknown> = {}) {
  return { hw_id: hw, display_id: name, ip: '10.0.0.9', lat, lon: lat === 0 ? 0 : 30.6, alt: 300, speed: 90, heading: 45, ts: Date.now(), ...over }
}

describe('dashboard', () => {
  it('logs joins and leaves of the registry and shows the mesh status in the header', async () => {
    const now = Date.now()
    app = await suite.open({
      fake: {
        nodeId: SELF,
        registry: {
          [SELF]: { name: 'brantover-01', operator: 'UNKNOWN', ts: now },
          'peer-node-7777': { name: 'brantover-02', operator: 'EAGLE', ts: now - 90_000 },
        },
      },
      storage: loggedIn(profile('Alpha')),
    })
    const { page } = app
    await page.locator('.mesh-value', { hasText: 'OK [2 УЗЛА]' }).waitFor()
    const log = page.locator('.log-line')
    await log.first().waitFor()
    expect(await log.count()).toBe(1) // this node is never logged
    expect(await log.first().innerText()).toMatch(/^\[\d\d:\d\d:\d\d\] \[СЕТЬ\] brantover-02 \(EAGLE\) подключился$/)
    expect(await page.locator('.node-card .count').innerText()).toBe('2 УЗЛОВ АКТИВНО')
    const own = page.locator('.node-entry.own')
    expect(await own.innerText()).toContain('ВЫ')
    const peer = page.locator('.node-entry:not(.own)')
    expect(await peer.innerText()).toContain('1 МИН. НАЗАД')
    expect(await peer.innerText()).toContain('ID: peer-nod')

    // The peer goes stale; the next change notice drops it and logs the leave.
    await page.evaluate(() => {
      delete (window as any).__FAKE__.state.registry['peer-node-7777']
    })
    await app.emit('sync-updated', null)
    await page.locator('.mesh-value', { hasText: 'OK [1 УЗЛА]' }).waitFor()
    await page.locator('.log-line', { hasText: 'отключился' }).waitFor()
    expect(await log.first().innerText()).toContain('brantover-02 (EAGLE) отключился') // newest on top
  })

  it('reads a registry still loading as a search, and a peer clock ahead as just now', async () => {
    app = await suite.open({
      fake: {
        nodeId: SELF,
        registry: { 'peer-ahead-1': { name: 'brantover-05', operator: 'X', ts: Date.now() + 600_000 } },
        failing: { get_node_registry: 'no registry yet' },
      },
      storage: loggedIn(profile('Alpha')),
    })
    const { page } = app
    await page.getByText('СОСТОЯНИЕ СИСТЕМЫ // СВОДКА').waitFor()
    expect(await page.locator('.mesh-value').innerText()).toBe('ПОИСК СЕТИ...')
    expect(await page.getByText('Нет событий').count()).toBe(1)
    await page.evaluate(() => {
      ;(window as any).__FAKE__.state.failing = {}
    })
    await app.emit('sync-updated', null)
    await page.locator('.node-entry').waitFor()
    expect(await page.locator('.node-entry').innerText()).toContain('ТОЛЬКО ЧТО')
  })

  it('shows telemetry rows, threats and takes a screenshot', async () => {
    const now = Date.now()
    const targets = Array.from({ length: 7 }, (_, i) =>
      backendTarget({ id: `target-t${i}`, name: `ЦЕЛЬ-0${i + 1}`, heading: 44.6, speed: 99.5, altitude: 512.5 }),
    )
    targets.push(backendTarget({ id: 'target-lost', name: 'ЦЕЛЬ-09', status: 'LOST' }))
    app = await suite.open({
      fake: {
        nodeId: SELF,
        registry: {
          [SELF]: { name: 'brantover-01', operator: 'Alpha', ts: now },
          'peer-node-7777': { name: 'brantover-02', operator: 'EAGLE', ts: now - 30_000 },
        },
        targets,
      },
      storage: loggedIn(profile('Alpha')),
    })
    const { page } = app
    await page.getByText('СОСТОЯНИЕ СИСТЕМЫ // СВОДКА').waitFor()
    await page.waitForFunction(() => (window as any).__FAKE__.listenerCount('telemetry-update') > 0)
    expect(await page.getByText('Нет бортов в сети').count()).toBe(1)

    await app.emit('telemetry-update', telemetry('hw-1', 'BORT-1', 50.5))
    await app.emit('telemetry-update', telemetry('hw-2', 'BORT-2', 0))
    await app.emit('telemetry-update', telemetry('hw-1', 'BORT-1A', 50.6)) // same UAV, new name
    await page.locator('.uav-entry', { hasText: 'BORT-1A' }).waitFor()
    const rows = page.locator('.uav-entry')
    expect(await rows.count()).toBe(2)
    expect(await rows.nth(0).innerText()).toContain('100% BAT')
    expect(await page.locator('.uav-card .count').innerText()).toBe('1 В ВОЗДУХЕ')
    const metrics = await page.locator('.uav-card .m-val').allInnerTexts()
    expect(metrics).toEqual(['2', '1', '1', '0'])

    expect(await page.locator('.threat-card .count').innerText()).toBe('7 АКТИВНО')
    const threats = page.locator('.threat')
    expect(await threats.count()).toBe(5)
    expect(await threats.nth(0).innerText()).toMatch(/КУРС: 45°\s+СКОР: 100 КМ\/Ч\s+ВЫС: 512.5 М/)

    await page.waitForTimeout(600) // let the view's fade-in finish
    const png = await page.screenshot({ path: shotPath('dashboard.png') })
    expect(png.length).toBeGreaterThan(20_000)
  })
})
