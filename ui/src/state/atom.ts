// Models: a plain class whose instance fields become cells and whose getters become derived
// cells. A getter's dependencies are captured in one run at build time, so a getter must read
// every field it depends on unconditionally, before any branch.

import { BusRegistry, type BusListener, type QuantumBus } from "./bus";
import { fusion, joinKinds, nucleus, type Cell, type NucleusOptions } from "./quark";

export const ORBIT = Symbol.for("atom:orbit");

export interface Orbit<T = any> {
  kind: string;
  value: T;
  options?: NucleusOptions;
  [ORBIT]: true;
}

// Marks a field with extra kinds and cell options. Typed as the value so class fields keep
// their natural types.
export function orbit<T>(kind: string, value: T, options?: NucleusOptions): T {
  return { kind, value, options, [ORBIT]: true } as unknown as T;
}

function isOrbit(x: any): x is Orbit {
  return x !== null && typeof x === "object" && x[ORBIT] === true;
}

export interface AtomOptions {
  name?: string;
  realm?: string;
  scope?: string;
  nuclearKind?: string;
  emitChanges?: boolean;
  emitChangeName?: string;
  constructorArgs?: any[];
  plugins?: ModelPlugin[];
  kind?: string;
}

export interface ModelSchema {
  getters: { name: string; get: () => any }[];
  fieldHooks: { field: string; method: string }[];
  eventHooks: { event: string; method: string }[];
}

export interface ModelPlugin {
  name?: string;
  onAnalyze?: (ctx: { model: Function; schema: ModelSchema }) => void;
  onInit?: (instance: any) => void;
  onDecay?: (raw: any) => void;
}

export interface ModelHandle {
  bus: QuantumBus;
  options: AtomOptions;
  _nucl: Map<string, Cell>;
  _tracking: (names: Set<string> | null) => void;
  addDisposer: (fn: () => void) => void;
  on: (event: string, listener: BusListener) => () => void;
  decay: () => void;
}

function protoChain(model: Function): object[] {
  const levels: object[] = [];
  let proto = model.prototype;
  while (proto && proto !== Object.prototype) {
    levels.push(proto);
    proto = Object.getPrototypeOf(proto);
  }
  return levels; // most derived first
}

export const computedPlugin: ModelPlugin = {
  name: "computed",
  onAnalyze({ model, schema }) {
    const seen = new Set<string>();
    const perLevel: { name: string; get: () => any }[][] = [];
    for (const proto of protoChain(model)) {
      const level: { name: string; get: () => any }[] = [];
      for (const name of Object.getOwnPropertyNames(proto)) {
        if (name === "constructor" || name.startsWith("$") || seen.has(name)) continue;
        const d = Object.getOwnPropertyDescriptor(proto, name);
        if (!d || typeof d.get !== "function") continue;
        seen.add(name);
        level.push({ name, get: d.get });
      }
      perLevel.push(level);
    }
    schema.getters.push(...perLevel.reverse().flat());
  },
};

export const conventionsPlugin: ModelPlugin = {
  name: "conventions",
  onAnalyze({ model, schema }) {
    const seen = new Set<string>();
    for (const proto of protoChain(model)) {
      for (const name of Object.getOwnPropertyNames(proto)) {
        if (name === "constructor" || seen.has(name)) continue;
        const d = Object.getOwnPropertyDescriptor(proto, name);
        if (!d || typeof d.value !== "function") continue;
        seen.add(name);
        if (name.startsWith("_on_") && name.length > 4) {
          schema.eventHooks.push({ event: name.slice(4), method: name });
        } else if (name.startsWith("_") && name.endsWith("_up") && name.length > 4) {
          schema.fieldHooks.push({ field: name.slice(1, -3), method: name });
        }
      }
    }
  },
};

// Model kinds stay empty in this program; the table is here so `kind` has something to name.
const modelKinds = new Map<string, ModelPlugin[]>();

export function registerModelKind(kind: string, ...plugins: ModelPlugin[]): void {
  modelKinds.set(kind, [...(modelKinds.get(kind) ?? []), ...plugins]);
}

