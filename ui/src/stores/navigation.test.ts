import { describe, expect, it } from "vitest";
import { installVueBridge } from "../state";
import { NavigationStore } from "./navigation";
import { MapStore, DEFAULT_MAP_CENTER } from "./map";

installVueBridge();

describe("NavigationStore", () => {
  it("starts on the dashboard with everything closed", () => {
    const n = NavigationStore.create();
    expect([n.currentView, n.isProfileOpen, n.isLeftPanelOpen, n.isRightPanelOpen]).toEqual(["GRID", false, false, false]);
    n.setView("SETTINGS");
    expect(n.currentView).toBe("SETTINGS");
  });

  it.each([
    ["no argument twice", [undefined, undefined], false],
    ["false on a closed overlay", [false], false],
    ["true twice", [true, true], true],
    ["a non-boolean", ["yes"], true],
  ])("toggleProfile with %s", (_label, args, expected) => {
    const n = NavigationStore.create();
    for (const a of args) n.toggleProfile(a);
    expect(n.isProfileOpen).toBe(expected);
  });
});

describe("MapStore", () => {
  it("keeps the centre for the page and the zoom at 13", () => {
    const m = MapStore.get();
    expect(m.center).toEqual(DEFAULT_MAP_CENTER);
    m.setCenter(48.5, 35.1);
    expect(MapStore.get().center).toEqual({ lat: 48.5, lng: 35.1 });
    expect(m.zoom).toBe(13);
  });
});
