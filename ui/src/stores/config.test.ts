import { beforeEach, describe, expect, it, vi } from "vitest";
import { installVueBridge } from "../state";
import { ConfigStore, SYSTEM_CONFIG_KEY, USER_CONFIG_KEY, UserConfigStore } from "./config";

installVueBridge();

let warnings: ReturnType<typeof vi.spyOn>;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.clear();
  document.body.className = "";
  warnings = vi.spyOn(console, "warn").mockImplementation(() => {});
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("ConfigStore", () => {
  it("starts from the defaults and writes nothing until a save", () => {
    const c = ConfigStore.create();
    expect([c.nodeName, c.autoConnect, c.saveLogs, c.meshPort]).toEqual(["БРАНТОВЕР-ГЛАВНЫЙ", true, true, "42000"]);
    expect(localStorage.length).toBe(0);
  });

  it("saves exactly its fields in order, and a missing stored field keeps its default", () => {
    localStorage.setItem(SYSTEM_CONFIG_KEY, JSON.stringify({ meshPort: "not a port", nodeName: "N" }));
    const c = ConfigStore.create();
    expect(c.meshPort).toBe("not a port");
    expect(c.saveLogs).toBe(true);
    c.autoConnect = false;
    c.save();
    expect(localStorage.getItem(SYSTEM_CONFIG_KEY)).toBe(
      '{"nodeName":"N","autoConnect":false,"saveLogs":true,"meshPort":"not a port"}',
    );
  });

  it("ignores unknown and mistyped stored settings", () => {
    localStorage.setItem(
      SYSTEM_CONFIG_KEY,
      '{"__proto__":{"polluted":true},"constructor":1,"saveLogs":"yes","meshPort":42001,"extra":1,"nodeName":"OK"}',
    );
    const c: any = ConfigStore.create();
    expect(c.nodeName).toBe("OK");
    expect(c.saveLogs).toBe(true);
    expect(c.meshPort).toBe("42000");
    expect(c.extra).toBeUndefined();
    expect(c.polluted).toBeUndefined();
    expect(({} as any).polluted).toBeUndefined();
    expect(warnings.mock.calls.map((w) => w[1])).toEqual(["__proto__", "constructor", "saveLogs", "meshPort", "extra"]);
  });

  it.each(["{not json", "[1,2]", "null", '"text"'])("survives stored text %j", (text) => {
    localStorage.setItem(SYSTEM_CONFIG_KEY, text);
    const c = ConfigStore.create();
    expect(c.nodeName).toBe("БРАНТОВЕР-ГЛАВНЫЙ");
    expect(errors).toHaveBeenCalledWith("[ConfigStore] Failed to load settings:", expect.any(Error));
  });

  it("returns a fresh schema on every call", () => {
    const c = ConfigStore.create();
    const a = c.getSettingsSchema();
    expect(a).not.toBe(c.getSettingsSchema());
    expect(a.map((cat) => [cat.id, cat.fields.map((f) => f.key)])).toEqual([
      ["node_identity", ["nodeName", "meshPort"]],
      ["automation", ["autoConnect", "saveLogs"]],
    ]);
  });
});

describe("UserConfigStore", () => {
  it("puts the stored colour scheme on the body when built and after each save", () => {
    localStorage.setItem(USER_CONFIG_KEY, JSON.stringify({ theme: "light" }));
    document.body.classList.add("theme-dark");
    const u = UserConfigStore.create();
    expect(document.body.className).toBe("theme-light");
    u.theme = "dark";
    u.save();
    expect(document.body.className).toBe("theme-dark");
    expect(localStorage.getItem(USER_CONFIG_KEY)).toBe('{"theme":"dark","showMapGrid":true,"telemetryMode":"advanced"}');
  });

  it("ignores a stored choice that is not offered", () => {
    localStorage.setItem(USER_CONFIG_KEY, JSON.stringify({ theme: "dark light", telemetryMode: "full", showMapGrid: false }));
    const u = UserConfigStore.create();
    expect([u.theme, u.telemetryMode, u.showMapGrid]).toEqual(["dark", "advanced", false]);
    expect(document.body.className).toBe("theme-dark");
  });

  it("marks only the colour scheme as instant", () => {
    const fields = UserConfigStore.create()
      .getSettingsSchema()
      .flatMap((c) => c.fields);
    expect(fields.filter((f) => f.instant).map((f) => f.key)).toEqual(["theme"]);
    expect(fields[0].options).toEqual([
      { label: "ТЕМНАЯ", value: "dark" },
      { label: "ДНЕВНАЯ", value: "light" },
    ]);
  });
});
