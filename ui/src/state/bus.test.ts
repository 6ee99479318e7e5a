import { describe, expect, it, vi } from "vitest";
import { BusRegistry } from "./index";

describe("bus delivery", () => {
  it("delivers to event, realm-wide, cross-realm and global listeners in that order", () => {
    const order: string[] = [];
    const alpha = BusRegistry.getRealm("order-alpha");
    const beta = BusRegistry.getRealm("order-beta");
    const global = (m: any) => m.realm === "order-alpha" && order.push("global:" + m.realm);
    alpha.on("ping", (m) => order.push("event:" + m.data));
    alpha.on("*", (m) => order.push("realm:" + m.realm));
    beta.on("order-alpha:ping", (m) => order.push("cross:" + m.event));
    alpha.on("*:*", global);
    alpha.emit("ping", 7);
    alpha.off("*:*", global);
    expect(order).toEqual(["event:7", "realm:order-alpha", "cross:ping", "global:order-alpha"]);
  });

  it("a global wildcard hears an event once, with its realm", () => {
    const heard = vi.fn();
    BusRegistry.onWildcard(heard);
    BusRegistry.emit("wild-realm", "x", 1);
    BusRegistry.offWildcard(heard);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(heard).toHaveBeenCalledWith({ event: "x", data: 1, realm: "wild-realm" });
  });

  it("a second cross-realm subscription with the same key replaces the first", () => {
    const first = vi.fn();
    const second = vi.fn();
    const sub = BusRegistry.getRealm("sub-realm");
    sub.on("src-realm:go", first).on("src-realm:go", second);
    BusRegistry.getRealm("src-realm").emit("go", null);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    sub.off("src-realm:go");
    BusRegistry.getRealm("src-realm").emit("go", null);
    expect(second).toHaveBeenCalledTimes(1);
  });

  it("scoped delivery walks from the full scope down, then the plain listeners; no global wildcard", () => {
    const bus = BusRegistry.getRealm("scope-realm");
    const seen: string[] = [];
    const global = vi.fn();
    bus.onScope("a", "e", (m) => seen.push("a<" + m.originalScope));
    bus.onScope("a.b.c", "e", (m) => seen.push(m.scope));
    bus.onScope("a.b", "e", (m) => seen.push(m.scope));
    bus.on("e", (m) => seen.push("plain@" + m.scope));
    bus.on("*", (m) => seen.push("realm@" + m.scope));
    BusRegistry.onWildcard(global);
    bus.emitInScope("a.b.c", "e", 1);
    BusRegistry.offWildcard(global);
    expect(seen).toEqual(["a.b.c", "a.b", "a<a.b.c", "plain@a.b.c", "realm@a.b.c"]);
    expect(global).not.toHaveBeenCalled();
  });

  it("a listener registered twice hears once; a throwing listener is logged and skipped", () => {
    const bus = BusRegistry.getRealm("robust-realm");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const ok = vi.fn();
    bus.on("e", () => {
      throw new Error("bad");
    });
    bus.on("e", ok).on("e", ok);
    bus.emit("e", 1);
    expect(ok).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith("[QuantumBus] Error in listener:", expect.any(Error));
  });

  it("off without a listener, clearEvent and clear", () => {
    const bus = BusRegistry.getRealm("off-realm");
    const l = vi.fn();
    bus.on("e", l).on("f", l).on("*", l);
    bus.onScope("s", "e", l);
    bus.off("e");
    expect(bus.hasListeners("e")).toBe(false);
    expect(bus.hasListeners("f")).toBe(true);
    bus.clear();
    expect(bus.hasListeners("f")).toBe(false);
    expect(bus._wildcardListeners.size).toBe(0);
    expect(bus._scopes.get("s")?.get("e")?.size).toBe(1); // scoped listeners stay
    bus.offScope("s", "e", l);
    expect(bus._scopes.has("s")).toBe(false);
  });
});
