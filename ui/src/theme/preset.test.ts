import { describe, expect, it } from "vitest";
import { createApp, h } from "vue";
import PrimeVue from "primevue/config";
import Button from "primevue/button";
import { BrantoverPreset, PRIMEVUE_THEME } from "./preset";

describe("component kit theme", () => {
  it("replaces only shade 500 of the primary scale", () => {
    const primary = (BrantoverPreset as any).semantic.primary;
    expect(primary[500]).toBe("#3b82f6");
    expect(primary[400]).toBe("{emerald.400}");
  });

  it("declares the layer order and puts the program's rules in the kit's layer", () => {
    const root = document.createElement("div");
    document.body.appendChild(root);
    const app = createApp({ render: () => h(Button, { label: "OK" }) });
    app.use(PrimeVue, { theme: PRIMEVUE_THEME });
    app.mount(root);
    const css = [...document.head.querySelectorAll("style")].map((s) => s.textContent ?? "").join("\n");
    expect(/@layer tailwind-base,\s*primevue,\s*tailwind-utilities/.test(css)).toBe(true);
    const own = [...document.head.querySelectorAll("style")]
      .map((s) => s.textContent ?? "")
      .find((t) => t.includes(".p-selectbutton .p-button:not(.p-highlight):hover"));
    expect(own).toBeDefined();
    expect(own!.trimStart().startsWith("@layer primevue")).toBe(true);
    expect(css.includes("--p-primary-500:#3b82f6")).toBe(true);
    expect(css.includes("--p-form-field-background:rgba(255,255,255,0.03)")).toBe(true);
    // The last declaration of the button's radius is the one that counts.
    const radii = [...css.matchAll(/--p-button-border-radius:([^;}]*)/g)].map((m) => m[1]);
    expect(radii.at(-1)).toBe("0");
    app.unmount();
  });
});
