// The page's screens before a backup, driven in a real browser against tessary-headless and the
// simulator: the gate from first start to the own albums, languages, the three views, errors,
// sign-out and the resume offer. Every state is kept as screenshots in English, German and
// Japanese, at the window's first size and at its smallest.

import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

import { screenshot } from "../support/index.mjs";
import {
  chooseLanguage, launchPage as launchApp, ownAlbumsShown, shootAll as shootAllIn, signedIn, TERMS, texts, tiles, waitFor,
} from "../support/page.mjs";

const GROUP = "screens";
/** Screenshots of the current state in each language and at both window sizes. */
const shootAll = (page, name, opts) => shootAllIn(page, GROUP, name, opts);

/** The one-language screenshot of a passing state (menus, overlays) at the first window size. */
async function shoot(page, name) {
  const lang = await page.evaluate(() => document.documentElement.lang);
  await screenshot(page, GROUP, `${name}-${lang}-1100`);
}

test("first start: boot, consent, sign-in, own albums", async (t) => {
  const { sim, app, page, problems } = await launchApp(t);
  const en = texts.en;
  await page.getByRole("heading", { name: en["consent.title"] }).waitFor();
  await shootAll(page, "consent");

  const agree = page.getByRole("button", { name: en["consent.agree"] });
  assert.equal(await agree.isDisabled(), true);
  await page.getByRole("button", { name: en["consent.linkPrivacy"] }).click();
  await page.getByText(en["consent.checkbox"]).click();
  await agree.click();

  await page.getByRole("heading", { name: en["login.title"] }).waitFor();
  assert.equal((await app.invoke("get_consent")).ok, TERMS);
  await shootAll(page, "signin");

  await page.getByRole("button", { name: en["login.cta"] }).click();
  await ownAlbumsShown(page);
  const me = await sim.member("me");
  assert.equal(await page.locator(".topbar-name").textContent(), me.realname);
  const expected = me.sets.length + (me.not_in_set > 0 ? 1 : 0);
  assert.equal(await tiles(page).count(), expected);
  assert.equal(await page.locator(".band-sub").textContent(), en["band.photosets"].replace("{n}", String(expected)));
  // The page hands the privacy page to the opener without waiting for it.
  const privacy = async () => (await app.calls()).opened.filter((o) => o.includes("privacy")).length;
  await waitFor(async () => (await privacy()) > 0).catch(() => {});
  assert.equal(await privacy(), 1);

  // Tiles toggle by click and by keyboard.
  const first = tiles(page).first();
  await first.click();
  assert.equal(await first.getAttribute("aria-checked"), "true");
  await tiles(page).nth(1).focus();
  await page.keyboard.press("Space");
  assert.equal(await tiles(page).nth(1).getAttribute("aria-checked"), "true");
  await page.keyboard.press("Enter");
  assert.equal(await tiles(page).nth(1).getAttribute("aria-checked"), "false");
  await tiles(page).nth(1).focus();
  await shootAll(page, "own-albums-selected");
  assert.deepEqual(problems, []);
});

test("a stored consent of an older terms version asks again", async (t) => {
  const { page } = await launchApp(t, {
    before: async (_sim, app) => {
      await app.invoke("accept_tos", { version: "2025-01-01" });
    },
  });
  await page.getByRole("heading", { name: texts.en["consent.title"] }).waitFor();
});

test("language: browser de-AT then en gives German, a stored fr is ignored, switching re-renders", async (t) => {
  const { page } = await launchApp(t, { languages: ["de-AT", "en"], storage: { "tessary-lang": "fr" }, before: signedIn });
  await ownAlbumsShown(page, "de");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "de");

  // Every English text on screen is gone after switching to Japanese, and the choice is stored.
  await chooseLanguage(page, "en");
  await ownAlbumsShown(page, "en");
  const before = await page.locator("body").innerText();
  const shownEnglish = Object.entries(texts.en)
    .filter(([k, v]) => !v.includes("{") && v.length > 3 && v !== texts.ja[k] && before.includes(v))
    .map(([, v]) => v);
  assert.ok(shownEnglish.length >= 4, shownEnglish.join(" | "));
  await chooseLanguage(page, "ja");
  const after = await page.locator("body").innerText();
  for (const v of shownEnglish) assert.ok(!after.includes(v), `still shown after switching: ${v}`);
  assert.ok(after.includes(texts.ja["band.selfTitle"]));
  assert.equal(await page.evaluate(() => localStorage.getItem("tessary-lang")), "ja");
  assert.equal(await page.getByRole("button", { name: texts.ja["topbar.logout"] }).count(), 1);

  await page.getByRole("button", { name: texts.ja["common.language"] }).click();
  await shoot(page, "language-menu");
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("menu").count(), 0);
});

