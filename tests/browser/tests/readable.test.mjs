// The page as a person reads it, in a real browser against tessary-headless and the simulator:
// failures told in the page's language with the core's words only behind Details, no text of
// the top bar, band, resume offer, tiles, backup bar or review cut where the whole of it is not
// on hover, and a grid that keeps its share of the smallest window. Every screen measured is
// kept as screenshots in English, German and Japanese at both window sizes.

import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

import { onCleanup, screenshot } from "../support/index.mjs";
import {
  chooseLanguage, launchPage as launchSignedOut, ownAlbumsShown, signedIn, texts, tiles, WINDOW_SIZES,
} from "../support/page.mjs";

const GROUP = "readable";
const en = texts.en;
const LANGS = ["en", "de", "ja"];

async function launchPage(t, opts) {
  const launched = await launchSignedOut(t, opts);
  // Every test of the desktop session shares the one keyring item.
  onCleanup(t, () => launched.app.invoke("logout"));
  return launched;
}

/**
 * Every element of the named parts whose own text is cut or spills (scroll size beyond client size), unless
 * the whole text is there on hover (a title) and it is a one-line text that gives way by design:
 * album titles, folder paths. Lists that scroll are not cut.
 */
function cutTexts(page) {
  return page.evaluate(() => {
    const parts = ".topbar, .band, .resume-card, .grid .tile, .backup-bar, .review-card, .signin-hero, .consent-card";
    const out = [];
    for (const root of document.querySelectorAll(parts)) {
      for (const el of [root, ...root.querySelectorAll("*")]) {
        const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
        if (!own || el.closest(".error-details")) continue;
        const style = getComputedStyle(el);
        if (style.display === "none" || style.visibility === "hidden") continue;
        if (["auto", "scroll"].includes(style.overflowY) || el.closest(".bar-reasons")) continue;
        // Text that spills sideways runs into its neighbours, cut or not; a glyph taller than its
        // line only matters where the box cuts it.
        const wide = el.scrollWidth > el.clientWidth + 1;
        const tall = el.scrollHeight > el.clientHeight + 1 && style.overflowY !== "visible";
        if (!wide && !tall) continue;
        const whole = el.getAttribute("title") ?? el.closest("[title]")?.getAttribute("title") ?? "";
        if (wide && !tall && whole && whole.includes(el.textContent.trim().replace(/…$/, ""))) continue;
        out.push(`${el.className || el.tagName}: "${el.textContent.trim().slice(0, 60)}" ${el.scrollWidth}/${el.clientWidth} x ${el.scrollHeight}/${el.clientHeight}`);
      }
    }
    return out;
  });
}

/** Share of the window's height the scrolling grid area gets, in percent. */
const gridShare = (page) =>
  page.evaluate(() => (100 * document.querySelector(".content").getBoundingClientRect().height) / window.innerHeight);

/** Measures and keeps the current screen in every language at both sizes; answers the cut texts found. */
async function measureAll(page, name, { minShare = null, reopen = null } = {}) {
  const problems = [];
  for (const lang of LANGS) {
    // A modal dialog is closed to reach the language menu, and opened again.
    if (reopen) await page.keyboard.press("Escape");
    await chooseLanguage(page, lang);
    if (reopen) await reopen();
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      for (const c of await cutTexts(page)) problems.push(`${name} ${lang} ${size.width}: ${c}`);
      if (minShare !== null && size.width === 820) {
        const share = await gridShare(page);
        if (share < minShare) problems.push(`${name} ${lang} 820: grid has ${share.toFixed(1)} % of the height`);
      }
      await screenshot(page, GROUP, `${name}-${lang}-${size.width}`);
    }
  }
  await page.setViewportSize(WINDOW_SIZES[0]);
  if (reopen) await page.keyboard.press("Escape");
  await chooseLanguage(page, "en");
  if (reopen) await reopen();
  return problems;
}

