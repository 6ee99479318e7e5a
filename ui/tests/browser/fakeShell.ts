// The fake back end that the browser tests put in place of the window shell's page object before
// the bundle loads. It answers the application's commands from a small in-page state, records
// every invoke, and can raise events the way the back end does. Its source is sent into the page
// as text, so it must not close over anything in this file.

export interface FakeConfig {
  nodeId?: string
  registry?: Record<string, { name: string; operator: string; ts: number }>
  targets?: unknown[]
  intercept?: unknown
  /** command -> error text: that command rejects */
  failing?: Record<string, string>
  /** raise "sync-updated" after each update_target, as the real node does after its publish */
  echoUpdates?: boolean
}

export function installFakeShell(config: FakeConfig, pageObjectName: string): void {
  const w = window as any
  const state = {
    nodeId: config.nodeId ?? 'node-self-0001',
    registry: config.registry ?? {},
    targets: (config.targets ?? []) as any[],
    intercept: config.intercept ?? { reachable: true, intercept_pos: { lat: 0, lon: 0 }, eta_mins: 4.6, distance_km: 12.34 },
    failing: config.failing ?? {},
    echoUpdates: config.echoUpdates ?? true,
  }
  const calls: Array<{ cmd: string; args: any; at: number }> = []
  const callbacks = new Map<number, (m: any) => void>()
  const listeners: Array<{ event: string; handler: number; id: number }> = []
  let nextId = 1

  function emit(event: string, payload: unknown) {
    for (const l of listeners.filter((x) => x.event === event)) {
      const cb = callbacks.get(l.handler)
      if (cb) cb({ event, id: l.id, payload })
    }
  }

  function answer(cmd: string, args: any): unknown {
    switch (cmd) {
      case 'plugin:event|listen': {
        const id = nextId++
        listeners.push({ event: args.event, handler: args.handler, id })
        return id
      }
      case 'plugin:event|unlisten': {
        const i = listeners.findIndex((l) => l.id === args.eventId)
        if (i >= 0) listeners.splice(i, 1)
        return null
      }
      case 'get_node_id':
        return state.nodeId
      case 'get_node_registry':
        return JSON.parse(JSON.stringify(state.registry))
      case 'get_sync_state':
        return { nodes: state.registry, targets: {} }
      case 'get_targets':
        return JSON.parse(JSON.stringify(state.targets))
      case 'update_node_info': {
        const own = state.registry[state.nodeId]
        if (own) own.operator = args.operator
        return null
      }
      case 'update_target': {
        const t = JSON.parse(JSON.stringify(args.target))
        const i = state.targets.findIndex((x) => x.id === t.id)
        if (i >= 0) state.targets[i] = t
        else state.targets.push(t)
        if (state.echoUpdates) setTimeout(() => emit('sync-updated', null), 0)
        return null
      }
      case 'calc_intercept':
        return JSON.parse(JSON.stringify(state.intercept))
      default:
        throw new Error('unknown command ' + cmd)
    }
  }

  w[pageObjectName] = {
    invoke(cmd: string, args: any) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() })
      if (state.failing[cmd] !== undefined) return Promise.reject(state.failing[cmd])
      try {
        return Promise.resolve(answer(cmd, args ?? {}))
      } catch (e) {
        return Promise.reject(String(e))
      }
    },
    transformCallback(cb: (m: any) => void) {
      const id = nextId++
      callbacks.set(id, cb)
      return id
    },
  }
  w.__FAKE__ = {
    state,
    calls,
    emit,
    // The invokes the application made, without the event plugin's own.
    appCalls: () => calls.filter((c) => !c.cmd.startsWith('plugin:')),
    listenerCount: (event: string) => listeners.filter((l) => l.event === event).length,
  }
}