test("member lookup, back to the own albums from the cache, refresh, failed lookup", async (t) => {
  const { sim, page, problems } = await launchApp(t, { before: signedIn });
  const en = texts.en;
  await ownAlbumsShown(page);
  const rich = await sim.member("rich");
  const getList = async () => (await sim.log({ flickr_method: "flickr.photosets.getList" })).length;
  const ownLists = await getList();

  await page.getByRole("button", { name: en["search.people"] }).click();
  await page.getByPlaceholder(en["search.placeholderPeople"]).fill(`  ${rich.username} `);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: rich.realname }).waitFor();
  await tiles(page).first().waitFor();
  assert.equal(await page.locator(".band-handle").textContent(), `@${rich.username}`);
  assert.equal(await page.getByPlaceholder(en["search.placeholderPeople"]).inputValue(), "");
  // Sets, then the photostream, then the favourites.
  assert.equal(await tiles(page).count(), rich.sets.length + 2);
  await shootAll(page, "member-albums");

  await page.getByRole("button", { name: en["topbar.back"] }).click();
  await ownAlbumsShown(page);
  assert.equal(await getList(), ownLists + 1, "own albums came from the cache");

  await page.getByRole("button", { name: en["band.refreshPhotosets"] }).click();
  await ownAlbumsShown(page);
  assert.equal(await getList(), ownLists + 2, "refresh asked again");

  // The recent menu in people mode offers the member just visited.
  const field = page.getByPlaceholder(en["search.placeholderPeople"]);
  await field.focus();
  await page.getByRole("menu", { name: en["search.recentPeople"] }).waitFor();
  await shoot(page, "recent-people");
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("menu").count(), 0);

  await field.fill("no-such-member-anywhere");
  await page.keyboard.press("Enter");
  const failure = page.getByRole("alert");
  await failure.waitFor();
  // The person reads what happened in their words; the core's own stays behind Details.
  assert.equal(await failure.locator(".error-text").textContent(), en["topbar.lookupFailed"].replace("{text}", en["errors.user_not_found"]));
  assert.equal(await failure.locator(".error-details-text").textContent(), "No Flickr user with that username or URL");
  await page.getByRole("heading", { name: en["band.selfTitle"] }).waitFor();
  await shootAll(page, "lookup-failed");

  // Choosing the member from the recent menu goes back to their albums and clears the error.
  await field.fill("");
  await field.focus();
  await page.getByRole("menuitem", { name: new RegExp(rich.realname) }).click();
  await page.getByRole("heading", { name: rich.realname }).waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.deepEqual(problems, []);
});

test("photo search, load more and the recent searches", async (t) => {
  const { app, page, problems } = await launchApp(t, { before: signedIn });
  const en = texts.en;
  await ownAlbumsShown(page);

  // A query with more than one page of results in this catalogue.
  let query = null;
  for (const word of ["a", "the", "of", "light", "beach", "photo", "img", "dsc"]) {
    const r = await app.invoke("search_photos", { query: word, page: 1 });
    if (r.ok && r.ok.pages > 1) {
      query = word;
      break;
    }
  }
  assert.ok(query, "no query with several pages in the catalogue");

  await page.getByPlaceholder(en["search.placeholderPhotos"]).fill(query);
  await page.getByRole("button", { name: en["search.searchTitle"] }).click();
  await page.getByRole("heading", { name: `“${query}”` }).waitFor();
  await tiles(page).first().waitFor();
  assert.equal(await tiles(page).count(), 100);
  assert.equal(await page.getByPlaceholder(en["search.placeholderPhotos"]).inputValue(), query);
  await tiles(page).nth(2).click();
  await shootAll(page, "search");

  await page.getByRole("button", { name: en["gallery.loadMore"] }).click();
  await page.waitForFunction(() => document.querySelectorAll(".grid [role=checkbox]").length > 100);
  const total = (await app.invoke("search_photos", { query, page: 1 })).ok.total;
  const shown = await tiles(page).count();
  assert.equal(
    await page.locator(".more-count").textContent(),
    en["gallery.showingOf"].replace("{n}", shown.toLocaleString("en-US")).replace("{total}", total.toLocaleString("en-US")),
  );
  await page.locator(".content").evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await shootAll(page, "search-more");

  // The recent searches menu lists the query; choosing it searches again.
  await page.getByRole("button", { name: en["topbar.back"] }).click();
  await ownAlbumsShown(page);
  assert.equal(await page.locator(".content").evaluate((el) => el.scrollTop), 0, "another view starts at the top");
  const field = page.getByPlaceholder(en["search.placeholderPhotos"]);
  await field.fill("");
  await field.focus();
  await page.getByRole("menu", { name: en["search.recentSearches"] }).waitFor();
  await shoot(page, "recent-searches");
  await page.getByRole("menuitem", { name: query }).click();
  await page.getByRole("heading", { name: `“${query}”` }).waitFor();
  assert.deepEqual((await app.invoke("get_recent_searches")).ok, [query]);

  // Two spaces and Enter do nothing.
  await field.fill("  ");
  await page.keyboard.press("Enter");
  await page.waitForTimeout(200);
  await page.getByRole("heading", { name: `“${query}”` }).waitFor();
  assert.deepEqual(problems, []);
});