function pluginsFor(options: AtomOptions): ModelPlugin[] {
  if (options.plugins) return options.plugins;
  if (options.kind) {
    return options.kind
      .split(/\s+/)
      .filter(Boolean)
      .flatMap((k) => modelKinds.get(k) ?? []);
  }
  return [computedPlugin, conventionsPlugin];
}

let instanceCounter = 0;

type Builder = (options: AtomOptions, args: any[]) => any;

const builders = new WeakMap<Function, Builder>();

function builderFor(model: new (...args: any[]) => any, options: AtomOptions): Builder {
  const cached = builders.get(model);
  if (cached) return cached;
  const plugins = pluginsFor(options);
  const schema: ModelSchema = { getters: [], fieldHooks: [], eventHooks: [] };
  for (const p of plugins) p.onAnalyze?.({ model, schema });
  const builder: Builder = (opts, args) => buildInstance(model, schema, plugins, opts, args);
  builders.set(model, builder);
  return builder;
}

function duplicateKindWarning(global: string, local: string): void {
  const globalWords = new Set(global.split(/\s+/).filter(Boolean));
  const repeated = local.split(/\s+/).filter((w) => w && globalWords.has(w));
  if (repeated.length === 0) return;
  console.warn(
    `[Atom] Warning: Duplicate kinds detected: ${repeated.map((w) => `"${w}"`).join(", ")}. ` +
      `Global: "${global}", Local: "${local}"`,
  );
}

function buildInstance(
  model: new (...args: any[]) => any,
  schema: ModelSchema,
  plugins: ModelPlugin[],
  options: AtomOptions,
  args: any[],
): any {
  const displayName = options.name || model.name || "Atom";
  const instanceName = options.name ? options.name : `${displayName}#${++instanceCounter}`;
  const realm = options.realm || "root";
  const bus = BusRegistry.getRealm(realm);
  const nuclearKind = options.nuclearKind ?? "nucleus";

  const raw = new model(...args);
  const cells = new Map<string, Cell>();
  let capture: Set<string> | null = null;

  for (const key of Object.keys(raw)) {
    if (key.startsWith("$")) continue;
    let value = raw[key];
    let kind = nuclearKind;
    let extra: NucleusOptions = {};
    if (isOrbit(value)) {
      duplicateKindWarning(nuclearKind, value.kind);
      kind = joinKinds(nuclearKind, value.kind);
      extra = value.options ?? {};
      value = value.value;
    }
    const cellOptions: NucleusOptions = {
      kind,
      value,
      realm,
      id: `${instanceName}.${key}`,
      emitChanges: options.emitChanges,
      emitChangeName: options.emitChangeName,
    };
    if (options.scope) cellOptions.scope = `${options.scope}.${key}`;
    const cell = nucleus({ ...cellOptions, ...extra });
    cells.set(key, cell);
    Object.defineProperty(raw, key, {
      configurable: true,
      enumerable: !key.startsWith("_"),
      get() {
        capture?.add(key);
        return cell.value;
      },
      set(v) {
        cell(v);
      },
    });
    Object.defineProperty(raw, `$${key}`, { configurable: true, enumerable: false, value: cell });
  }

  for (const { name, get } of schema.getters) {
    const deps = new Set<string>();
    capture = deps;
    let initial: any;
    try {
      initial = get.call(raw);
    } catch {
      // Whatever was read before the error still counts as a dependency.
    }
    capture = null;
    const sources = [...deps].map((n) => cells.get(n)).filter((c): c is Cell => !!c);
    // The derived cell computes once at creation; a getter that failed its capture run would
    // fail there again and take the whole model down, so that first computation is forgiven.
    let first = true;
    const compute = () => {
      if (!first) return get.call(raw);
      first = false;
      try {
        return get.call(raw);
      } catch {
        return initial;
      }
    };
    const cell = sources.length > 0 ? fusion(...sources).alive(compute) : nucleus({ kind: "+", value: initial });
    cells.set(name, cell);
    Object.defineProperty(raw, name, {
      configurable: true,
      enumerable: false,
      get() {
        capture?.add(name);
        return cell.value;
      },
    });
    Object.defineProperty(raw, `$${name}`, { configurable: true, enumerable: false, value: cell });
  }

  const disposers: (() => void)[] = [];
  const boundMethods = new Map<PropertyKey, Function>();
  const handle: ModelHandle = {
    bus,
    options,
    _nucl: cells,
    _tracking(names) {
      capture = names;
    },
    addDisposer(fn) {
      disposers.push(fn);
    },
    on(event, listener) {
      bus.on(event, listener);
      const off = () => {
        bus.off(event, listener);
        const at = disposers.indexOf(off);
        if (at >= 0) disposers.splice(at, 1);
      };
      disposers.push(off);
      return off;
    },
    decay() {
      for (const fn of disposers.splice(0)) fn();
      for (const cell of cells.values()) cell.decay();
      cells.clear();
      boundMethods.clear();
      for (const p of plugins) p.onDecay?.(raw);
    },
  };
  Object.defineProperty(raw, "$", { configurable: true, enumerable: false, value: handle });

  for (const { field, method } of schema.fieldHooks) {
    const cell = cells.get(field);
    if (!cell) continue;
    const fn = raw[method].bind(raw);
    cell.up(fn);
    disposers.push(() => cell.down(fn));
  }
  for (const { event, method } of schema.eventHooks) {
    handle.on(event, raw[method].bind(raw));
  }

  const proxy: any = new Proxy(raw, {
    get(target, prop) {
      if (prop === "$") return handle;
      if (typeof prop === "string" && prop.length > 1 && prop.startsWith("$")) {
        const cell = cells.get(prop.slice(1));
        if (cell) return cell;
      }
      const v = Reflect.get(target, prop, target);
      if (typeof v === "function") {
        let bound = boundMethods.get(prop);
        if (!bound) boundMethods.set(prop, (bound = v.bind(proxy)));
        return bound;
      }
      return v;
    },
    set(target, prop, value) {
      return Reflect.set(target, prop, value, target);
    },
  });

  for (const p of plugins) p.onInit?.(proxy);
  return proxy;
}

