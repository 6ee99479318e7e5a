// Makes every cell a shallow Vue reference: reading `value` inside a render, computed or watcher
// registers a dependency, and every notification re-runs them. Shallow on purpose: stores always
// assign new arrays and objects instead of changing them in place.

import { track, trigger, TrackOpTypes, TriggerOpTypes } from "@vue/reactivity";
import { registerKind, type Cell, type CellPlugin } from "./quark";

export const VUE_BRIDGE_SYMBOL = Symbol.for("nucl:vue");

export const vueBridgePlugin: CellPlugin = {
  name: "vue-nucl",
  symbol: VUE_BRIDGE_SYMBOL,
  order: 50,
  onCreate(cell: Cell) {
    const c = cell as any;
    c.__v_isRef = true;
    c.__v_isShallow = true;
    c._trigger = () => trigger(cell, TriggerOpTypes.SET, "value");
  },
  properties: {
    value: {
      configurable: true,
      get(this: Cell) {
        track(this, TrackOpTypes.GET, "value");
        return this._isDeep && this._state !== undefined ? this._state : this._value;
      },
      set(this: Cell, v: any) {
        this._value = v;
        this.notify();
      },
    },
  },
};

export function installVueBridge(options: { global?: boolean } = { global: true }): void {
  registerKind("vue", vueBridgePlugin);
  if (options.global) {
    registerKind("+", vueBridgePlugin);
    registerKind("nucleus", vueBridgePlugin);
  }
}
