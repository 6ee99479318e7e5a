import { createRequire } from 'node:module'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { backendTarget, browserSuite, loggedIn, profile, UI_DIR } from './harness'
import { usedIconNames } from '../../scripts/mdi-icons'

const suite = browserSuite()

const SELF = 'node-self-0001'
const CENTER = { lat: 50.4501, lng: 30.5234 }
const set = createRequire(import.meta.url)('@iconify-json/mdi/icons.json') as { icons: Record<string, { body: string }> }

/** The path data of every icon the component has drawn so far; fails on an icon drawn empty. */
async function drawnIcons(page: Page, seen: Set<string>) {
  const found = await page.evaluate(() => {
    // The icon component draws an icon it has no data for as an svg with nothing inside.
    const empty = [...document.querySelectorAll('svg')].filter((s) => s.innerHTML.trim() === '').length
    const paths = [...document.querySelectorAll('svg.iconify--mdi path')].map((p) => p.getAttribute('d') ?? '')
    return { empty, paths }
  })
  expect(found.empty).toBe(0)
  for (const d of found.paths) if (d) seen.add(d)
}

describe('icons offline', () => {
  it('draws every icon the screens name from the bundle, asking no icon service', async () => {
    const app = await suite.open({
      storage: loggedIn(profile('Alpha')),
      fake: {
        nodeId: SELF,
        registry: { [SELF]: { name: 'brantover-01', operator: 'Alpha', ts: Date.now() } },
        targets: [backendTarget({ id: 'target-i', name: 'ЦЕЛЬ-01', lat: CENTER.lat, lon: CENTER.lng + 0.01, assigned_uav_id: 'hw-7' })],
      },
    })
    const { page } = app
    const seen = new Set<string>()

    await page.getByText('СОСТОЯНИЕ СИСТЕМЫ // СВОДКА').waitFor()
    await app.emit('telemetry-update', {
      hw_id: 'hw-7', display_id: 'BORT-7', ip: '10.0.0.7', lat: CENTER.lat - 0.01, lon: CENTER.lng - 0.01, alt: 250, speed: 150, heading: 30, ts: Date.now(),
    })
    await drawnIcons(page, seen)

    // Settings, with a pending edit for the apply bar's icon.
    await page.locator('.profile-btn').click()
    await page.getByText('НАСТРОЙКИ СИСТЕМЫ').click()
    await page.getByText('КОНФИГУРАЦИЯ ТЕРМИНАЛА').waitFor()
    await page.locator('#nodeName').fill('ПОСТ-7')
    await page.locator('.apply-bar').waitFor()
    await drawnIcons(page, seen)
    await page.getByRole('button', { name: 'ОТМЕНА' }).click()

    // The map: the placement button in both states, the draft panel.
    await page.locator('.nav-btn', { hasText: 'ТАКТИЧЕСКАЯ КАРТА' }).click()
    await page.locator('.map-canvas.leaflet-container').waitFor()
    await drawnIcons(page, seen)
    await page.locator('.action-fab').click()
    await page.locator('.map-area.recon-mode').waitFor()
    await drawnIcons(page, seen)
    const box = (await page.locator('.map-canvas').boundingBox())!
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)
    await page.locator('.draft-card').waitFor()
    await drawnIcons(page, seen)
    await page.locator('.draft-card .close-btn').click()
    await page.locator('.draft-card').waitFor({ state: 'detached' })

    // The target panel: actions, lock both ways, assignment, intercept.
    await page.locator('.target-item', { hasText: 'ЦЕЛЬ-01' }).click()
    await page.locator('.target-bar').waitFor()
    await page.locator('.menu-btn').click()
    await drawnIcons(page, seen)
    await page.locator('.menu-btn').click()
    await page.locator('.lock-btn').click()
    await page.locator('.lock-btn.locked').waitFor()
    await drawnIcons(page, seen)
    await page.getByRole('button', { name: 'ПЕРЕХВАТ' }).click()
    await page.locator('.target-bar.intercept-mode').waitFor()
    await drawnIcons(page, seen)

    const { names } = usedIconNames(join(UI_DIR, 'src'))
    expect(names.length).toBeGreaterThan(15)
    const missing = names.filter((name) => {
      const paths = [...set.icons[name].body.matchAll(/\sd="([^"]+)"/g)].map((m) => m[1])
      return paths.length === 0 || !paths.every((d) => seen.has(d))
    })
    expect(missing).toEqual([])
    expect(app.aborted.filter((u) => /iconify|simplesvg|unisvg/i.test(u))).toEqual([])
  })
})