export type ModelInstance<T> = T & { readonly $: ModelHandle };

export interface AtomFactory<T> {
  (key?: any): ModelInstance<T>;
  get(key?: any): ModelInstance<T>;
  create(args?: any[], overrides?: AtomOptions): ModelInstance<T>;
  decay(key: string): void;
  clear(): void;
  has(key: string): boolean;
  size(): number;
}

function keyText(key: any): string {
  if (typeof key === "string" || typeof key === "number") return String(key);
  if (key !== null && typeof key === "object" && "id" in key) return String(key.id);
  return "$";
}

function define<T>(model: new (...args: any[]) => T, options: AtomOptions = {}): AtomFactory<T> {
  const builder = builderFor(model, options);
  const factoryName = options.name || model.name || "Atom";
  const instances = new Map<string, any>();

  const get = (key?: any) => {
    const text = keyText(key);
    const existing = instances.get(text);
    if (existing) return existing;
    const single = text === "$";
    const instance = builder(
      {
        ...options,
        name: `${factoryName}#${text}`,
        scope: single ? factoryName : `${factoryName}.${text}`,
      },
      single ? [] : [key],
    );
    instances.set(text, instance);
    const handle: ModelHandle = instance.$;
    const decay = handle.decay;
    handle.decay = () => {
      if (instances.get(text) === instance) instances.delete(text);
      decay();
    };
    return instance;
  };

  const factory = ((key?: any) => get(key)) as AtomFactory<T>;
  factory.get = get;
  factory.create = (args?: any[], overrides: AtomOptions = {}) => {
    const opts = { ...options, ...overrides };
    return builder(opts, args ?? opts.constructorArgs ?? []);
  };
  factory.decay = (key: string) => instances.get(key)?.$.decay();
  factory.clear = () => {
    for (const instance of [...instances.values()]) instance.$.decay();
    instances.clear();
  };
  factory.has = (key: string) => instances.has(key);
  factory.size = () => instances.size;
  return factory;
}

export function atom<T>(model: new (...args: any[]) => T, options: AtomOptions = {}): ModelInstance<T> {
  return define(model, options).create(options.constructorArgs);
}
atom.define = define;
