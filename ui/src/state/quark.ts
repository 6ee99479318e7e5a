// Cells: callable value holders with listeners, plus the kind registry that gives them plugins.
// A cell keeps the registry it was made with, so plugins must be registered before the cells
// that should carry them exist.

import { BusRegistry, type QuantumBus } from "./bus";

export type CellListener = (value: any, cell: Cell) => void;

export interface CellPlugin {
  name?: string;
  symbol?: symbol;
  order?: number;
  onCreate?: (cell: Cell, options: NucleusOptions) => void;
  onDecay?: (cell: Cell) => void;
  onBeforeChange?: (cell: Cell, value: any) => void;
  onDeepChange?: (...args: any[]) => void;
  onInstall?: (registry: KindRegistry) => void;
  methods?: Record<string, (...args: any[]) => any>;
  properties?: PropertyDescriptorMap;
}

export interface KindRegistry {
  onCreate: (cell: Cell, options: NucleusOptions) => void;
  onDecay: (cell: Cell) => void;
  onBeforeChange: (cell: Cell, value: any) => void;
  handleWatch?: (...args: any[]) => void;
  haveDeepWatch: boolean;
  proto: any;
  _plugins: CellPlugin[];
}

export interface NucleusOptions {
  kind?: string;
  plugins?: CellPlugin[];
  value?: any;
  id?: string;
  realm?: string;
  scope?: string;
  pipe?: (value: any) => any;
  emitChanges?: boolean;
  emitChangeName?: string;
  dedup?: boolean;
  stateless?: boolean;
  immutable?: boolean;
}

export interface Cell<T = any> {
  (): T;
  (value: T): void;
  readonly uid: number;
  value: T;
  id?: string;
  realm?: string;
  bus?: QuantumBus;
  _scope?: string;
  _pipeFn?: (value: any) => any;
  _changeEventName?: string;
  _edges: CellListener[];
  _reg: KindRegistry;
  _value: T;
  _state?: any;
  _isDeep?: boolean;
  _isDeepAwake?: boolean;
  _watcher?: any;
  _awake: boolean;
  _hasRealm: boolean;
  _unset: boolean;
  _dedup: boolean;
  _stateless: boolean;
  _silent: boolean;
  _emitChanges: boolean;
  _piped: boolean;
  _running: boolean;
  _trigger?: () => void;
  _decayHooks?: (() => void)[];
  __q: true;
  isIm?: boolean;
  up(listener: CellListener): Cell<T>;
  down(listener: CellListener): Cell<T>;
  silent(value: T): Cell<T>;
  pipe(transform: (value: any) => any): Cell<T>;
  dedup(on?: boolean): Cell<T>;
  stateless(on?: boolean): Cell<T>;
  notify(): void;
  decay(): void;
}

let uidCounter = 0;

function storedValue(cell: Cell): any {
  return cell._isDeep && cell._state !== undefined ? cell._state : cell._value;
}

// The set routine. Listener errors are deliberately not caught: they reach the assigner.
function runSet(cell: Cell, input: any): void {
  let v = input;
  if (cell._pipeFn) {
    v = cell._pipeFn(v);
    if (v === undefined) return;
  }
  const wasUnset = cell._unset;
  cell._unset = false;
  if (cell._dedup && cell._value === v) return;
  if (!cell._stateless) cell._value = v;
  if (cell._silent) return;
  if (cell._hasRealm && wasUnset && cell.bus) {
    cell.bus.emit("AWAKE", { id: cell.id, value: v, quark: cell });
  }
  const edges = cell._edges;
  for (let i = 0; i < edges.length; i++) edges[i](v, cell);
  if (cell._trigger && !cell._stateless) cell._trigger();
  if (cell._emitChanges && cell.bus) {
    const name = cell._changeEventName ?? "CHANGE";
    if (cell._scope) cell.bus.emitInScope(cell._scope, name, { id: cell.id, value: v });
    else cell.bus.emit(name, { id: cell.id, value: v });
  }
}

function guardedSet(cell: Cell, v: any): void {
  cell._running = true;
  try {
    runSet(cell, v);
  } finally {
    cell._running = false;
  }
}

// Base prototype of every cell. It sits on Function.prototype so cells stay callable objects.
export const quark: any = Object.create(Function.prototype, {
  value: {
    configurable: true,
    get(this: Cell) {
      return storedValue(this);
    },
    set(this: Cell, v: any) {
      this._value = v;
      this._unset = false;
      if (!this._running) guardedSet(this, v);
    },
  },
});

Object.assign(quark, {
  up(this: Cell, listener: CellListener) {
    this._edges.push(listener);
    this._awake = true;
    const v = storedValue(this);
    if (v !== undefined) listener(v, this);
    return this;
  },
  down(this: Cell, listener: CellListener) {
    const at = this._edges.indexOf(listener);
    if (at >= 0) this._edges.splice(at, 1);
    this._awake = this._edges.length > 0;
    return this;
  },
  silent(this: Cell, v: any) {
    this._silent = true;
    try {
      guardedSet(this, v);
    } finally {
      this._silent = false;
    }
    return this;
  },
  pipe(this: Cell, transform: (value: any) => any) {
    this._pipeFn = transform;
    this._piped = true;
    return this;
  },
  dedup(this: Cell, on = true) {
    this._dedup = on;
    return this;
  },
  stateless(this: Cell, on = true) {
    this._stateless = on;
    return this;
  },
  notify(this: Cell) {
    const v = storedValue(this);
    const edges = this._edges;
    for (let i = 0; i < edges.length; i++) edges[i](v, this);
    if (this._trigger) this._trigger();
  },
  decay(this: Cell) {
    this._reg.onDecay(this);
    const hooks = this._decayHooks ?? [];
    this._decayHooks = [];
    this._edges = [];
    this._awake = false;
    this._hasRealm = false;
    this._unset = false;
    this._dedup = false;
    this._stateless = false;
    this._silent = false;
    this._emitChanges = false;
    this._piped = false;
    for (const hook of hooks) hook();
  },
});

