// The page for people who cannot use a mouse or see well, in a real browser against
// tessary-headless and the simulator: axe-core's WCAG 2.0/2.1 A and AA rules over every screen a
// person meets, in English, German and Japanese at both window sizes (screenshots of each kept),
// and a backup made with the keyboard alone, with the focus always on something in front.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { test } from "node:test";

import { axeViolations, focusState, painted, tabUntil } from "../support/a11y.mjs";
import { onCleanup, screenshot, tempDir } from "../support/index.mjs";
import {
  chooseLanguage, launchOwnKey, launchPage as launchSignedOut, ownAlbumsShown, texts, tiles, waitFor, WINDOW_SIZES,
} from "../support/page.mjs";

const GROUP = "accessible";
const LANGS = ["en", "de", "ja"];
const en = texts.en;
const hex = (bytes) => randomBytes(bytes).toString("hex");

async function launchPage(t, opts) {
  const launched = await launchSignedOut(t, opts);
  // Every test of the desktop session shares the one keyring item.
  onCleanup(t, () => launched.app.invoke("logout"));
  await launched.page.emulateMedia({ reducedMotion: "reduce" });
  return launched;
}

/** Start in the open review dialog. */
const startInReview = (page, L) =>
  page.getByRole("dialog").getByRole("button", { name: L["download.startBackup"], exact: true }).click();

/**
 * A checker of screens in one language: each screen at both window sizes is kept as a screenshot
 * and checked; what axe finds is collected, so that one run names every fault.
 */
function screens(page, lang, found) {
  return async (name) => {
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      await painted(page);
      await screenshot(page, GROUP, `${name}-${lang}-${size.width}`);
      for (const v of await axeViolations(page)) found.push(`${name} ${lang} ${size.width}: ${v}`);
    }
    await page.setViewportSize(WINDOW_SIZES[0]);
  };
}

for (const lang of LANGS) {
  test(`no serious or critical WCAG A/AA violation on any screen of a backup, in ${lang}`, async (t) => {
    const L = texts[lang];
    const dest = tempDir(t, "tessary-dest-");
    const { sim, app, page, problems } = await launchPage(t, { simArgs: ["--items", "60"], storage: { "tessary-lang": lang } });
    const found = [];
    const check = screens(page, lang, found);

    await page.getByRole("heading", { name: L["consent.title"] }).waitFor();
    await check("consent");
    await page.getByText(L["consent.checkbox"]).click();
    await page.getByRole("button", { name: L["consent.agree"] }).click();
    await page.getByRole("heading", { name: L["login.title"] }).waitFor();
    await check("signin");

    // Declined on Flickr: the sign-in screen says so.
    await sim.admin("POST", "auth", { decline: true });
    await page.getByRole("button", { name: L["login.cta"] }).click();
    await page.locator(".signin-hero .error-note").waitFor();
    await check("signin-error");
    await sim.admin("POST", "auth", { decline: false });
    await page.getByRole("button", { name: L["login.cta"] }).click();
    await ownAlbumsShown(page, lang);
    await check("grid");

    await tiles(page).nth(0).click();
    await tiles(page).nth(1).click();
    await check("grid-selected");

    await page.locator(".topbar-user").click();
    await page.getByRole("menu", { name: L["ownKey.account"] }).waitFor();
    await check("account-menu");
    await page.getByRole("menuitem", { name: L["ownKey.useOwn"] }).click();
    await page.getByRole("dialog").waitFor();
    await check("key-dialog");
    await page.keyboard.press("Escape");

    // The review, a run held at its first listing, its end.
    await app.answers({ folders: [dest] });
    await page.locator(".run-btn").click();
    await page.locator(".review-card").waitFor();
    await check("review");
    await sim.admin("POST", "script", {
      path: "/api", flickr_method: "flickr.photosets.getPhotos", responses: [{ pass: true, hold: "a11y-run" }],
    });
    await startInReview(page, L);
    await page.locator(".bar-busy").waitFor();
    await check("running");
    await sim.admin("POST", "release", { name: "a11y-run" });
    await page.locator(".bar-finished").waitFor({ timeout: 60_000 });
    await check("summary");
    await page.getByRole("button", { name: L["download.done"] }).click();

    // An album Flickr no longer finds: the summary with its failure.
    await sim.admin("POST", "script", {
      path: "/api", flickr_method: "flickr.photosets.getPhotos",
      responses: [{ status: 200, json: { stat: "fail", code: 1, message: "Photoset not found" }, repeat: 10 }],
    });
    await tiles(page).nth(2).click();
    await page.locator(".run-btn").click();
    await startInReview(page, L);
    await page.locator(".bar-finished .badge.bad").waitFor({ timeout: 60_000 });
    await check("summary-errors");
    await page.getByRole("button", { name: L["download.done"] }).click();
    await sim.admin("DELETE", "script");

    await page.getByRole("button", { name: L["search.people"], exact: true }).click();
    await page.getByPlaceholder(L["search.placeholderPeople"]).fill("no-such-member-anywhere");
    await page.keyboard.press("Enter");
    await page.locator(".band-error").waitFor();
    await check("lookup-error");

    assert.deepEqual(found, []);
    assert.deepEqual(problems, []);
  });

  test(`no serious or critical WCAG A/AA violation on the own-key form and its refusal, in ${lang}`, async (t) => {
    const L = texts[lang];
    const pair = { key: hex(16), secret: hex(8) };
    const { page, problems } = await launchOwnKey(t, pair, { storage: { "tessary-lang": lang } });
    await page.emulateMedia({ reducedMotion: "reduce" });
    const found = [];
    const check = screens(page, lang, found);
    await page.locator("input[name=flickr-key]").waitFor();
    await check("own-key-form");
    let wrong = hex(8);
    while (wrong === pair.secret) wrong = hex(8);
    await page.locator("input[name=flickr-key]").fill(pair.key);
    await page.locator("input[name=flickr-secret]").fill(wrong);
    await page.getByRole("button", { name: L["ownKey.save"] }).click();
    await page.getByText(L["ownKey.refused"]).waitFor();
    // The refused secret has the focus back, ready to be typed again.
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute("name") === "flickr-secret"));
    await check("own-key-refused");
    assert.deepEqual(found, []);
    assert.deepEqual(problems, []);
  });
}

