// Backups from the page's backup bar, against tessary-headless and the simulator, reading what
// the run leaves on disk: the review with already-saved counts, progress, the finished bar, pause
// and resume, cancel, failure reasons and Try again, a lost sign-in, another member's albums, a
// photo search, a folder that is no longer writable and a run interrupted by a crash. The bar's
// states and the dialog are kept as screenshots in English, German and Japanese.

import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createHash } from "node:crypto";
import path from "node:path";
import { test } from "node:test";

import { screenshot, tempDir } from "../support/index.mjs";
import {
  chooseLanguage, launchPage, ownAlbumsShown, shootAll as shootAllIn, signedIn, texts, tiles, waitFor, WINDOW_SIZES,
} from "../support/page.mjs";

const GROUP = "backup";
const en = texts.en;
const SMALL = ["--items", "60"];
const shootAll = (page, name) => shootAllIn(page, GROUP, name);

/** Every file under `dir`, as paths relative to it. */
function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(path.relative(dir, p));
    }
  };
  if (existsSync(dir)) walk(dir);
  return out.sort();
}

const MEDIA = /\.(jpe?g|png|gif|mp4|mov)$/i;
const mediaFiles = (dir) => filesUnder(dir).filter((f) => MEDIA.test(f));

/** The index of the album with that id among the tiles of the own albums (list order). */
async function tileOf(page, title) {
  const labels = await tiles(page).evaluateAll((els) => els.map((e) => e.getAttribute("aria-label") ?? ""));
  const i = labels.findIndex((l) => l.startsWith(title));
  assert.ok(i >= 0, `no tile for ${title}: ${labels.join(" | ")}`);
  return tiles(page).nth(i);
}

const asAlbum = (s) => ({ id: s.id, title: s.title, is_virtual: false, kind: "set" });
const bar = (page) => page.locator(".backup-bar");
const dialog = (page) => page.getByRole("dialog", { name: en["download.reviewTitle"] });
const finishedBar = (page) => page.locator(".bar-finished");

/** The `req` of every download_albums call the page makes, in order. */
function recordRequests(page) {
  const sent = [];
  page.on("request", (r) => {
    if (r.url().includes("/invoke/download_albums")) sent.push(JSON.parse(r.postData() ?? "{}").req);
  });
  return sent;
}

async function openReview(page) {
  await page.locator(".run-btn").click();
  await dialog(page).waitFor();
}

/** Screenshots of the review dialog in every language: it is closed to switch and opened again. */
async function shootDialog(page, name) {
  for (const lang of ["en", "de", "ja"]) {
    if (await page.locator(".review-card").count()) await page.keyboard.press("Escape");
    await chooseLanguage(page, lang);
    await page.locator(".run-btn").click();
    await page.locator(".review-card").waitFor();
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      await page.waitForTimeout(300);
      await screenshot(page, GROUP, `${name}-${lang}-${size.width}`);
    }
  }
  await page.keyboard.press("Escape");
  await page.setViewportSize(WINDOW_SIZES[0]);
  await chooseLanguage(page, "en");
}