// ---- kinds -------------------------------------------------------------------------------

const kindTable = new Map<string, CellPlugin[]>();
const resolvedCache = new Map<string, KindRegistry>();

function compose<A extends any[]>(fns: ((...args: A) => void)[]): (...args: A) => void {
  if (fns.length === 0) return () => {};
  if (fns.length === 1) return fns[0];
  return (...args: A) => {
    for (const fn of fns) fn(...args);
  };
}

function buildRegistry(plugins: CellPlugin[]): KindRegistry {
  // Highest order first; Array.prototype.sort is stable, so equal orders keep registration order.
  const sorted = [...plugins].sort((a, b) => (b.order ?? 0) - (a.order ?? 0));
  const hooks = <K extends keyof CellPlugin>(key: K) =>
    sorted.map((p) => p[key]).filter((f): f is NonNullable<CellPlugin[K]> => typeof f === "function") as any[];
  const deep = hooks("onDeepChange");
  const proto = Object.create(quark);
  const registry: KindRegistry = {
    onCreate: compose(hooks("onCreate")),
    onDecay: compose(hooks("onDecay")),
    onBeforeChange: compose(hooks("onBeforeChange")),
    handleWatch: deep.length > 0 ? compose(deep) : undefined,
    haveDeepWatch: deep.length > 0,
    proto,
    _plugins: sorted,
  };
  for (const p of sorted) p.onInstall?.(registry);
  for (const p of sorted) {
    if (p.methods) Object.assign(proto, p.methods);
    if (p.properties) Object.defineProperties(proto, p.properties);
  }
  return registry;
}

export function registerKind(kind: string, ...plugins: CellPlugin[]): void {
  const list = kindTable.get(kind) ?? [];
  list.push(...plugins);
  kindTable.set(kind, list);
  resolvedCache.clear();
}

export function resolveKind(text: string): KindRegistry {
  const cached = resolvedCache.get(text);
  if (cached) return cached;
  const names = text.split(/\s+/).filter((n) => n !== "");
  const plugins: CellPlugin[] = [];
  for (const name of names) plugins.push(...(kindTable.get(name) ?? []));
  const registry = buildRegistry(plugins);
  resolvedCache.set(text, registry);
  return registry;
}

export function joinKinds(...kinds: string[]): string {
  const text = kinds.join(" ");
  resolveKind(text);
  return text;
}

// ---- cells -------------------------------------------------------------------------------

export function nucleus<T = any>(options: NucleusOptions = {}): Cell<T> {
  const base = resolveKind(options.kind ?? "+");
  const reg = options.plugins && options.plugins.length > 0 ? buildRegistry([...base._plugins, ...options.plugins]) : base;

  const cell = function (this: unknown, ...args: any[]) {
    if (args.length === 0) return storedValue(cell);
    if (cell._running) return;
    cell._reg.onBeforeChange(cell, args[0]);
    guardedSet(cell, args[0]);
  } as unknown as Cell<T>;
  Object.setPrototypeOf(cell, reg.proto);

  const c = cell as any;
  c.uid = ++uidCounter;
  c._edges = [];
  c._reg = reg;
  c._awake = false;
  c._unset = true;
  c._dedup = options.dedup !== false;
  c._stateless = !!options.stateless;
  c._silent = false;
  c._running = false;
  c._emitChanges = !!options.emitChanges;
  c._piped = false;
  c._hasRealm = false;
  c.__q = true;
  c._isDeep = false;
  c._state = undefined;
  c._isDeepAwake = false;
  c._watcher = undefined;
  c._value = options.value;
  if (options.id !== undefined) c.id = options.id;
  if (options.realm !== undefined) {
    c.realm = options.realm;
    c.bus = BusRegistry.getRealm(options.realm);
    c._hasRealm = true;
  }
  if (options.scope !== undefined) c._scope = options.scope;
  if (options.pipe) {
    c._pipeFn = options.pipe;
    c._piped = true;
  }
  if (options.emitChangeName !== undefined) c._changeEventName = options.emitChangeName;
  if (options.immutable) c.isIm = true;
  reg.onCreate(cell, options);
  return cell;
}

export function isCell(x: any): x is Cell {
  return typeof x === "function" && x.__q === true;
}

// Internal: lets derived cells learn that a source has gone.
export function onCellDecay(cell: Cell, hook: () => void): void {
  (cell._decayHooks ??= []).push(hook);
}

// ---- derived cells -----------------------------------------------------------------------

function derive(sources: Cell[], fn: (...values: any[]) => any, requireAll: boolean): Cell {
  const result = nucleus({ kind: "+" });
  let dead = false;
  const compute = () => {
    if (dead) {
      result(undefined);
      return;
    }
    const values = sources.map((s) => s());
    if (requireAll && values.some((v) => v === undefined)) return;
    result(fn(...values));
  };
  compute();
  let subscribing = true;
  const listener = () => {
    if (!subscribing) compute();
  };
  for (const s of sources) s.up(listener);
  subscribing = false;
  for (const s of sources) {
    onCellDecay(s, () => {
      if (dead) return;
      dead = true;
      for (const other of sources) other.down(listener);
      result(undefined);
    });
  }
  return result;
}

export function fusion(...sources: Cell[]) {
  return {
    alive: (fn: (...values: any[]) => any) => derive(sources, fn, true),
    any: (fn: (...values: any[]) => any) => derive(sources, fn, false),
  };
}