/** Collects every mouse and pointer event the page gets from now on. */
const countPointerEvents = (page) =>
  page.evaluate(() => {
    window.__pointerEvents = 0;
    for (const type of ["mousedown", "mouseup", "pointerdown", "pointerup"]) {
      document.addEventListener(type, () => window.__pointerEvents++, true);
    }
  });

/** The page's status region, where what a screen reader is told politely appears. */
const spoken = (page) => page.locator("[data-live-region]").textContent();

async function focusIs(page, check, what) {
  const f = await focusState(page);
  assert.equal(f.where, "ok", `${what}: the focus is ${f.where}`);
  assert.ok(check(f), `${what}: ${JSON.stringify(f)}`);
}

test("a backup with the keyboard alone: agree, sign in, two albums, review, start, the end heard, Done", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, app, page, problems } = await launchPage(t, { simArgs: ["--items", "60"] });
  await page.getByRole("heading", { name: en["consent.title"] }).waitFor();
  await countPointerEvents(page);
  await focusIs(page, (f) => f.name === en["consent.title"], "the consent screen starts at its heading");

  // The language menu: arrows, Escape back to its button, a choice from the keyboard.
  await tabUntil(page, (f) => f.name === en["common.language"], { back: true });
  await page.keyboard.press("Enter");
  await focusIs(page, (f) => f.role === "menuitemradio" && f.name === "English", "the menu opens on the checked language");
  await page.keyboard.press("End");
  await focusIs(page, (f) => f.name === "Deutsch", "End");
  await page.keyboard.press("ArrowDown");
  await focusIs(page, (f) => f.name === "English", "the arrows wrap");
  await page.keyboard.press("Escape");
  await focusIs(page, (f) => f.name === en["common.language"], "Escape gives the focus back to the button");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("d");
  await focusIs(page, (f) => f.name === "Deutsch", "a typed letter");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  await focusIs(page, (f) => f.name === texts.de["common.language"], "after a choice the focus is on the button");
  await page.keyboard.press("Enter");
  await page.keyboard.press("e");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.documentElement.lang === "en");

  await tabUntil(page, (f) => f.role === "checkbox" && f.name === en["consent.checkbox"]);
  await page.keyboard.press("Space");
  await tabUntil(page, (f) => f.name === en["consent.agree"]);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: en["login.title"] }).waitFor();
  await focusIs(page, (f) => f.name === en["login.title"], "the sign-in screen takes the focus to its heading");
  await waitFor(async () => (await spoken(page)) === en["login.title"]);

  await tabUntil(page, (f) => f.name === en["login.cta"]);
  await page.keyboard.press("Enter");
  await ownAlbumsShown(page);
  await focusIs(page, (f) => f.name === en["band.selfTitle"], "the albums screen takes the focus to its heading");

  // The grid is one Tab stop: the next Tab leaves it.
  await tabUntil(page, (f) => f.role === "checkbox");
  const first = await focusState(page);
  await page.keyboard.press("Space");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Space");
  const chosen = await tiles(page).evaluateAll((els) => els.filter((e) => e.getAttribute("aria-checked") === "true").map((e) => e.getAttribute("aria-label")));
  assert.equal(chosen.length, 2);
  assert.equal(chosen[0], first.name);
  await page.keyboard.press("Tab");
  await focusIs(page, (f) => f.role !== "checkbox", "Tab leaves the grid");
  await page.keyboard.press("Shift+Tab");
  await focusIs(page, (f) => f.role === "checkbox" && f.name === chosen[1], "Shift+Tab comes back to the tile last moved to");
  // Ctrl+A chooses every album; Clear empties the choice again; Shift+arrows choose a range.
  await page.keyboard.press("Control+a");
  assert.equal(await page.locator(".grid [aria-checked=false]").count(), 0);
  await tabUntil(page, (f) => f.name === en["download.clear"]);
  await page.keyboard.press("Enter");
  await tabUntil(page, (f) => f.role === "checkbox", { back: true });
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("Shift+ArrowRight");
  assert.equal(await page.locator(".grid [aria-checked=true]").count(), 2);

  // The own-key dialog holds the focus, closes on Escape and gives it back to the account button.
  await tabUntil(page, (f) => f.cls.includes("topbar-user"), { back: true });
  await page.keyboard.press("Enter");
  await focusIs(page, (f) => f.role === "menuitem", "the account menu opens on its first item");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").waitFor();
  for (let i = 0; i < 16; i++) {
    await page.keyboard.press("Tab");
    await focusIs(page, () => true, `Tab ${i + 1} in the key dialog`);
  }
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog").count(), 0);
  await focusIs(page, (f) => f.cls.includes("topbar-user"), "the focus is back on the account button");

  // The review: its Start has the focus, Tab stays in it, Escape closes it from anywhere.
  await app.answers({ folders: [dest, dest] });
  await tabUntil(page, (f) => f.cls.includes("run-btn"));
  await page.keyboard.press("Enter");
  await page.locator(".review-card").waitFor();
  await focusIs(page, (f) => f.name.endsWith(en["download.startBackup"]), "the review opens on Start");
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Shift+Tab");
    await focusIs(page, () => true, `Shift+Tab ${i + 1} in the review`);
  }
  await page.keyboard.press("Escape");
  await focusIs(page, (f) => f.cls.includes("run-btn"), "the focus is back on the run button");
  await page.keyboard.press("Enter");
  await page.locator(".review-card").waitFor();
  await page.keyboard.press("Enter");
  await page.locator(".bar-busy, .bar-finished").first().waitFor();
  await focusIs(page, (f) => !f.cls.includes("run-btn"), "after Start the focus is in the running bar");

  // The end is told in the status region, and Done has the focus.
  await page.locator(".bar-finished").waitFor({ timeout: 60_000 });
  await waitFor(async () => (await spoken(page)).startsWith(en["download.doneBackedUpItems"].split("{n}")[0]));
  await focusIs(page, (f) => f.name === en["download.done"], "Done has the focus at the end");
  await page.keyboard.press("Enter");
  await page.locator(".bar-idle").waitFor();
  await focusIs(page, (f) => f.role === "checkbox", "after Done the focus is back in the grid");

  assert.equal(await page.evaluate(() => window.__pointerEvents), 0, "no mouse or pointer event");
  assert.ok((await sim.log({ flickr_method: "flickr.photosets.getPhotos" })).length >= 2);
  assert.deepEqual(problems, []);
});

