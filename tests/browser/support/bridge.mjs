// The page's bridge module (ui/src/bridge.ts, with the error type it imports) on its own, put
// into a loaded page so that a test can call it directly:
// window.__bridge = { invoke, listen, shell, httpTransport }.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

import { repoDir } from "./processes.mjs";

let compiled = null;

function bridgeModule() {
  if (compiled) return compiled;
  // The page's own TypeScript compiler, from ui/node_modules (scripts/setup installs it).
  const ts = createRequire(path.join(repoDir, "ui/package.json"))("typescript");
  // An inline module script cannot import files: the bridge and the module of its error type go
  // in as one script without that import, and any JSON it reads as a constant, as Vite puts it
  // into the built page.
  const modules = ["ui/src/errors.ts", "ui/src/bridge.ts"].map((file) => {
    const source = readFileSync(path.join(repoDir, file), "utf8");
    return ts
      .transpileModule(source, {
        compilerOptions: { target: ts.ScriptTarget.ES2021, module: ts.ModuleKind.ESNext },
      })
      .outputText.replace(/^import .* from "\.\/errors";$/m, "")
      .replace(
        /^import (\w+) from "(\.[^"]+\.json)";$/gm,
        (_, name, json) => `const ${name} = ${readFileSync(path.join(repoDir, "ui/src", json), "utf8")};`,
      );
  });
  compiled = `${modules.join("\n")}\nwindow.__bridge = { invoke, listen, shell, httpTransport };\n`;
  return compiled;
}

/** Adds the bridge to `page` (already showing the application's page) and waits for it. */
export async function injectBridge(page) {
  await page.addScriptTag({ type: "module", content: bridgeModule() });
  await page.waitForFunction(() => window.__bridge !== undefined);
}
