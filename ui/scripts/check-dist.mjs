// Fails the build unless ui/dist holds exactly the files the executable embeds: the document,
// one script, one style sheet and one SVG, and the document loads no inline script (the window's
// policy would block it).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const dist = new URL("../dist/", import.meta.url).pathname;
const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(relative(dist, path));
  }
})(dist);
files.sort();

const problems = [];
const scripts = files.filter((f) => f.endsWith(".js"));
const sheets = files.filter((f) => f.endsWith(".css"));
const images = files.filter((f) => f.endsWith(".svg"));
if (!files.includes("index.html")) problems.push("no index.html");
if (scripts.length !== 1 || scripts[0] !== "assets/index.js") problems.push("not one script assets/index.js");
if (sheets.length !== 1) problems.push("not one style sheet");
if (images.length !== 1) problems.push("not one SVG");
if (files.length !== 4) problems.push(`${files.length} files`);
const html = readFileSync(join(dist, "index.html"), "utf8");
if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html)) problems.push("index.html holds an inline script");

if (problems.length) {
  console.error(`ui/dist is not the page the executable embeds (${problems.join("; ")}):`);
  for (const f of files) console.error("  " + f);
  process.exit(1);
}
