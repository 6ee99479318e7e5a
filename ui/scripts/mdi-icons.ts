// The "mdi" icons the front end names, taken at build time from the icon set's npm package, so
// that the icon component finds them registered and never asks the public icon service (a field
// post has no internet). Only the icons that the sources name go into the bundle: the names are
// read from the sources themselves, so a new icon cannot be forgotten here, and a name the set
// does not have fails the build.
import { readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Plugin } from "vite";

export const MDI_MODULE = "virtual:mdi-icons";
const RESOLVED = "\0" + MDI_MODULE;

interface IconSet {
  prefix: string;
  icons: Record<string, object>;
  aliases?: Record<string, { parent: string } & Record<string, unknown>>;
  width?: number;
  height?: number;
}

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sourceFiles(path);
    return /\.(vue|ts)$/.test(e.name) && !/\.test\.ts$/.test(e.name) ? [path] : [];
  });
}

/** Every "mdi:" icon name written in the sources below `dir`, sorted, with the files read. */
export function usedIconNames(dir: string): { names: string[]; files: string[] } {
  const files = sourceFiles(dir);
  const names = new Set<string>();
  for (const file of files) {
    for (const m of readFileSync(file, "utf8").matchAll(/\bmdi:([a-z0-9]+(?:-[a-z0-9]+)*)/g)) names.add(m[1]);
  }
  return { names: [...names].sort(), files };
}

/** The part of `set` that draws `names` (an alias brings its parents). Throws on an unknown name. */
export function iconSubset(set: IconSet, names: string[]): IconSet {
  const out: IconSet = { prefix: set.prefix, icons: {}, width: set.width, height: set.height };
  const aliases: NonNullable<IconSet["aliases"]> = {};
  for (const first of names) {
    let name = first;
    for (let depth = 0; ; depth++) {
      if (set.icons[name]) {
        out.icons[name] = set.icons[name];
        break;
      }
      const alias = set.aliases?.[name];
      if (!alias || depth > 8) throw new Error(`the "${set.prefix}" icon set has no icon "${first}"`);
      aliases[name] = alias;
      name = alias.parent;
    }
  }
  if (Object.keys(aliases).length > 0) out.aliases = aliases;
  return out;
}

export function mdiIcons(srcDir: string): Plugin {
  return {
    name: "mdi-icons",
    resolveId(id) {
      return id === MDI_MODULE ? RESOLVED : undefined;
    },
    load(id) {
      if (id !== RESOLVED) return undefined;
      const { names, files } = usedIconNames(srcDir);
      for (const file of files) this.addWatchFile(file);
      const set = createRequire(import.meta.url)("@iconify-json/mdi/icons.json") as IconSet;
      return `export default ${JSON.stringify(iconSubset(set, names))};`;
    },
  };
}
