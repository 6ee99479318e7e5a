import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installVueBridge } from "../state";
import { ACTIVE_PROFILE_KEY, PROFILES_KEY, SessionStore, profileIdFor } from "./session";

installVueBridge();

let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.clear();
  document.body.className = "";
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

function stored() {
  return JSON.parse(localStorage.getItem(PROFILES_KEY) ?? "null");
}

describe("profile ids", () => {
  it.each([
    ["Alpha", "alpha"],
    [" Alpha", "-alpha"],
    ["Alpha ", "alpha-"],
    ["Red  Fox", "red-fox"],
    ["\tRed \n Fox\t", "-red-fox-"],
  ])("%j gets the id %j", (callsign, id) => {
    expect(profileIdFor(callsign)).toBe(id);
  });
});

describe("SessionStore", () => {
  it("starts logged out and writes nothing before the first login", () => {
    const s = SessionStore.create();
    expect(s.profiles).toEqual([]);
    expect(s.isAuthenticated).toBe(false);
    expect(localStorage.length).toBe(0);
  });

  it("creates a profile, logs it in and applies its colour scheme", () => {
    document.body.classList.add("theme-light");
    const s = SessionStore.create();
    s.createAndLogin("Red  Fox ", "COMMANDER");
    expect(s.currentProfile).toMatchObject({
      id: "red-fox-",
      callsign: "Red  Fox",
      role: "COMMANDER",
      preferences: { theme: "dark", mapType: "SATELLITE" },
    });
    expect(s.isAuthenticated).toBe(true);
    expect(s.currentProfile).toBe(s.profiles[0]);
    expect(localStorage.getItem(ACTIVE_PROFILE_KEY)).toBe("red-fox-");
    expect(stored()).toEqual([s.currentProfile]);
    expect(document.body.className).toBe("theme-dark");
    expect(console.log).toHaveBeenCalledWith("[Session] Created and logged in as Red  Fox");
  });

  it("logs into the existing profile when the id repeats, keeping its callsign and role", () => {
    const s = SessionStore.create();
    s.createAndLogin("Alpha", "ENGINEER");
    s.createAndLogin("ALPHA", "COMMANDER");
    s.createAndLogin("Alpha ");
    expect(s.profiles.map((p) => [p.id, p.callsign, p.role])).toEqual([
      ["alpha", "Alpha", "ENGINEER"],
      ["alpha-", "Alpha", "OBSERVER"],
    ]);
    expect(console.log).toHaveBeenCalledWith("[Session] Logged in as Alpha");
  });

  it("orders recent profiles newest first and stores each login's time", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1000);
    const s = SessionStore.create();
    s.createAndLogin("One");
    vi.setSystemTime(2000);
    s.createAndLogin("Two");
    expect(s.recentProfiles.map((p) => p.id)).toEqual(["two", "one"]);
    vi.setSystemTime(3000);
    s.login("one");
    expect(s.recentProfiles.map((p) => p.id)).toEqual(["one", "two"]);
    expect(stored().find((p: any) => p.id === "one").lastLoginAt).toBe(3000);
    s.login("nobody");
    expect(s.currentProfile!.id).toBe("one");
  });

  it("logs the stored operator in again on a reload, and not after a logout", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1000);
    SessionStore.create().createAndLogin("Alpha");
    vi.setSystemTime(5000);
    const again = SessionStore.create();
    expect(again.currentProfile!.callsign).toBe("Alpha");
    expect(stored()[0].lastLoginAt).toBe(5000);
    again.logout();
    expect(localStorage.getItem(ACTIVE_PROFILE_KEY)).toBeNull();
    const third = SessionStore.create();
    expect(third.isAuthenticated).toBe(false);
    expect(third.profiles).toHaveLength(1);
  });

  it("keeps a stale active id without a login", () => {
    localStorage.setItem(ACTIVE_PROFILE_KEY, "ghost");
    const s = SessionStore.create();
    expect(s.isAuthenticated).toBe(false);
    expect(localStorage.getItem(ACTIVE_PROFILE_KEY)).toBe("ghost");
  });

  it("logs in when the profiles cannot be saved", () => {
    const s = SessionStore.create();
    vi.spyOn(localStorage, "setItem").mockImplementationOnce(() => {
      throw new Error("full");
    });
    s.createAndLogin("Alpha");
    expect(errors).toHaveBeenCalledWith("Failed to save profiles", expect.any(Error));
    expect(s.currentProfile!.id).toBe("alpha");
  });
});

describe("SessionStore with damaged storage", () => {
  const good = { id: "ok", callsign: "OK", role: "OBSERVER", lastLoginAt: 1, preferences: { theme: "dark", mapType: "SATELLITE" } };

  it.each([
    ["not JSON", "{"],
    ["an object", JSON.stringify({ id: "x" })],
    ["a number", "7"],
    ["null", "null"],
  ])("starts empty when the profiles are %s", (_label, text) => {
    localStorage.setItem(PROFILES_KEY, text);
    localStorage.setItem(ACTIVE_PROFILE_KEY, "x");
    const s = SessionStore.create();
    expect(s.profiles).toEqual([]);
    expect(s.isAuthenticated).toBe(false);
    expect(errors).toHaveBeenCalledWith("Failed to load profiles", expect.anything());
  });

  it("drops unusable entries and keeps the rest, without throwing at start", () => {
    const bad = [
      null,
      "text",
      [good],
      { ...good, id: 5 },
      { ...good, callsign: undefined },
      { id: "nopref", callsign: "N" },
      { ...good, id: "badtheme", preferences: { theme: "evil class" } },
      { ...good, id: "proto", preferences: { theme: "__proto__" } },
    ];
    localStorage.setItem(PROFILES_KEY, JSON.stringify([...bad, good]));
    localStorage.setItem(ACTIVE_PROFILE_KEY, "badtheme");
    const s = SessionStore.create();
    expect(s.profiles.map((p) => p.id)).toEqual(["ok"]);
    expect(s.isAuthenticated).toBe(false);
    expect(errors.mock.calls.filter((c) => c[0] === "Failed to load profiles")).toHaveLength(bad.length);
    s.login("ok");
    expect(document.body.className).toBe("theme-dark");
  });
});
