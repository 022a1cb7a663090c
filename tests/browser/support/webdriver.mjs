// The desktop window itself (`tessary`, built with TESSARY_AUTOMATION) driven by WebKit's own
// WebDriver, /usr/bin/WebKitWebDriver, through the W3C WebDriver protocol over loopback. Needs a
// display: run under scripts/with-desktop.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";

import { screenshotDir } from "./browser.mjs";
import { buildDir, onCleanup, startProcess, tempDir } from "./processes.mjs";

export const webDriverPath = "/usr/bin/WebKitWebDriver";
export const windowBinary = path.join(buildDir, "src/shell/tessary");

/** Why the window cannot be driven here, or null when it can. */
export function windowUnavailable() {
  if (!existsSync(webDriverPath)) return `${webDriverPath} is missing (Debian's webkit2gtk-driver)`;
  if (!existsSync(windowBinary)) return `${windowBinary} is not built`;
  const cache = path.join(buildDir, "CMakeCache.txt");
  if (!existsSync(cache) || !/^TESSARY_AUTOMATION:BOOL=ON$/m.test(readFileSync(cache, "utf8")))
    return "the build has TESSARY_AUTOMATION off";
  if (!process.env.DISPLAY) return "no display (run under scripts/with-desktop)";
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/**
 * Starts the window under WebDriver with a fresh configuration directory (XDG_CONFIG_HOME) and
 * answers a small client: execute(fn, ...args), executeAsync(fn, ...args) (fn gets a `done`
 * callback last), url(), screenshot(group, name). Everything ends with `t`.
 */
export async function openWindow(t, { env = {} } = {}) {
  const port = await freePort();
  const home = tempDir(t, "tessary-window-");
  const driver = startProcess(webDriverPath, [`--port=${port}`], {
    env: { XDG_CONFIG_HOME: path.join(home, "config"), ...env },
    waitForLine: false,
  });
  onCleanup(t, () => driver.stop());
  const base = `http://127.0.0.1:${port}`;

  async function call(method, route, body) {
    let lastError;
    // The driver needs a moment before it listens.
    for (let i = 0; i < 100; i++) {
      try {
        const res = await fetch(`${base}${route}`, {
          method,
          headers: { "Content-Type": "application/json" },
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: AbortSignal.timeout(60_000),
        });
        const answer = await res.json();
        if (!res.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
        return answer.value;
      } catch (e) {
        if (!(e instanceof TypeError)) throw e; // an answer that says no
        lastError = e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    throw new Error(`WebKitWebDriver did not answer: ${lastError}\n${driver.stderr()}`);
  }

  const session = await call("POST", "/session", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: windowBinary, args: ["--automation"] },
      },
    },
  });
  const id = session.sessionId;
  onCleanup(t, () => call("DELETE", `/session/${id}`).catch(() => {}));

  const script = (fn) => `return (${fn.toString()}).apply(null, arguments);`;
  return {
    capabilities: session.capabilities,
    url: () => call("GET", `/session/${id}/url`),
    execute: (fn, ...args) => call("POST", `/session/${id}/execute/sync`, { script: script(fn), args }),
    executeAsync: (fn, ...args) =>
      call("POST", `/session/${id}/execute/async`, { script: script(fn), args }),
    async screenshot(group, name) {
      const png = await call("GET", `/session/${id}/screenshot`);
      const dir = path.join(screenshotDir, group);
      mkdirSync(dir, { recursive: true });
      const file = path.join(dir, `${name}.png`);
      writeFileSync(file, Buffer.from(png, "base64"));
      return file;
    },
  };
}
