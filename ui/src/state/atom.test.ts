import { describe, expect, it, vi } from "vitest";
import { computed, nextTick, watch } from "vue";
import { atom, fx, installVueBridge, nucleus, orbit } from "./index";

installVueBridge();

describe("Vue bridge", () => {
  it("makes a cell a shallow reference that Vue tracks", () => {
    const cell = nucleus({ value: [1] });
    expect((cell as any).__v_isRef).toBe(true);
    const doubled = computed(() => cell.value.map((x: number) => x * 2));
    expect(doubled.value).toEqual([2]);
    cell.value.push(2); // in place: not seen
    expect(doubled.value).toEqual([2]);
    cell([3]);
    expect(doubled.value).toEqual([6]);
  });

  it("assigning value notifies listeners and Vue without dedup", async () => {
    const cell = nucleus({ value: 1, pipe: (v: number) => v * 10 });
    const listener = vi.fn();
    const watched = vi.fn();
    cell.up(listener);
    listener.mockClear();
    watch(() => cell.value, watched);
    cell.value = 1;
    expect(listener).toHaveBeenCalledWith(1, cell); // no transform, no dedup
    cell(2);
    await nextTick();
    expect(cell()).toBe(20);
    expect(watched).toHaveBeenCalled();
  });
});

class Counter {
  count = 1;
  step = 2;
  _hidden = "h";
  $plain = "p";
  callback = () => "first";

  get doubled() {
    return this.count * 2;
  }

  get constant() {
    return 42;
  }

  get branchy() {
    // Reads step only when count is large: the capture run sees count alone.
    return this.count > 5 ? this.step : 0;
  }

  bump() {
    this.count = this.count + 1;
  }
}

describe("models", () => {
  it("turns fields into cells and getters into derived cells", () => {
    const c = atom(Counter);
    expect(c.doubled).toBe(2);
    c.bump();
    expect(c.count).toBe(2);
    expect(c.doubled).toBe(4);
    expect(typeof (c as any).$count).toBe("function");
    expect((c as any).$doubled()).toBe(4);
    expect(c.$._nucl.has("doubled")).toBe(true);
  });

  it("a getter that read no field is a constant cell", () => {
    const c = atom(Counter);
    expect(c.constant).toBe(42);
    expect((c as any).$constant._edges).toEqual([]);
  });

  it("fixes a getter's dependencies in its one capture run", () => {
    const c = atom(Counter);
    c.count = 10;
    expect(c.branchy).toBe(2);
    c.step = 7; // not a captured dependency
    expect(c.branchy).toBe(2);
    c.count = 11;
    expect(c.branchy).toBe(7);
  });

  it("treats _ fields as hidden cells, $ fields and late fields as plain properties", () => {
    const c: any = atom(Counter);
    expect(Object.keys(c)).toEqual(["count", "step", "$plain", "callback"]);
    expect(typeof c.$_hidden).toBe("function");
    expect(c.$plain).toBe("p");
    c.late = 1;
    expect(c.$late).toBeUndefined();
  });

  it("hands out function fields bound once, so a later change is not seen", () => {
    const c: any = atom(Counter);
    expect(c.callback()).toBe("first");
    c.callback = () => "second";
    expect(c.callback()).toBe("first");
    expect(c.bump).toBe(c.bump);
  });

  it("keeps one singleton and one instance per key text", () => {
    class Keyed {
      arg: unknown;
      constructor(arg?: unknown) {
        this.arg = arg ?? "none";
      }
    }
    const Factory = atom.define(Keyed, { name: "Keyed" });
    expect(Factory.get()).toBe(Factory.get());
    expect(Factory()).toBe(Factory.get());
    const byText = Factory.get("a");
    expect(Factory.get({ id: "a" })).toBe(byText);
    expect(byText.arg).toBe("a");
    expect(Factory.get().arg).toBe("none");
    expect(Factory.size()).toBe(2);
    Factory.decay("a");
    expect(Factory.has("a")).toBe(false);
    expect(Factory.get("a")).not.toBe(byText);
  });

  it("names cells after the instance and scopes them after the factory", () => {
    class Named {
      x = 1;
    }
    const inst: any = atom.define(Named, { name: "Named" }).get();
    expect(inst.$x.id).toBe("Named#$.x");
    expect(inst.$x._scope).toBe("Named.x");
  });

  it("warns about a marker kind that repeats the model's field kind", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    class Dup {
      x = orbit("nucleus", 1);
      y = orbit("std", 2);
    }
    const inst = atom(Dup);
    expect(inst.x).toBe(1);
    expect(inst.y).toBe(2);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith(
      '[Atom] Warning: Duplicate kinds detected: "nucleus". Global: "nucleus", Local: "nucleus"',
    );
  });

  it("wires field-listener and bus-event methods, and detaches them on decay", () => {
    const seen: unknown[] = [];
    class Hooked {
      mode = "a";
      _mode_up(v: string) {
        seen.push("mode:" + v);
      }
      _on_ping(m: any) {
        seen.push("ping:" + m.data);
      }
    }
    const inst: any = atom(Hooked, { realm: "hook-realm" });
    inst.mode = "b";
    inst.$.bus.emit("ping", 1);
    inst.$.decay();
    inst.$.bus.emit("ping", 2);
    expect(seen).toEqual(["mode:a", "mode:b", "ping:1"]);
  });

  it("a getter that fails at build still builds the model and recomputes later", () => {
    class Fragile {
      list: number[] | null = null;
      get size() {
        return this.list!.length;
      }
    }
    const f = atom(Fragile);
    expect(f.size).toBeUndefined();
    f.list = [1, 2];
    expect(f.size).toBe(2);
  });

  it("store fields drive Vue computed values", () => {
    const c = atom(Counter);
    const view = computed(() => `${c.count}:${c.doubled}`);
    expect(view.value).toBe("1:2");
    c.bump();
    expect(view.value).toBe("2:4");
  });
});

