import { definePreset } from "@primevue/themes";
import Aura from "@primevue/themes/aura";

// Only shade 500 of the primary scale becomes our blue: the stock schemes keep reading their
// hover/active shades from the emerald scale underneath.
export const BrantoverPreset = definePreset(Aura, {
  semantic: {
    primary: {
      500: "#3b82f6",
    },
    colorScheme: {
      dark: {
        surface: {
          900: "#0f172a",
          950: "#050505",
        },
        formField: {
          background: "rgba(255, 255, 255, 0.03)",
          borderColor: "rgba(255, 255, 255, 0.15)",
          color: "#ffffff",
          focusBorderColor: "{primary.500}",
        },
      },
    },
  },
  components: {
    inputtext: {
      borderRadius: "0",
    },
    button: {
      borderRadius: "0",
      // The stock preset sets the button's radius again under `root`, after ours; without this
      // the buttons would keep the form fields' rounded corners.
      root: {
        borderRadius: "0",
      },
    },
    selectbutton: {
      borderRadius: "0",
      // As for the button: the stock preset sets the radius again under `root`.
      root: {
        borderRadius: "0",
      },
      colorScheme: {
        dark: {
          root: {
            background: "rgba(255, 255, 255, 0.03)",
            borderColor: "rgba(255, 255, 255, 0.1)",
          },
          option: {
            selectedBackground: "{primary.500}",
            selectedColor: "#000000",
            color: "#ffffff",
          },
        },
      },
    },
    toggleswitch: {
      colorScheme: {
        dark: {
          root: {
            background: "rgba(255, 255, 255, 0.1)",
          },
          handle: {
            background: "#ffffff",
          },
        },
      },
    },
  },
  // Lives in the kit's "primevue" layer; its !important declarations therefore beat the
  // unlayered global `.p-component` font rule, which is what gives inputs and buttons the mono face.
  // A select button's segments are the kit's toggle buttons, each with an inner content box that
  // has corners of its own.
  css: `
.p-inputtext, .p-selectbutton, .p-selectbutton .p-button, .p-toggleswitch,
.p-selectbutton .p-togglebutton, .p-selectbutton .p-togglebutton-content {
  border-radius: 0 !important;
}
.p-inputtext, .p-button, .p-selectbutton .p-button {
  font-family: var(--font-mono) !important;
  font-size: 12px !important;
  font-weight: 700 !important;
}
.p-selectbutton .p-button:not(.p-highlight):hover {
  background: rgba(255, 255, 255, 0.05) !important;
}
`,
});

export const PRIMEVUE_THEME = {
  preset: BrantoverPreset,
  options: {
    cssLayer: {
      name: "primevue",
      order: "tailwind-base, primevue, tailwind-utilities",
    },
  },
};
