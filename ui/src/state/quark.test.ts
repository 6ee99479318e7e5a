import { describe, expect, it, vi } from "vitest";
import { BusRegistry, fusion, joinKinds, nucleus, registerKind, resolveKind } from "./index";

describe("cell assignment", () => {
  it.each([
    ["the same number", 5, 5, 0],
    ["the same array object", null, null, 0],
    ["NaN again", NaN, NaN, 1],
    ["a new array with the same content", [1], [1], 1],
    ["a different number", 1, 2, 1],
  ])("assigning %s notifies %#", (_label, first, second, expected) => {
    const shared = [1, 2];
    const a = first === null ? shared : first;
    const b = second === null ? shared : second;
    const cell = nucleus();
    cell(a);
    const seen: unknown[] = [];
    cell.up((v) => seen.push(v));
    seen.length = 0; // drop the immediate call of up
    cell(b);
    expect(seen.length).toBe(expected);
  });

  it("without dedup, the same value notifies again", () => {
    const cell = nucleus({ dedup: false, value: 1 });
    const listener = vi.fn();
    cell.up(listener);
    listener.mockClear();
    cell(1);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("a transform can reshape or drop an assignment", () => {
    const cell = nucleus({ pipe: (v: number) => (v < 0 ? undefined : v * 2) });
    const listener = vi.fn();
    cell.up(listener);
    cell(3);
    cell(-1);
    expect(cell()).toBe(6);
    expect(listener.mock.calls.map((c) => c[0])).toEqual([6]);
  });

  it("a stateless cell notifies with the new value but keeps the old one", () => {
    const cell = nucleus({ stateless: true, value: "old" });
    const listener = vi.fn();
    cell.up(listener);
    listener.mockClear();
    cell("new");
    expect(listener).toHaveBeenCalledWith("new", cell);
    expect(cell()).toBe("old");
  });

  it("up calls at once only when the cell holds a value", () => {
    const empty = nucleus();
    const full = nucleus({ value: 0 });
    const a = vi.fn();
    const b = vi.fn();
    empty.up(a);
    full.up(b);
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledWith(0, full);
  });

  it("listeners run in the order added and down removes one occurrence", () => {
    const cell = nucleus();
    const order: string[] = [];
    const first = () => order.push("first");
    const second = () => order.push("second");
    cell.up(first).up(second).up(first);
    cell.down(first);
    cell(1);
    expect(order).toEqual(["second", "first"]);
    expect(cell._awake).toBe(true);
    cell.down(second).down(first);
    expect(cell._awake).toBe(false);
  });

  it("an assignment made by a listener of the same cell is ignored", () => {
    const cell = nucleus();
    cell.up((v: number) => {
      if (v < 10) cell(v + 100);
    });
    cell(1);
    expect(cell()).toBe(1);
  });

  it("a throwing listener reaches the assigner and stops later listeners", () => {
    const cell = nucleus();
    const later = vi.fn();
    let armed = true;
    cell.up(() => {
      if (armed) {
        armed = false;
        throw new Error("boom");
      }
    });
    cell.up(later);
    expect(() => cell(1)).toThrow("boom");
    expect(later).not.toHaveBeenCalled();
    expect(cell()).toBe(1);
    cell(2); // the cell is not left stuck in its set routine
    expect(later).toHaveBeenCalledWith(2, cell);
  });

  it("silent stores without notifying", () => {
    const cell = nucleus();
    const listener = vi.fn();
    cell.up(listener);
    cell.silent(4);
    expect(cell()).toBe(4);
    expect(listener).not.toHaveBeenCalled();
  });

  it("emits AWAKE on the first assignment of a realm cell, even one created with a value", () => {
    const seen: any[] = [];
    BusRegistry.getRealm("awake-test").on("AWAKE", (m) => seen.push(m.data));
    const cell = nucleus({ realm: "awake-test", id: "c", value: 1 });
    cell(2);
    cell(3);
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ id: "c", value: 2 });
    expect(seen[0].quark).toBe(cell);
  });

  it("emits its change event, scoped when it has a scope", () => {
    const bus = BusRegistry.getRealm("change-test");
    const plain = vi.fn();
    const scoped = vi.fn();
    bus.on("CHANGE", plain);
    bus.onScope("model", "UPDATED", scoped);
    nucleus({ realm: "change-test", id: "a", emitChanges: true })(1);
    nucleus({ realm: "change-test", id: "b", emitChanges: true, emitChangeName: "UPDATED", scope: "model.b" })(2);
    expect(plain).toHaveBeenCalledWith({ event: "CHANGE", data: { id: "a", value: 1 } });
    expect(scoped).toHaveBeenCalledWith({
      event: "UPDATED",
      data: { id: "b", value: 2 },
      scope: "model",
      originalScope: "model.b",
    });
  });

  it("decay drops listeners and marks", () => {
    const cell = nucleus({ value: 1 });
    const listener = vi.fn();
    cell.up(listener);
    listener.mockClear();
    cell.decay();
    cell(2);
    expect(listener).not.toHaveBeenCalled();
    expect(cell._awake).toBe(false);
  });
});