test("reauth_required from a list call returns to sign-in without an error", async (t) => {
  const { sim, page } = await launchApp(t, { before: signedIn });
  await ownAlbumsShown(page);
  await sim.admin("POST", "revoke", { user: "me" });
  await page.getByRole("button", { name: texts.en["band.refreshPhotosets"] }).click();
  await page.getByRole("heading", { name: texts.en["login.title"] }).waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.equal(await page.getByText("reauth_required").count(), 0);
});

test("sign-out shows its overlay, then the sign-in screen", async (t) => {
  const { app, page } = await launchApp(t, { before: signedIn, storage: { "tessary-lang": "de" } });
  await ownAlbumsShown(page, "de");
  await page.getByRole("button", { name: texts.de["topbar.logout"] }).click();
  const overlay = page.getByRole("alertdialog", { name: texts.de["topbar.deletingCredentials"] });
  await overlay.waitFor();
  await shoot(page, "sign-out");
  await page.getByRole("heading", { name: texts.de["login.title"] }).waitFor({ timeout: 10_000 });
  assert.equal(await overlay.count(), 0);
  assert.equal((await app.invoke("restore_session")).ok, null);
});

test("the resume offer: dismiss clears the job, resume starts it again", async (t) => {
  const dest = mkdtempSync(path.join(tmpdir(), "tessary-resume-"));
  let sets;
  const job = () => ({
    albums: sets.slice(0, 2).map((s) => ({ id: s.id, title: s.title, is_virtual: false, kind: "set" })),
    size: "Small", dest_dir: dest, owner_name: null, owner_nsid: null, photos: [], open_when_done: false,
    started_at: "2026-01-02 03:04:05", lang: "en",
  });
  const { sim, app, page } = await launchApp(t, {
    before: async (s, a) => {
      await signedIn(s, a);
      sets = (await s.member("me")).sets.filter((x) => x.photos > 0 && x.photos < 10);
      writeFileSync(path.join(a.configDir, "pending_job.json"), JSON.stringify(job()));
    },
  });
  const en = texts.en;
  await ownAlbumsShown(page);
  const offer = page.getByRole("region", { name: en["resume.title"] });
  await offer.waitFor();
  assert.match(await offer.textContent(), new RegExp(`2 photosets → ${dest.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
  await shootAll(page, "resume-offer");

  await page.getByRole("button", { name: en["resume.dismiss"] }).click();
  assert.equal(await offer.count(), 0);
  await waitFor(async () => (await app.invoke("get_pending_job")).ok === null);

  // Offered again after a refresh once a job is stored; Resume sends it unchanged.
  writeFileSync(path.join(app.configDir, "pending_job.json"), JSON.stringify(job()));
  await sim.clearLog();
  await page.getByRole("button", { name: en["band.refreshPhotosets"] }).click();
  await offer.waitFor();
  await page.getByRole("button", { name: en["resume.resume"] }).click();
  assert.equal(await offer.count(), 0);
  const listed = async () =>
    (await sim.log({ flickr_method: "flickr.photosets.getPhotos" })).map((e) => e.params.photoset_id);
  await waitFor(async () => (await listed()).length >= 2);
  assert.deepEqual([...new Set(await listed())].sort(), job().albums.map((a) => a.id).sort());
});

test("loading placeholder, load error and window buttons without a system title bar", async (t) => {
  const { sim, app, page } = await launchApp(t, {
    before: async (s, a) => {
      await signedIn(s, a);
      await a.answers({ info: { os: "windows", systemTitleBar: false, fileManager: null } });
    },
  });
  const en = texts.en;
  await ownAlbumsShown(page);
  await sim.admin("POST", "script", {
    path: "/api", flickr_method: "flickr.photosets.getList",
    responses: [{ status: 200, json: { stat: "fail", code: 105, message: "Service currently unavailable" }, delay_ms: 9000 }],
  });
  await page.getByRole("button", { name: en["band.refreshPhotosets"] }).click();
  const me = await sim.member("me");
  // The loading card's own status, beside the page's status region.
  const loading = page.locator(".content").getByRole("status");
  await loading.waitFor();
  assert.equal(await loading.textContent(), en["band.loadingUser"].replace("{name}", me.realname));
  await page.waitForTimeout(700);
  await shootAll(page, "loading");
  const failure = page.getByRole("alert");
  await failure.waitFor();
  assert.equal(await failure.locator(".error-text").textContent(), en["band.loadFailed"].replace("{text}", en["errors.flickr"]));
  assert.match(await failure.locator(".error-details-text").textContent(), /Service currently unavailable/);
  await page.getByText(en["gallery.emptyPhotosets"]).waitFor();
  await shootAll(page, "load-failed");

  await page.getByRole("button", { name: "Minimize" }).click();
  await waitFor(async () => (await app.calls()).calls.some((c) => c.name === "window.minimize"));
  // The failed list can be asked again.
  await page.getByRole("button", { name: en["band.refreshPhotosets"] }).click();
  await ownAlbumsShown(page);
});
