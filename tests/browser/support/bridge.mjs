// The page's bridge module (ui/src/bridge.ts) on its own, put into a loaded page so that a test
// can call it directly: window.__bridge = { invoke, listen, shell, httpTransport }.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

import { repoDir } from "./processes.mjs";

let compiled = null;

function bridgeModule() {
  if (compiled) return compiled;
  // The page's own TypeScript compiler, from ui/node_modules (scripts/setup installs it).
  const ts = createRequire(path.join(repoDir, "ui/package.json"))("typescript");
  const source = readFileSync(path.join(repoDir, "ui/src/bridge.ts"), "utf8");
  const out = ts.transpileModule(source, {
    compilerOptions: { target: ts.ScriptTarget.ES2021, module: ts.ModuleKind.ESNext },
  });
  // An inline module script cannot import files: the JSON it reads (the shell services' names)
  // goes in as a constant, as Vite puts it into the built page.
  const code = out.outputText.replace(
    /^import (\w+) from "(\.[^"]+\.json)";$/gm,
    (_, name, file) =>
      `const ${name} = ${readFileSync(path.join(repoDir, "ui/src", file), "utf8")};`,
  );
  compiled = `${code}\nwindow.__bridge = { invoke, listen, shell, httpTransport };\n`;
  return compiled;
}

/** Adds the bridge to `page` (already showing the application's page) and waits for it. */
export async function injectBridge(page) {
  await page.addScriptTag({ type: "module", content: bridgeModule() });
  await page.waitForFunction(() => window.__bridge !== undefined);
}
