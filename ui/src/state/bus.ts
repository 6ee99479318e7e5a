// Named event realms. One registry per page; a realm's bus is made on first use and kept.

export type BusListener = (message: any) => void;

let busCounter = 0;

function deliver(listener: BusListener, message: any): void {
  try {
    listener(message);
  } catch (error) {
    // One broken listener must not starve the ones after it.
    console.error("[QuantumBus] Error in listener:", error);
  }
}

export class QuantumBus {
  _events = new Map<string, Set<BusListener>>();
  _eventCounts = new Map<string, number>();
  _scopes = new Map<string, Map<string, Set<BusListener>>>();
  _wildcardListeners = new Set<BusListener>();
  index: number;
  _realmName: string;

  constructor(realmName: string) {
    this.index = ++busCounter;
    this._realmName = realmName;
  }

  on(name: string, listener: BusListener): this {
    if (name === "*:*") {
      BusRegistry.onWildcard(listener);
    } else if (name === "*") {
      this._wildcardListeners.add(listener);
    } else if (name.indexOf(":") > 0) {
      const [realm, event] = splitCrossRealm(name);
      BusRegistry.subscribeToRealm(this._realmName, realm, event, listener);
    } else {
      let set = this._events.get(name);
      if (!set) this._events.set(name, (set = new Set()));
      set.add(listener);
      this._eventCounts.set(name, (this._eventCounts.get(name) ?? 0) + 1);
    }
    return this;
  }

  off(name: string, listener?: BusListener): this {
    if (name === "*:*") {
      BusRegistry.offWildcard(listener);
    } else if (name === "*") {
      if (listener) this._wildcardListeners.delete(listener);
      else this._wildcardListeners.clear();
    } else if (name.indexOf(":") > 0) {
      const [realm, event] = splitCrossRealm(name);
      BusRegistry.unsubscribeFromRealm(this._realmName, realm, event);
    } else if (!listener) {
      this._events.delete(name);
      this._eventCounts.delete(name);
    } else {
      const set = this._events.get(name);
      if (set && set.delete(listener)) {
        const count = (this._eventCounts.get(name) ?? 1) - 1;
        if (set.size === 0) {
          this._events.delete(name);
          this._eventCounts.delete(name);
        } else {
          this._eventCounts.set(name, count);
        }
      }
    }
    return this;
  }

  onScope(scope: string, event: string, listener: BusListener): this {
    let byEvent = this._scopes.get(scope);
    if (!byEvent) this._scopes.set(scope, (byEvent = new Map()));
    let set = byEvent.get(event);
    if (!set) byEvent.set(event, (set = new Set()));
    set.add(listener);
    return this;
  }

  offScope(scope: string, event: string, listener: BusListener): this {
    const byEvent = this._scopes.get(scope);
    const set = byEvent?.get(event);
    if (byEvent && set) {
      set.delete(listener);
      if (set.size === 0) byEvent.delete(event);
      if (byEvent.size === 0) this._scopes.delete(scope);
    }
    return this;
  }

  emit(event: string, data?: any): void {
    const realm = this._realmName;
    const listeners = this._events.get(event);
    if (listeners) for (const l of [...listeners]) deliver(l, { event, data });
    for (const l of [...this._wildcardListeners]) deliver(l, { event, data, realm });
    BusRegistry.notifyCrossRealmSubscribers(realm, event, data);
    for (const l of [...BusRegistry.wildcardListeners]) deliver(l, { event, data, realm });
  }

  emitInScope(scope: string, event: string, data?: any): void {
    const realm = this._realmName;
    const parts = scope.split(".");
    for (let i = parts.length; i >= 1; i--) {
      const level = parts.slice(0, i).join(".");
      const set = this._scopes.get(level)?.get(event);
      if (set) for (const l of [...set]) deliver(l, { event, data, scope: level, originalScope: scope });
    }
    const listeners = this._events.get(event);
    if (listeners) for (const l of [...listeners]) deliver(l, { event, data, scope });
    for (const l of [...this._wildcardListeners]) deliver(l, { event, data, scope, realm });
    BusRegistry.notifyCrossRealmSubscribers(realm, event, data);
  }

  hasListeners(event: string): boolean {
    return (this._events.get(event)?.size ?? 0) > 0;
  }

  clearEvent(event: string): void {
    this._events.delete(event);
    this._eventCounts.delete(event);
  }

  clear(): void {
    this._events.clear();
    this._eventCounts.clear();
    this._wildcardListeners.clear();
  }
}

function splitCrossRealm(name: string): [string, string] {
  const at = name.indexOf(":");
  return [name.slice(0, at), name.slice(at + 1)];
}

export const BusRegistry = {
  realms: new Map<string, QuantumBus>(),
  wildcardListeners: new Set<BusListener>(),
  crossRealmSubscriptions: new Map<string, BusListener>(),

  getRealm(name: string): QuantumBus {
    let bus = this.realms.get(name);
    if (!bus) this.realms.set(name, (bus = new QuantumBus(name)));
    return bus;
  },

  subscribeToRealm(subscriber: string, realm: string, event: string, listener: BusListener): void {
    this.crossRealmSubscriptions.set(`${subscriber}:${realm}:${event}`, listener);
  },

  unsubscribeFromRealm(subscriber: string, realm: string, event: string): void {
    this.crossRealmSubscriptions.delete(`${subscriber}:${realm}:${event}`);
  },

  notifyCrossRealmSubscribers(realm: string, event: string, data?: any): void {
    for (const [key, listener] of [...this.crossRealmSubscriptions]) {
      const parts = key.split(":");
      if (parts[1] === realm && parts[2] === event) deliver(listener, { event, data });
    }
  },

  onWildcard(listener: BusListener): void {
    this.wildcardListeners.add(listener);
  },

  offWildcard(listener?: BusListener): void {
    if (listener) this.wildcardListeners.delete(listener);
    else this.wildcardListeners.clear();
  },

  emit(realm: string, event: string, data?: any): void {
    this.getRealm(realm).emit(event, data);
  },

  broadcast(event: string, data: any, realm?: string): void {
    for (const l of [...this.wildcardListeners]) deliver(l, { event, data, realm });
  },

  hasListeners(realm: string, event: string): boolean {
    return this.realms.get(realm)?.hasListeners(event) ?? false;
  },
};