test("a browser that opened but shows nothing: the sign-in address is offered with Copy after a while", async (t) => {
  const { page, problems } = await launchPage(t, {
    // The opener starts and ends at once, as a browser that never shows a window would.
    headlessArgs: ["--open-with", "/bin/true"],
    // The wait before the offer, shortened; the test waits for the offer itself.
    storage: { "tessary-signin-offer-ms": "300" },
    before: async (_sim, app) => {
      assert.deepEqual(await app.invoke("accept_tos", { version: "2026-06-29" }), { ok: null });
    },
  });
  await page.getByRole("button", { name: en["login.cta"] }).click();
  await page.locator(".signin-note").waitFor();
  const offer = page.locator(".signin-address");
  await offer.waitFor();
  assert.equal(await offer.locator("p").textContent(), en["login.noWindow"]);
  await offer.getByRole("button", { name: en["errors.copy"] }).waitFor();
  await waitFor(async () => (await spoken(page)) === en["login.noWindow"]);
  const address = await offer.locator("code").textContent();
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\//);
  for (const lang of LANGS) {
    await chooseLanguage(page, lang);
    assert.equal(await offer.locator("p").textContent(), texts[lang]["login.noWindow"]);
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      await screenshot(page, GROUP, `signin-offer-${lang}-${size.width}`);
    }
  }
  await page.setViewportSize(WINDOW_SIZES[0]);
  // Opened by hand, the same sign-in completes.
  assert.equal((await fetch(address, { redirect: "follow" })).status, 200);
  await ownAlbumsShown(page, "ja");
  assert.deepEqual(problems, []);
});
