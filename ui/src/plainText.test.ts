// @vitest-environment node
// Hub and changelog texts reach the page from outside: the page renders them as plain text only,
// so no source file may hand HTML to the document. And only the bridge module talks to the shell.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const root = fileURLToPath(new URL(".", import.meta.url));
const HTML_SINKS =
  /dangerouslySetInnerHTML|\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser/;

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

describe("the page's sources", () => {
  it("never hand HTML to the document", () => {
    const offenders = sources(root).filter((path) => HTML_SINKS.test(readFileSync(path, "utf8")));
    expect(offenders).toEqual([]);
  });

  it("reach the shell's interface only through the bridge module", () => {
    const outside = sources(root).filter(
      (path) =>
        !path.startsWith(join(root, "bridge")) &&
        !path.startsWith(join(root, "test")) &&
        readFileSync(path, "utf8").includes("__TALVORN__"),
    );
    expect(outside).toEqual([]);
  });
});