test("the main screens read in full in three languages at both sizes, and the grid keeps its share", async (t) => {
  const dest = mkdtempSync(path.join(tmpdir(), "tessary-readable-a-long-folder-name-"));
  let sets;
  const { sim, app, page, problems } = await launchPage(t, {
    before: async (s, a) => {
      await signedIn(s, a);
      await a.invoke("set_last_dir", { dir: dest });
      sets = (await s.member("me")).sets.filter((x) => x.photos > 0);
      writeFileSync(path.join(a.configDir, "pending_job.json"), JSON.stringify({
        albums: sets.slice(0, 2).map((x) => ({ id: x.id, title: x.title, is_virtual: false, kind: "set" })),
        size: "Small", dest_dir: dest, photos: [], open_when_done: false, started_at: "2026-01-02 03:04:05", lang: "en",
      }));
    },
  });
  await ownAlbumsShown(page);
  await page.getByRole("region", { name: en["resume.title"] }).waitFor();
  for (let i = 0; i < 3; i++) await tiles(page).nth(i).click();

  // The fullest band: a failed lookup over the resume offer, with the bar's selection.
  await page.getByRole("button", { name: en["search.people"], exact: true }).click();
  await page.getByPlaceholder(en["search.placeholderPeople"]).fill("no-such-member-anywhere");
  await page.keyboard.press("Enter");
  await page.locator(".band-error").waitFor();
  const cut = await measureAll(page, "albums-offer-lookup", { minShare: 45 });

  const openReview = async () => {
    await page.locator(".run-btn").click();
    await page.locator(".review-card").waitFor();
  };
  await openReview();
  cut.push(...(await measureAll(page, "review", { reopen: openReview })));
  await page.keyboard.press("Escape");

  // A search: the licence chips and the legend. Three photos are then backed up, two of them
  // rate-limited past the retries and one whose connection drops: the finished bar's reasons.
  await page.getByRole("button", { name: en["search.photos"], exact: true }).click();
  const query = "a";
  const found = (await app.invoke("search_photos", { query, page: 1 })).ok.photos;
  for (const p of found.slice(0, 2)) {
    await sim.admin("POST", "script", {
      path: "/api", flickr_method: "flickr.photos.getInfo", params: { photo_id: p.id },
      responses: [{ status: 429, json: { error: "rate_limited", retry_after: 0 }, repeat: 4 }],
    });
  }
  // The dropped one is held the first time until the checking screen has been measured: the bar
  // shows its checking line meanwhile.
  await sim.admin("POST", "script", {
    path: "/api", flickr_method: "flickr.photos.getInfo", params: { photo_id: found[2].id },
    responses: [{ drop: true, hold: "checking" }, { drop: true }],
  });
  await page.getByPlaceholder(en["search.placeholderPhotos"]).fill(query);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: `“${query}”` }).waitFor();
  await tiles(page).first().waitFor();
  for (let i = 0; i < 3; i++) await tiles(page).nth(i).click();
  cut.push(...(await measureAll(page, "search", { minShare: 45 })));

  await page.locator(".run-btn").click();
  await page.getByRole("dialog", { name: en["download.reviewTitle"] }).getByRole("button", { name: en["download.startBackup"] }).click();
  await page.locator(".bar-busy").waitFor();
  cut.push(...(await measureAll(page, "checking", { minShare: 45 })));
  assert.ok(await page.locator(".bar-busy").isVisible(), "the run was still checking when measured");
  await sim.admin("POST", "release", { name: "checking" });
  await page.locator(".bar-finished").waitFor({ timeout: 30_000 });
  await page.locator(".bar-finished .error-details summary").click();
  cut.push(...(await measureAll(page, "finished-reasons", { minShare: 45 })));

  assert.deepEqual(cut, []);
  assert.deepEqual(problems, []);
});

// Each failure a person can meet on the main screen, brought about at the simulator, with where
// the page shows it and the template it is framed in there.
const FAILURES = [
  {
    code: "user_not_found", place: ".band-error", frame: "topbar.lookupFailed",
    cause: async (page) => {
      await page.getByRole("button", { name: en["search.people"], exact: true }).click();
      await page.getByPlaceholder(en["search.placeholderPeople"]).fill("no-such-member-anywhere");
      await page.keyboard.press("Enter");
    },
  },
  {
    code: "flickr", place: ".load-error", frame: "band.loadFailed",
    script: [{ status: 200, json: { stat: "fail", code: 105, message: "Service currently unavailable" } }],
  },
  {
    code: "service", place: ".load-error", frame: "band.loadFailed",
    script: [{ status: 502, json: { error: "upstream_unavailable" } }],
  },
  {
    code: "rate_limited", place: ".load-error", frame: "band.loadFailed",
    script: [{ status: 429, json: { error: "rate_limited", retry_after: 0 }, repeat: 4 }],
  },
  {
    // Dropped more than once: libcurl repeats a request once when a reused connection closes.
    code: "network", place: ".load-error", frame: "band.loadFailed",
    script: [{ drop: true, repeat: 3 }],
  },
];

/** The note's text outside Details, and the core's words inside. */
const noteTexts = (note) =>
  note.evaluate((el) => {
    const copy = el.cloneNode(true);
    copy.querySelector(".error-details")?.remove();
    return { shown: copy.textContent.trim(), details: el.querySelector(".error-details-text")?.textContent ?? "" };
  });

