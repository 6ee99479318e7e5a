import { atom } from "../state";

export type SettingType = "text" | "boolean" | "options";

export interface SettingField {
  key: string;
  label: string;
  description: string;
  type: SettingType;
  options?: { label: string; value: string }[];
  instant?: boolean;
}

export interface SettingsCategory {
  id: string;
  title: string;
  fields: SettingField[];
}

export const SYSTEM_CONFIG_KEY = "brantover_system_config";
export const USER_CONFIG_KEY = "brantover_user_config";

const THEME_OPTIONS = [
  { label: "ТЕМНАЯ", value: "dark" },
  { label: "ДНЕВНАЯ", value: "light" },
];
const TELEMETRY_OPTIONS = [
  { label: "БАЗОВЫЙ", value: "basic" },
  { label: "ПОЛНЫЙ", value: "advanced" },
];

function systemSchema(): SettingsCategory[] {
  return [
    {
      id: "node_identity",
      title: "01 // ИДЕНТИФИКАЦИЯ УЗЛА",
      fields: [
        {
          key: "nodeName",
          label: "Имя рабочего места",
          description: "Сетевой идентификатор станции в сегменте ТРАЛК БАС. Применяется ко всем сессиям.",
          type: "text",
        },
        {
          key: "meshPort",
          label: "Порт MESH сети",
          description: "Локальный UDP порт для пиринговых соединений",
          type: "text",
        },
      ],
    },
    {
      id: "automation",
      title: "02 // АВТОМАТИЗАЦИЯ СИСТЕМЫ",
      fields: [
        {
          key: "autoConnect",
          label: "Автоподключение к MESH",
          description: "Аппаратное автоматическое соединение при запуске службы",
          type: "boolean",
        },
        {
          key: "saveLogs",
          label: "Глубокое логирование",
          description: "Запись всех сырых пакетов MAVLink на жесткий диск (требует места)",
          type: "boolean",
        },
      ],
    },
  ];
}

function userSchema(): SettingsCategory[] {
  return [
    {
      id: "user_ui",
      title: "01 // ИНТЕРФЕЙС ОПЕРАТОРА",
      fields: [
        {
          key: "theme",
          label: "Цветовая схема",
          description: "Личные предпочтения контрастности для текущего профиля",
          type: "options",
          options: THEME_OPTIONS.map((o) => ({ ...o })),
          instant: true,
        },
        {
          key: "showMapGrid",
          label: "Тактическая сетка",
          description: "Отображение координатной сетки поверх карты",
          type: "boolean",
        },
      ],
    },
    {
      id: "user_telemetry",
      title: "02 // ДАННЫЕ И ТЕЛЕМЕТРИЯ",
      fields: [
        {
          key: "telemetryMode",
          label: "Режим телеметрии",
          description: "Количество выводимых параметров на главном дашборде",
          type: "options",
          options: TELEMETRY_OPTIONS.map((o) => ({ ...o })),
        },
      ],
    },
  ];
}

// Stored settings are outside input: only the known fields, with the type of their default and,
// for choices, one of the offered values, are taken over. Anything else (an unknown name such as
// "__proto__", a wrong type, text that is not JSON) is skipped with a console line, so a damaged
// entry cannot break the store or the page.
function readStored(
  tag: string,
  key: string,
  defaults: Record<string, unknown>,
  choices: Record<string, string[]>,
): [string, unknown][] {
  const text = localStorage.getItem(key);
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    console.error(`[${tag}] Failed to load settings:`, error);
    return [];
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
    console.error(`[${tag}] Failed to load settings:`, new Error("stored settings are not an object"));
    return [];
  }
  const accepted: [string, unknown][] = [];
  for (const [name, value] of Object.entries(parsed)) {
    const known = Object.prototype.hasOwnProperty.call(defaults, name);
    const fits =
      known &&
      typeof value === typeof defaults[name] &&
      (!(name in choices) || choices[name].includes(value as string));
    if (fits) accepted.push([name, value]);
    else console.warn(`[${tag}] Ignoring stored setting:`, name);
  }
  return accepted;
}

const SYSTEM_DEFAULTS = {
  nodeName: "БРАНТОВЕР-ГЛАВНЫЙ",
  autoConnect: true,
  saveLogs: true,
  meshPort: "42000",
};

class ConfigStoreModel {
  nodeName = SYSTEM_DEFAULTS.nodeName;
  autoConnect = SYSTEM_DEFAULTS.autoConnect;
  saveLogs = SYSTEM_DEFAULTS.saveLogs;
  meshPort = SYSTEM_DEFAULTS.meshPort;

  constructor() {
    this.load();
  }

  getSettingsSchema(): SettingsCategory[] {
    return systemSchema();
  }

  save(): void {
    const values = {
      nodeName: this.nodeName,
      autoConnect: this.autoConnect,
      saveLogs: this.saveLogs,
      meshPort: this.meshPort,
    };
    localStorage.setItem(SYSTEM_CONFIG_KEY, JSON.stringify(values));
  }

  load(): void {
    for (const [name, value] of readStored("ConfigStore", SYSTEM_CONFIG_KEY, SYSTEM_DEFAULTS, {})) {
      (this as any)[name] = value;
    }
  }
}

const USER_DEFAULTS = {
  theme: "dark",
  showMapGrid: true,
  telemetryMode: "advanced",
};

const USER_CHOICES = {
  theme: THEME_OPTIONS.map((o) => o.value),
  telemetryMode: TELEMETRY_OPTIONS.map((o) => o.value),
};

class UserConfigStoreModel {
  theme = USER_DEFAULTS.theme;
  showMapGrid = USER_DEFAULTS.showMapGrid;
  telemetryMode = USER_DEFAULTS.telemetryMode;

  constructor() {
    this.load();
    this.applyTheme();
  }

  getSettingsSchema(): SettingsCategory[] {
    return userSchema();
  }

  save(): void {
    const values = {
      theme: this.theme,
      showMapGrid: this.showMapGrid,
      telemetryMode: this.telemetryMode,
    };
    localStorage.setItem(USER_CONFIG_KEY, JSON.stringify(values));
    this.applyTheme();
  }

  load(): void {
    for (const [name, value] of readStored("UserConfigStore", USER_CONFIG_KEY, USER_DEFAULTS, USER_CHOICES)) {
      (this as any)[name] = value;
    }
  }

  applyTheme(): void {
    const body = document.body;
    body.classList.remove("theme-dark", "theme-light");
    body.classList.add("theme-" + this.theme);
  }
}

export type ConfigStoreInstance = ConfigStoreModel;
export type UserConfigStoreInstance = UserConfigStoreModel;
export const ConfigStore = atom.define(ConfigStoreModel, { name: "ConfigStore" });
export const UserConfigStore = atom.define(UserConfigStoreModel, { name: "UserConfigStore" });
