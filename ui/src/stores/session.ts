import { atom } from "../state";

export type Role = "COMMANDER" | "OBSERVER" | "ENGINEER";

export interface OperatorProfile {
  id: string;
  callsign: string;
  role: string;
  lastLoginAt: number;
  preferences: { theme: string; mapType: string };
}

export const PROFILES_KEY = "brantover_operator_profiles";
export const ACTIVE_PROFILE_KEY = "brantover_active_profile_id";

// Stored profiles are outside input: an entry the page cannot work with is dropped rather than
// allowed to throw while the page starts (which would leave the window blank).
function checkedProfiles(parsed: unknown): OperatorProfile[] {
  if (!Array.isArray(parsed)) throw new Error("stored profiles are not a list");
  const kept: OperatorProfile[] = [];
  for (const entry of parsed) {
    const p = entry as any;
    const usable =
      p !== null &&
      typeof p === "object" &&
      !Array.isArray(p) &&
      typeof p.id === "string" &&
      typeof p.callsign === "string" &&
      p.preferences !== null &&
      typeof p.preferences === "object" &&
      (p.preferences.theme === "dark" || p.preferences.theme === "light");
    if (usable) kept.push(p);
    else console.error("Failed to load profiles", new Error("skipped an unusable stored profile"));
  }
  return kept;
}

export function profileIdFor(callsign: string): string {
  return callsign.toLowerCase().replace(/\s+/g, "-");
}

class SessionStoreModel {
  profiles: OperatorProfile[] = [];
  currentProfile: OperatorProfile | null = null;
  currentView = "dashboard";

  constructor() {
    this.loadProfiles();
    this.tryAutoLogin();
  }

  get isAuthenticated(): boolean {
    return this.currentProfile !== null;
  }

  get recentProfiles(): OperatorProfile[] {
    return [...this.profiles].sort((a, b) => b.lastLoginAt - a.lastLoginAt);
  }

  loadProfiles(): void {
    try {
      const text = localStorage.getItem(PROFILES_KEY);
      if (text !== null) this.profiles = checkedProfiles(JSON.parse(text));
    } catch (error) {
      console.error("Failed to load profiles", error);
    }
  }

  saveProfiles(): void {
    try {
      localStorage.setItem(PROFILES_KEY, JSON.stringify(this.profiles));
      // The login changed an element in place; a new array is what makes that visible.
      this.profiles = [...this.profiles];
    } catch (error) {
      console.error("Failed to save profiles", error);
    }
  }

  tryAutoLogin(): void {
    const id = localStorage.getItem(ACTIVE_PROFILE_KEY);
    if (typeof id === "string" && id !== "") this.login(id);
  }

  login(id: string): void {
    const profile = this.profiles.find((p) => p.id === id);
    if (!profile) return;
    profile.lastLoginAt = Date.now();
    this.currentProfile = profile;
    this.saveProfiles();
    localStorage.setItem(ACTIVE_PROFILE_KEY, id);
    this.applyPreferences(profile);
    console.log("[Session] Logged in as " + profile.callsign);
  }

  createAndLogin(callsign: string, role: string = "OBSERVER"): void {
    const profile: OperatorProfile = {
      id: profileIdFor(callsign),
      callsign: callsign.trim(),
      role,
      lastLoginAt: Date.now(),
      preferences: { theme: "dark", mapType: "SATELLITE" },
    };
    if (this.profiles.some((p) => p.id === profile.id)) {
      this.login(profile.id);
      return;
    }
    this.profiles = [...this.profiles, profile];
    this.currentProfile = profile;
    this.saveProfiles();
    localStorage.setItem(ACTIVE_PROFILE_KEY, profile.id);
    this.applyPreferences(profile);
    console.log("[Session] Created and logged in as " + profile.callsign);
  }

  logout(): void {
    this.currentProfile = null;
    this.currentView = "dashboard";
    localStorage.removeItem(ACTIVE_PROFILE_KEY);
    console.log("[Session] Logged out");
  }

  applyPreferences(profile: OperatorProfile): void {
    const body = document.body;
    body.classList.remove("theme-dark", "theme-light");
    body.classList.add("theme-" + profile.preferences.theme);
  }

  navigate(view: string): void {
    this.currentView = view;
  }
}

export type SessionStoreInstance = SessionStoreModel;
export const SessionStore = atom.define(SessionStoreModel, { name: "SessionStore" });
