// Helpers shared by the tests of the page's screens: the page against a simulator that also
// answers Flickr's static media, a signed-in start, the dictionaries, the language menu and
// polling for what another process does.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";

import { screenshot } from "./browser.mjs";
import { launchApp as launch } from "./index.mjs";
import { onCleanup, repoDir, tempDir } from "./processes.mjs";

export const TERMS = "2026-06-29";
const dict = (lang) => JSON.parse(readFileSync(path.join(repoDir, `ui/src/i18n/${lang}.json`), "utf8"));
export const texts = { en: dict("en"), de: dict("de"), ja: dict("ja") };
export const LANGUAGE_LABELS = { en: "English", de: "Deutsch", ja: "日本語" };

/**
 * The page opened against a simulator, with Flickr's static media answered by the simulator: a
 * build without a media setting names Flickr's own hosts, which a test never reaches.
 */
export async function launchPage(t, opts = {}) {
  // Routed before the first load: a picture asked of a host the machine cannot resolve would
  // otherwise fail in the console before the route is in place.
  return launch(t, {
    ...opts,
    prepare: async (context, sim) => {
      await context.route(
        (url) => url.hostname !== "127.0.0.1",
        async (route) => {
          const u = new URL(route.request().url());
          try {
            const response = await route.fetch({ url: `${sim.base}${u.pathname}${u.search}` });
            await route.fulfill({ response });
          } catch {
            // The test ended (its page and context closed) while a picture was still on its way;
            // pictures are not what these tests check.
            await route.abort().catch(() => {});
          }
        },
      );
      if (opts.prepare) await opts.prepare(context, sim);
    },
  });
}

/** Terms accepted before the page opens, so the first screen is the sign-in screen. */
export async function accepted(_sim, app) {
  assert.deepEqual(await app.invoke("accept_tos", { version: TERMS }), { ok: null });
}

/**
 * The page against a simulator that plays Flickr for the pair `key`/`secret`, with the core
 * serving its own relay against it (no service address). The keychain is the desktop session's,
 * shared by every test: whatever key a test leaves is removed when it ends.
 */
export async function launchOwnKey(t, { key, secret }, opts = {}) {
  const data = tempDir(t, "tessary-data-");
  const launched = await launchPage(t, {
    ...opts,
    service: false,
    simArgs: ["--consumer-key", key, "--consumer-secret", secret],
    headlessArgs: (sim) => ["--flickr-oauth-url", `${sim.base}/services/oauth`, "--flickr-rest-url", `${sim.base}/services/rest/`],
    headlessEnv: { XDG_DATA_HOME: path.join(data, "data") },
    before: accepted,
  });
  onCleanup(t, () => launched.app.invoke("forget_own_key").catch(() => {}));
  return launched;
}

/** Accepted terms and a signed-in session before the page opens. */
export async function signedIn(_sim, app) {
  assert.deepEqual(await app.invoke("accept_tos", { version: TERMS }), { ok: null });
  const login = await app.invoke("login");
  assert.ok(login.ok, JSON.stringify(login));
}

export async function chooseLanguage(page, lang) {
  const current = await page.evaluate(() => document.documentElement.lang);
  if (current === lang) return;
  await page.getByRole("button", { name: texts[current]["common.language"], exact: true }).first().click();
  await page.getByRole("menuitemradio", { name: LANGUAGE_LABELS[lang] }).click();
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
}

/** Waits until `check` answers true (polling; what it waits for happens in another process). */
export async function waitFor(check, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("condition not reached in time");
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const tiles = (page) => page.locator(".grid [role=checkbox]");

export async function ownAlbumsShown(page, lang = "en") {
  await page.getByRole("heading", { name: texts[lang]["band.selfTitle"] }).waitFor();
  await tiles(page).first().waitFor();
}

export const WINDOW_SIZES = [
  { width: 1100, height: 760 },
  { width: 820, height: 560 },
];

/** Screenshots of the current state in each language and at both window sizes, kept under `group`. */
export async function shootAll(page, group, name, { languages = ["en", "de", "ja"] } = {}) {
  for (const lang of languages) {
    await chooseLanguage(page, lang);
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      await page.waitForTimeout(400);
      await screenshot(page, group, `${name}-${lang}-${size.width}`);
    }
  }
  await page.setViewportSize(WINDOW_SIZES[0]);
  await chooseLanguage(page, "en");
}
