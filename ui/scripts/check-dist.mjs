// Checks the built front end in ui/dist against what the back end embeds: exactly the page and
// the two fixed-name assets, the page referring to them, and no cascade layer in the stylesheet
// (our rules must stay outside the kit's layers to win over them).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "dist");
const expected = ["assets/index-CQ2XiqSx.css", "assets/index-DOW1Xa1a.js", "index.html"];
const problems = [];

function walk(dir, prefix = "") {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name), prefix + e.name + "/") : [prefix + e.name],
  );
}

if (!fs.existsSync(dist)) {
  console.error("check-dist: ui/dist is missing; run npm run build first");
  process.exit(1);
}
const files = walk(dist).sort();
if (JSON.stringify(files) !== JSON.stringify(expected)) problems.push(`files are ${files.join(", ")}`);

const page = fs.readFileSync(path.join(dist, "index.html"), "utf8");
for (const ref of ['src="/assets/index-DOW1Xa1a.js"', 'href="/assets/index-CQ2XiqSx.css"', '<div id="app"></div>']) {
  if (!page.includes(ref)) problems.push(`index.html lacks ${ref}`);
}
if (/<script(?![^>]*\bsrc=)[^>]*>/.test(page)) problems.push("index.html has an inline script");

const cssFile = path.join(dist, "assets/index-CQ2XiqSx.css");
if (fs.existsSync(cssFile) && fs.readFileSync(cssFile, "utf8").includes("@layer")) {
  problems.push("the stylesheet contains @layer");
}

for (const p of problems) console.error("check-dist: " + p);
if (problems.length === 0) console.log("check-dist: ui/dist holds exactly the embedded files");
process.exit(problems.length === 0 ? 0 : 1);
