// Debian's Chromium driven by playwright-core: never a browser of Playwright's own (nothing here
// downloads one). Each browser gets a fresh profile directory, removed when the test ends.

import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

import { buildDir, onCleanup, tempDir } from "./processes.mjs";

export const chromiumPath = process.env.TESSARY_CHROMIUM ?? "/usr/bin/chromium";

/** The window size of the desktop application. */
export const windowSize = { width: 1100, height: 760 };

/** Where screenshots are kept after the run: TESSARY_SCREENSHOT_DIR, else BUILD/browser-screenshots. */
export const screenshotDir = path.resolve(
  process.env.TESSARY_SCREENSHOT_DIR ?? path.join(buildDir, "browser-screenshots"),
);

const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // Only loopback resolves, on every machine alike: a request to any other host fails at once.
  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
];

/**
 * A browser with one tab, closed when `t` ends.
 * languages: the browser's preferred languages in order (navigator.languages), e.g. ["de-AT", "en"].
 * Console errors and failed page scripts are collected in `problems` for a test to check.
 */
export async function launchBrowser(t, { languages = ["en-US"], viewport = windowSize } = {}) {
  const profile = tempDir(t, "tessary-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumArgs, `--lang=${languages[0]}`, `--accept-lang=${languages.join(",")}`],
    viewport,
    deviceScaleFactor: 1,
  });
  onCleanup(t, () => context.close());
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  return { context, page, problems };
}

/**
 * Opens the page of `app` (a tessary-headless from startHeadless) and waits until it has loaded.
 * `storage` is put into the page's local storage before any script of the page runs, e.g.
 * { "tessary-lang": "de" }. `prepare(context)` runs before the first load (e.g. to route requests).
 */
export async function openPage(t, app, { languages, viewport, storage, prepare } = {}) {
  const browser = await launchBrowser(t, { languages, viewport });
  if (prepare) await prepare(browser.context);
  if (storage) {
    await browser.context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
    }, storage);
  }
  await browser.page.goto(app.url, { waitUntil: "load" });
  return browser;
}

/**
 * Saves a screenshot of `page` as SCREENSHOT_DIR/<group>/<name>.png and answers its path. Use the
 * test file's name as the group, so that a run keeps one folder per suite.
 */
export async function screenshot(page, group, name) {
  const dir = path.join(screenshotDir, group);
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}