test("own albums: review with already-saved counts, start, progress, finished bar, files and manifests", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  let png, exif, dots;
  const { sim, app, page, problems } = await launchPage(t, {
    simArgs: SMALL,
    before: async (s, a) => {
      await signedIn(s, a);
      const me = await s.member("me");
      [png, exif, dots] = ["png", "exif", "dots"].map((tag) => me.sets.find((x) => x.tag === tag));
      // Two albums saved beforehand; one file of the first is removed again.
      const r = await a.invoke("download_albums", { req: { albums: [asAlbum(exif), asAlbum(dots)], size: "Small", dest_dir: dest } });
      assert.deepEqual(r, { ok: null });
      const exifFile = mediaFiles(dest).find((f) => f.split(path.sep)[0].includes(exif.title));
      assert.ok(exifFile, mediaFiles(dest).join(" | "));
      rmSync(path.join(dest, exifFile));
    },
  });
  await ownAlbumsShown(page);
  const sent = recordRequests(page);
  // Idle without a selection, and without a folder.
  assert.equal(await bar(page).locator(".folder-path").textContent(), en["download.noFolder"]);
  assert.equal(await page.locator(".run-btn").isDisabled(), true);
  await shootAll(page, "idle-empty");

  for (const s of [png, exif, dots]) await (await tileOf(page, s.title)).click();
  const count = png.photos + exif.photos + dots.photos;
  assert.equal(await page.locator(".selected-count").textContent(), String(count));
  assert.equal((await page.locator(".run-btn").textContent()).trim(), en["download.runBackupItems"].replace("{n}", String(count)));

  // No folder yet: Run opens the picker, then the review.
  await app.answers({ folders: [dest] });
  await openReview(page);
  assert.equal(await bar(page).locator(".folder-path").textContent(), dest);
  assert.equal((await app.invoke("get_last_dir")).ok, dest);
  const rows = dialog(page).locator(".review-row");
  // Rows in list order, each with what the folder already holds.
  const wanted = new Map([
    [png.title, ""],
    [exif.title, en["download.someAlreadySaved"].replace("{n}", String(exif.photos - 1))],
    [dots.title, en["download.allAlreadySaved"].replace("{n}", String(dots.photos))],
  ]);
  let shown = [];
  await waitFor(async () => {
    const titles = await rows.locator(".review-row-title").allTextContents();
    const saved = await rows.locator(".review-saved").allTextContents();
    shown = titles.map((title, i) => [title, saved[i]]);
    return shown.length === 3 && shown.every(([title, v]) => wanted.get(title) === v);
  }).catch(() => assert.deepEqual(shown, [...wanted]));
  const listOrder = (await tiles(page).evaluateAll((els) => els.map((e) => e.getAttribute("aria-label") ?? "")))
    .map((l) => [png, exif, dots].find((x) => l.startsWith(x.title))).filter(Boolean);
  assert.equal(await dialog(page).locator(".review-sub").textContent(), `3 photosets → ${dest}`);
  // Focus stays inside the dialog; Escape and the close button close it.
  for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".review-card")), true);
  await page.keyboard.press("Escape");
  assert.equal(await dialog(page).count(), 0);
  await openReview(page);
  await dialog(page).locator(".review-head button").click();
  assert.equal(await dialog(page).count(), 0);
  await shootAll(page, "idle-selected");
  await shootDialog(page, "review");

  // Start: the bar runs, its percentage rises, then the finished bar.
  await sim.admin("POST", "latency", { media: 120 });
  await openReview(page);
  await dialog(page).getByRole("button", { name: en["download.startBackup"] }).click();
  const seen = [];
  await waitFor(async () => {
    const pct = await page.locator(".progress-pct").textContent({ timeout: 50 }).catch(() => null);
    if (pct) seen.push(Number.parseInt(pct, 10));
    return (await finishedBar(page).count()) > 0;
  }, 30_000);
  assert.ok(seen.some((p) => p < 100) && seen.some((p) => p > 0), `percentages seen: ${seen}`);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], `percentage fell: ${seen}`);
  assert.equal(await finishedBar(page).locator(".bar-title").textContent(), en["download.doneBackedUpItems"].replace("{n}", String(count)));
  assert.equal(await finishedBar(page).locator(".bar-sub").textContent(), dest);
  await shootAll(page, "finished-ok");

  // The request, and what is on disk: every item of the three albums, a manifest per folder.
  assert.equal(sent.length, 1);
  assert.deepEqual(Object.keys(sent[0]), ["albums", "size", "dest_dir", "open_when_done", "started_at", "lang"]);
  assert.deepEqual(sent[0].albums, listOrder.map(asAlbum));
  assert.match(sent[0].started_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(mediaFiles(dest).length, count);
  const folders = readdirSync(dest).filter((f) => statSync(path.join(dest, f)).isDirectory());
  assert.equal(folders.length, 3);
  for (const f of folders) assert.ok(existsSync(path.join(dest, f, ".tessary-manifest.json")), f);
  assert.equal(filesUnder(dest).filter((f) => f.endsWith(".part")).length, 0);

  await page.getByRole("button", { name: en["download.revealIn"].replace("{app}", "File Explorer") }).click();
  await waitFor(async () => (await app.calls()).opened.includes(dest));
  await page.getByRole("button", { name: en["download.done"] }).click();
  assert.equal(await page.locator(".run-btn").isDisabled(), true, "Done clears the selection");
  assert.equal(await page.locator(".grid [role=checkbox][aria-checked=true]").count(), 0);
  assert.deepEqual(problems, []);
});
