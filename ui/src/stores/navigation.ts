import { atom, orbit } from "../state";

export type View = "GRID" | "MAP" | "SETTINGS";

function toggled(current: boolean, open: unknown): boolean {
  return typeof open === "boolean" ? open : !current;
}

class NavigationStoreModel {
  currentView = orbit<string>("std", "GRID");
  isProfileOpen = orbit<boolean>("std", false);
  isLeftPanelOpen = orbit<boolean>("std", false);
  isRightPanelOpen = orbit<boolean>("std", false);

  setView(view: string): void {
    this.currentView = view;
  }

  toggleProfile(open?: unknown): void {
    this.isProfileOpen = toggled(this.isProfileOpen, open);
  }

  toggleLeftPanel(open?: unknown): void {
    this.isLeftPanelOpen = toggled(this.isLeftPanelOpen, open);
  }

  toggleRightPanel(open?: unknown): void {
    this.isRightPanelOpen = toggled(this.isRightPanelOpen, open);
  }
}

export type NavigationStoreInstance = NavigationStoreModel;
export const NavigationStore = atom.define(NavigationStoreModel, { name: "NavigationStore" });