test("German and Japanese screens show each failure in their own words, the core's only behind Details", async (t) => {
  const { sim, page, problems } = await launchPage(t, { before: signedIn });
  await ownAlbumsShown(page);
  for (const f of FAILURES) {
    await t.test(f.code, async () => {
      if (f.script) {
        await sim.admin("POST", "script", { path: "/api", flickr_method: "flickr.photosets.getList", responses: f.script });
        await page.getByRole("button", { name: en["band.refreshPhotosets"] }).click();
      } else {
        await f.cause(page);
      }
      const note = page.locator(`.error-note${f.place}`);
      await note.waitFor({ timeout: 30_000 });
      for (const lang of ["de", "ja", "en"]) {
        await chooseLanguage(page, lang);
        const { shown, details } = await noteTexts(note);
        const sentence = texts[lang][`errors.${f.code}`];
        assert.equal(shown, texts[lang][f.frame].replace("{text}", sentence), `${f.code} in ${lang}`);
        assert.ok(details.length > 0, `${f.code}: the core's words are kept`);
        if (lang !== "en") {
          // Not one word of the core's English (beyond the names) outside Details.
          const words = details.match(/[A-Za-z]{4,}/g)?.filter((w) => !["Flickr", "Tessary"].includes(w)) ?? [];
          for (const w of words) assert.ok(!shown.includes(w), `${f.code} in ${lang} shows "${w}": ${shown}`);
        }
        await screenshot(page, GROUP, `error-${f.code}-${lang}-1100`);
      }
      // Details opens on the core's words, which can be copied.
      await note.locator(".error-details summary").click();
      assert.equal(await note.locator(".error-details-text").isVisible(), true);
      await note.getByRole("button", { name: en["errors.copy"] }).waitFor();
      await sim.admin("DELETE", "script");
      // The view is loaded again (or left) so that the next failure starts from a clean screen.
      await page.getByRole("button", { name: en["search.photos"], exact: true }).click();
      await page.getByRole("button", { name: en["band.refreshPhotosets"] }).click();
      await ownAlbumsShown(page);
      assert.equal(await page.locator(".error-note").count(), 0, "the failure went with the view it belonged to");
    });
  }
  assert.deepEqual(problems, []);
});

test("a sign-in whose address nothing opens shows it with Copy, and completes once it is opened", async (t) => {
  const { page, problems } = await launchPage(t, {
    // An opener that cannot start: nothing on this system opens the address.
    headlessArgs: ["--open-with", "/nonexistent/tessary-no-browser"],
    before: async (_sim, app) => {
      assert.deepEqual(await app.invoke("accept_tos", { version: "2026-06-29" }), { ok: null });
    },
  });
  await page.getByRole("heading", { name: en["login.title"] }).waitFor();
  await page.getByRole("button", { name: en["login.cta"] }).click();
  const shown = page.locator(".signin-address");
  await shown.waitFor();
  const address = await shown.locator("code").textContent();
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\//);
  assert.equal(await page.locator(".signin-note").count(), 0, "no browser window is said to have opened");
  await shown.getByRole("button", { name: en["errors.copy"] }).waitFor();
  for (const lang of LANGS) {
    await chooseLanguage(page, lang);
    assert.equal(await shown.locator("p").textContent(), texts[lang]["login.openYourself"]);
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      assert.deepEqual(await cutTexts(page), [], `${lang} ${size.width}`);
      await screenshot(page, GROUP, `signin-address-${lang}-${size.width}`);
    }
  }
  await page.setViewportSize(WINDOW_SIZES[0]);
  // The person opens it in a browser; the same sign-in, still listening, completes.
  const answer = await fetch(address, { redirect: "follow" });
  assert.equal(answer.status, 200);
  await ownAlbumsShown(page, "ja");
  assert.deepEqual(problems, []);
});

test("a sign-in declined on Flickr is told on the sign-in screen in each language, the core's words behind Details", async (t) => {
  const { sim, page, problems } = await launchPage(t, {
    headlessArgs: ["--open-with", "/nonexistent/tessary-no-browser"],
    before: async (s, app) => {
      assert.deepEqual(await app.invoke("accept_tos", { version: "2026-06-29" }), { ok: null });
      // The authorisation page sends the person back without a verifier, as when they decline.
      await s.admin("POST", "auth", { decline: true });
    },
  });
  await page.getByRole("button", { name: en["login.cta"] }).click();
  const address = await page.locator(".signin-address code").textContent();
  // What the browser is shown at the end does not matter here, only what the window says.
  await fetch(address, { redirect: "follow" }).catch(() => {});
  const note = page.locator(".signin-hero .error-note");
  await note.waitFor();
  for (const lang of LANGS) {
    await chooseLanguage(page, lang);
    const { shown, details } = await noteTexts(note);
    assert.equal(shown, texts[lang]["errors.signin_declined"], lang);
    assert.ok(details.length > 0, "the core's words are kept");
    if (lang !== "en") {
      const words = details.match(/[A-Za-z]{4,}/g)?.filter((w) => !["Flickr", "Tessary"].includes(w)) ?? [];
      for (const w of words) assert.ok(!shown.includes(w), `${lang} shows "${w}": ${shown}`);
    }
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      assert.deepEqual(await cutTexts(page), [], `${lang} ${size.width}`);
      await screenshot(page, GROUP, `signin-declined-${lang}-${size.width}`);
    }
    await page.setViewportSize(WINDOW_SIZES[0]);
  }
  await sim.admin("POST", "auth", { decline: false });
  assert.deepEqual(problems, []);
});
