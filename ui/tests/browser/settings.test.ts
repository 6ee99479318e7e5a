import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { browserSuite, loggedIn, profile, type AppPage } from './harness'

const suite = browserSuite()
let app: AppPage

const SELF = 'node-self-0001'

async function openSettings(page: Page) {
  await page.locator('.profile-btn').click()
  await page.getByText('НАСТРОЙКИ СИСТЕМЫ').click()
  await page.getByText('КОНФИГУРАЦИЯ ТЕРМИНАЛА').waitFor()
  await page.locator('.profile-overlay').waitFor({ state: 'detached' })
}

const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key)

describe('settings', () => {
  it('keeps edits in a draft until applied, and cancel restores the stored values', async () => {
    app = await suite.open({
      fake: { nodeId: SELF, registry: {} },
      storage: loggedIn(profile('Alpha')),
    })
    const { page } = app
    await page.getByText('СОСТОЯНИЕ СИСТЕМЫ // СВОДКА').waitFor()
    await openSettings(page)
    expect(await page.locator('.nav-btn.active').count()).toBe(0) // neither header view is active
    expect(await page.getByText('ГЛОБАЛЬНАЯ КОНФИГУРАЦИЯ АРМ').count()).toBe(1)

    const name = page.locator('#nodeName')
    expect(await name.inputValue()).toBe('БРАНТОВЕР-ГЛАВНЫЙ')
    await name.fill('ПОСТ-7')
    await page.locator('.apply-bar').waitFor()
    expect(await page.getByText('*ИЗМЕНЕНО').count()).toBe(1)
    expect(await stored(page, 'brantover_system_config')).toBeNull()

    // editing back to the stored value clears the marker and the bar
    await name.fill('БРАНТОВЕР-ГЛАВНЫЙ')
    await page.locator('.apply-bar').waitFor({ state: 'detached' })

    await name.fill('ПОСТ-7')
    await page.getByRole('button', { name: 'ОТМЕНА' }).click()
    await page.locator('.apply-bar').waitFor({ state: 'detached' })
    expect(await name.inputValue()).toBe('БРАНТОВЕР-ГЛАВНЫЙ')
    expect(await stored(page, 'brantover_system_config')).toBeNull()

    await name.fill('ПОСТ-7')
    await page.locator('.bool-box', { hasText: 'АКТИВНО' }).first().locator('.p-toggleswitch').click()
    expect(await page.getByText('*ИЗМЕНЕНО').count()).toBe(2)
    // with pending edits the bar stays usable above the profile overlay
    await page.locator('.profile-btn').click()
    await page.getByText('УПРАВЛЕНИЕ УЗЛОМ').waitFor()
    await page.getByRole('button', { name: 'ПРИМЕНИТЬ' }).click()
    await page.locator('.apply-bar').waitFor({ state: 'detached' })
    expect(JSON.parse((await stored(page, 'brantover_system_config'))!)).toEqual({
      nodeName: 'ПОСТ-7',
      autoConnect: false,
      saveLogs: true,
      meshPort: '42000',
    })
    await page.keyboard.press('Escape')
    await page.locator('.profile-overlay').waitFor({ state: 'detached' })

    // the back link returns to the dashboard; coming back shows the applied values
    await page.getByText('[ НАЗАД В СВОДКУ ]').click()
    await page.getByText('СОСТОЯНИЕ СИСТЕМЫ // СВОДКА').waitFor()
    await openSettings(page)
    expect(await page.locator('#nodeName').inputValue()).toBe('ПОСТ-7')
  })

  it('saves an instant field at once and drops the pending edits of the tab', async () => {
    app = await suite.open({
      fake: { nodeId: SELF, registry: {} },
      storage: loggedIn(profile('Alpha')),
    })
    const { page } = app
    await page.getByText('СОСТОЯНИЕ СИСТЕМЫ // СВОДКА').waitFor()
    await openSettings(page)

    // a pending edit on the system tab is dropped by a tab switch
    await page.locator('#meshPort').fill('abc')
    await page.locator('.apply-bar').waitFor()
    await page.getByText('ПРОФИЛЬ ОПЕРАТОРА').click()
    await page.getByText('ОПЕРАТОР УЗЛА: Alpha').waitFor()
    await page.locator('.apply-bar').waitFor({ state: 'detached' })

    await page.locator('.bool-box .p-toggleswitch').click() // showMapGrid, pending
    await page.locator('.apply-bar').waitFor()
    await page.getByText('ДНЕВНАЯ').click() // instant
    await page.locator('.apply-bar').waitFor({ state: 'detached' })
    expect(await page.getByText('*ИЗМЕНЕНО').count()).toBe(0)
    expect(JSON.parse((await stored(page, 'brantover_user_config'))!)).toEqual({
      theme: 'light',
      showMapGrid: true,
      telemetryMode: 'advanced',
    })
    expect(await page.evaluate(() => document.body.className)).toContain('theme-light')

    await page.getByText('СИСТЕМНЫЕ ПАРАМЕТРЫ').click()
    expect(await page.locator('#meshPort').inputValue()).toBe('42000')
  })

  it('draws the select-button segments and the kit buttons with square corners', async () => {
    app = await suite.open({
      fake: { nodeId: SELF, registry: {} },
      storage: loggedIn(profile('Alpha')),
    })
    const { page } = app
    await page.getByText('СОСТОЯНИЕ СИСТЕМЫ // СВОДКА').waitFor()
    await openSettings(page)
    await page.getByText('ПРОФИЛЬ ОПЕРАТОРА').click()
    await page.locator('.p-selectbutton').first().waitFor()
    await page.locator('#nodeName').waitFor({ state: 'detached' })
    // A pending edit brings the apply bar, whose two buttons are kit buttons too.
    await page.locator('.bool-box .p-toggleswitch').first().click()
    await page.locator('.apply-bar').waitFor()
    const rounded = await page.evaluate(() => {
      const out: string[] = []
      const parts = document.querySelectorAll(
        '.p-selectbutton, .p-selectbutton > *, .p-selectbutton > * > *, .p-button, .p-inputtext, .p-toggleswitch',
      )
      for (const el of parts) {
        const cs = getComputedStyle(el)
        const radii = [cs.borderTopLeftRadius, cs.borderTopRightRadius, cs.borderBottomRightRadius, cs.borderBottomLeftRadius]
        if (radii.some((r) => parseFloat(r) !== 0)) out.push(`${el.className}: ${radii.join(' ')}`)
      }
      return { out, segments: document.querySelectorAll('.p-selectbutton > *').length }
    })
    expect(rounded.segments).toBeGreaterThanOrEqual(4)
    expect(rounded.out).toEqual([])
  })
})
