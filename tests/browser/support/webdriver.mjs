// The desktop window itself (`tessary`, built with TESSARY_AUTOMATION) driven by WebKit's own
// WebDriver, /usr/bin/WebKitWebDriver, through the W3C WebDriver protocol over loopback. Needs a
// display: run under scripts/with-desktop.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";

import { screenshotDir } from "./browser.mjs";
import { buildDir, onCleanup, startProcess, tempDir, writeOpener } from "./processes.mjs";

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

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

/**
 * The options that point a test build of `tessary` at `sim` for everything it reaches (service,
 * web site, updates, covers and buddy icons), with addresses it opens followed by curl as a browser
 * would follow them (the sim's authorisation page signs in at once). `service: false` gives an
 * empty service address, whatever the build's own: the application then serves its own relay
 * with the person's own key.
 */
export function simArgs(sim, dir, { service = true } = {}) {
  return [
    "--service-url", service ? sim.base : "",
    "--site-url", sim.base,
    "--update-url", sim.base,
    "--media-url", sim.base,
    "--open-with", writeOpener(dir),
  ];
}

/**
 * Starts the window under WebDriver with fresh configuration, data and cache directories
 * (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME: the page's local storage lives in the data
 * directory, so a language one test chose does not greet the next) and answers a small client. `sim` points the application at a simulator (see simArgs, with
 * `service`); `args` are further options of `tessary` (a later option wins over simArgs' own);
 * `env` replaces any of those directories. Everything ends with `t`.
 *
 *   execute(fn, ...args), executeAsync(fn, ...args)   fn runs in the page (executeAsync: with a
 *                                                     `done` callback last) and answers its result
 *   evaluate(fn, arg)                                 as Playwright's page.evaluate: fn(arg) runs in
 *                                                     the page, its promise is awaited
 *   waitFor(fn, ...args)                              polls fn in the page until it answers
 *                                                     something truthy (15 s), and answers that
 *   element(fn, ...args)                              the element fn answers (waits for it)
 *   click(el), type(el, text), clear(el)              real input events through the driver
 *   setSize(width, height)                            the outer window's size
 *   url(), screenshot(group, name)
 *   driverPid, log()                                  the driver's process (the window is its
 *                                                     child) and what it and the window printed
 */
export async function openWindow(t, { sim, service = true, args = [], env = {} } = {}) {
  const port = await freePort();
  const home = tempDir(t, "tessary-window-");
  const driver = startProcess(webDriverPath, [`--port=${port}`], {
    env: {
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      ...env,
    },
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

  const argv = ["--automation", ...(sim ? simArgs(sim, home, { service }) : []), ...args];
  const session = await call("POST", "/session", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: windowBinary, args: argv },
      },
    },
  });
  const id = session.sessionId;
  onCleanup(t, () => call("DELETE", `/session/${id}`).catch(() => {}));
  // The desktop session has one keyring item for every test: a window that signed in signs out
  // before it closes, so the next one starts signed out.
  onCleanup(t, () =>
    call("POST", `/session/${id}/execute/async`, {
      script: "const done = arguments[arguments.length - 1]; window.__TESSARY__.invoke('logout').then(done, done);",
      args: [],
    }).catch(() => {}),
  );

  const script = (fn) => `return (${fn.toString()}).apply(null, arguments);`;
  const execute = (fn, ...a) => call("POST", `/session/${id}/execute/sync`, { script: script(fn), args: a });
  const refOf = (el) => {
    const ref = el?.[ELEMENT];
    if (!ref) throw new Error(`not an element: ${JSON.stringify(el)}`);
    return ref;
  };

  async function waitFor(fn, ...a) {
    const end = Date.now() + 15_000;
    for (;;) {
      const value = await execute(fn, ...a);
      if (value) return value;
      if (Date.now() > end) throw new Error(`not reached in time: ${fn.toString().slice(0, 200)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  return {
    capabilities: session.capabilities,
    url: () => call("GET", `/session/${id}/url`),
    execute,
    executeAsync: (fn, ...a) => call("POST", `/session/${id}/execute/async`, { script: script(fn), args: a }),
    async evaluate(fn, arg) {
      const answer = await call("POST", `/session/${id}/execute/async`, {
        script:
          "const done = arguments[arguments.length - 1];" +
          `Promise.resolve().then(() => (${fn.toString()})(arguments[0]))` +
          ".then((value) => done({ value }), (e) => done({ error: String(e && e.stack || e) }));",
        args: [arg ?? null],
      });
      if (answer && "error" in answer) throw new Error(`in the page: ${answer.error}`);
      return answer?.value;
    },
    waitFor,
    element: waitFor,
    click: (el) => call("POST", `/session/${id}/element/${refOf(el)}/click`, {}),
    type: (el, text) => call("POST", `/session/${id}/element/${refOf(el)}/value`, { text }),
    clear: (el) => call("POST", `/session/${id}/element/${refOf(el)}/clear`, {}),
    driverPid: driver.child.pid,
    log: () => driver.stderr(),
    setSize: (width, height) => call("POST", `/session/${id}/window/rect`, { width, height }),
    async screenshot(group, name) {
      // The snapshot shows what was last painted: let the engine paint the current state first.
      await call("POST", `/session/${id}/execute/async`, {
        script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));",
        args: [],
      });
      const png = await call("GET", `/session/${id}/screenshot`);
      const dir = path.join(screenshotDir, group);
      mkdirSync(dir, { recursive: true });
      const file = path.join(dir, `${name}.png`);
      writeFileSync(file, Buffer.from(png, "base64"));
      return file;
    },
  };
}