describe("kinds", () => {
  it("orders plugins by order, later (lower order) plugins winning a method name", () => {
    const created: string[] = [];
    registerKind(
      "k-order",
      { name: "low", order: 1, onCreate: () => created.push("low"), methods: { who: () => "low" } },
      { name: "high", order: 9, onCreate: () => created.push("high"), methods: { who: () => "high" } },
    );
    const cell: any = nucleus({ kind: "k-order" });
    expect(created).toEqual(["high", "low"]);
    expect(cell.who()).toBe("low");
  });

  it("a cell keeps the registry it was made with", () => {
    const before: any = nucleus({ kind: "k-late" });
    registerKind("k-late", { methods: { extra: () => 42 } });
    const after: any = nucleus({ kind: "k-late" });
    expect(before.extra).toBeUndefined();
    expect(after.extra()).toBe(42);
  });

  it("resolves kind texts by whitespace runs and caches them", () => {
    registerKind("k-a", { methods: { a: () => "a" } });
    registerKind("k-b", { methods: { b: () => "b" } });
    const text = joinKinds("k-a", "k-b");
    expect(text).toBe("k-a k-b");
    expect(resolveKind(text)).toBe(resolveKind(text));
    const cell: any = nucleus({ kind: "  k-a \t k-b  nothing-here" });
    expect([cell.a(), cell.b()]).toEqual(["a", "b"]);
    expect(resolveKind("")._plugins).toEqual([]);
  });

  it("extra plugins of one cell come after its kind's", () => {
    registerKind("k-extra", { methods: { tag: () => "kind" } });
    const cell: any = nucleus({ kind: "k-extra", plugins: [{ methods: { tag: () => "own" } }] });
    expect(cell.tag()).toBe("own");
  });
});

describe("derived cells", () => {
  it("alive waits until every source holds a value; any always computes", () => {
    const a = nucleus();
    const b = nucleus({ value: 2 });
    const alive = fusion(a, b).alive((x, y) => x + y);
    const any = fusion(a, b).any((x, y) => `${x}/${y}`);
    expect(alive()).toBeUndefined();
    expect(any()).toBe("undefined/2");
    a(1);
    expect(alive()).toBe(3);
    a(undefined);
    expect(alive()).toBe(3); // keeps its previous value
  });

  it("computes once at creation and once per later change", () => {
    const a = nucleus({ value: 1 });
    const b = nucleus({ value: 2 });
    const fn = vi.fn((x: number, y: number) => x * y);
    const product = fusion(a, b).alive(fn);
    expect(fn).toHaveBeenCalledTimes(1);
    b(5);
    expect(product()).toBe(5);
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it("reads undefined for good once a source decays", () => {
    const a = nucleus({ value: 1 });
    const b = nucleus({ value: 1 });
    const sum = fusion(a, b).any((x, y) => (x ?? 0) + (y ?? 0));
    a.decay();
    expect(sum()).toBeUndefined();
    b(10);
    expect(sum()).toBeUndefined();
  });
});
