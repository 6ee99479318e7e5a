import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { reactive } from 'vue'
import PrimeVue from 'primevue/config'
import TacticalSettingsEditor from './TacticalSettingsEditor.vue'

// The icon component would fetch its icons from the public icon service.
vi.mock('@iconify/vue', () => ({ Icon: { name: 'Icon', render: () => null } }))

const schema = [
  {
    id: 'a',
    title: '01 // A',
    fields: [
      { key: 'name', label: 'Имя', description: 'desc', type: 'text' },
      { key: 'theme', label: 'Схема', type: 'options', options: [{ label: 'T', value: 'dark' }, { label: 'D', value: 'light' }], instant: true },
      { key: 'grid', label: 'Сетка', type: 'boolean' },
    ],
  },
]

function model() {
  const m = reactive({ name: 'N1', theme: 'dark', grid: true, saved: 0, save() { m.saved++ } })
  return m
}

function mountEditor(props: Record<string, unknown>) {
  return mount(TacticalSettingsEditor, { props: props as any, global: { plugins: [PrimeVue] }, attachTo: document.body })
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('settings editor', () => {
  it('shows that nothing is loaded without a schema, and warns on one that is not a list', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const w = mountEditor({ model: model(), schema: [] })
    expect(w.text()).toContain('КОНФИГУРАЦИЯ НЕ ЗАГРУЖЕНА')
    mountEditor({ model: model(), schema: null })
    expect(warn).toHaveBeenCalledWith('[SettingsEditor] Schema is empty or invalid')
  })

  it('holds edits in the draft until applied; an instant edit saves at once and drops the pending ones', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const m = model()
    const w = mountEditor({ model: m, schema })
    await w.find('input#name').setValue('N2')
    expect(w.text()).toContain('*ИЗМЕНЕНО')
    expect(document.body.querySelector('.apply-bar')).not.toBeNull()
    expect(m.name).toBe('N1')

    // an instant field writes the model and saves; the draft is read again from the model
    const light = w.findAll('.p-togglebutton').find((b) => b.text() === 'D')!
    await light.trigger('click')
    await flushPromises()
    expect(m.theme).toBe('light')
    expect(m.saved).toBe(1)
    expect((w.find('input#name').element as HTMLInputElement).value).toBe('N1')
    expect(w.text()).not.toContain('*ИЗМЕНЕНО')

    await w.find('input#name').setValue('N3')
    await w.find('.btn-apply').trigger('click')
    await flushPromises()
    expect(m.name).toBe('N3')
    expect(m.saved).toBe(2)
    expect(document.body.querySelector('.apply-bar')).toBeNull()
  })
})