describe("streams", () => {
  it("a stream over a cell with a value hands it over at once; take counts for the whole stream", () => {
    const cell = nucleus({ value: 1 });
    const got: number[] = [];
    fx<number>(cell)
      .take(1)
      .up((v) => got.push(v));
    cell(2);
    expect(got).toEqual([1]);
  });

  it("map, filter, distinct and skip compose", () => {
    const cell = nucleus({ value: 0 });
    const got: number[] = [];
    const stop = fx<number>(cell)
      .map((v) => Math.floor(v / 2))
      .distinct()
      .filter((v) => v !== 3)
      .skip(1)
      .up((v) => got.push(v));
    for (const v of [1, 2, 3, 4, 6, 7, 8]) cell(v);
    stop();
    cell(100);
    expect(got).toEqual([2, 4]);
  });

  it("a combination sends every source's value on each change", () => {
    const a = nucleus({ value: 1 });
    const b = nucleus();
    const got: unknown[] = [];
    const s = fx([a, b]);
    s.up((v) => got.push(v));
    b("x");
    expect(got).toEqual([[1, undefined], [1, "x"]]);
    expect(s.value).toEqual([1, "x"]);
  });

  it("debounce forwards only the last value of a burst", () => {
    vi.useFakeTimers();
    try {
      const cell = nucleus();
      const got: number[] = [];
      fx<number>(cell)
        .debounce(100)
        .up((v) => got.push(v));
      cell(1);
      cell(2);
      vi.advanceTimersByTime(99);
      cell(3);
      vi.advanceTimersByTime(100);
      expect(got).toEqual([3]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("async drops superseded results and logs failures", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const cell = nucleus();
    const resolvers: ((v: string) => void)[] = [];
    const got: string[] = [];
    fx<number>(cell)
      .async((v) =>
        v < 0 ? Promise.reject(new Error("bad")) : new Promise<string>((resolve) => resolvers.push(resolve)),
      )
      .up((v) => got.push(v));
    cell(1);
    cell(2);
    resolvers[0]("one");
    resolvers[1]("two");
    await new Promise((r) => setTimeout(r, 0));
    cell(-1);
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual(["two"]);
    expect(error).toHaveBeenCalledWith("Fx Async Error:", expect.any(Error));
  });

  it("wraps a constant", () => {
    const s = fx(5);
    const l = vi.fn();
    s.up(l);
    expect(s.value).toBe(5);
    expect(l).not.toHaveBeenCalled();
  });
});
