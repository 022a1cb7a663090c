// Backups from the page's backup bar, against tessary-headless and the simulator, reading what
// the run leaves on disk: the review with already-saved counts, progress, the finished bar, pause
// and resume, cancel, failure reasons and Try again, a lost sign-in, another member's albums, a
// photo search, a folder that is no longer writable and a run interrupted by a crash. The bar's
// states and the dialog are kept as screenshots in English, German and Japanese.

import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import path from "node:path";
import { test } from "node:test";

import { onCleanup, screenshot, tempDir } from "../support/index.mjs";
import {
  chooseLanguage, launchPage as launchSignedOut, ownAlbumsShown, shootAll as shootAllIn, signedIn, texts, tiles, waitFor, WINDOW_SIZES,
} from "../support/page.mjs";

const GROUP = "backup";
const en = texts.en;
const SMALL = ["--items", "60"];
const shootAll = (page, name) => shootAllIn(page, GROUP, name);

/**
 * The page as `launchPage` opens it; the session these tests sign in is forgotten again when the
 * test ends, since every test of the desktop session shares the one keyring item.
 */
async function launchPage(t, opts) {
  const launched = await launchSignedOut(t, opts);
  onCleanup(t, () => launched.app.invoke("logout"));
  return launched;
}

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

/** The tile of the album with that title, once the grid shows it (the list may still be loading). */
async function tileOf(page, title) {
  let labels = [];
  let i = -1;
  await waitFor(async () => {
    labels = await tiles(page).evaluateAll((els) => els.map((e) => e.getAttribute("aria-label") ?? ""));
    i = labels.findIndex((l) => l.startsWith(title));
    return i >= 0;
  }).catch(() => assert.fail(`no tile for ${title}: ${labels.join(" | ")}`));
  return tiles(page).nth(i);
}

const asAlbum = (s) => ({ id: s.id, title: s.title, is_virtual: false, kind: "set" });
const bar = (page) => page.locator(".backup-bar");
const dialog = (page) => page.getByRole("dialog", { name: en["download.reviewTitle"] });
const finishedBar = (page) => page.locator(".bar-finished");

/**
 * The answer of the page's next download_albums call: the run has ended there. Its last progress
 * event comes before the reports, the manifests and the pending job are settled on disk; the
 * answer comes after.
 */
const runEnded = (page) => page.waitForResponse((r) => r.url().includes("/invoke/download_albums"), { timeout: 60_000 });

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
  // The page stores the folder without waiting for it.
  await waitFor(async () => (await app.invoke("get_last_dir")).ok === dest);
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
  const ended = runEnded(page);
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
  await ended;
  assert.equal(sent.length, 1);
  assert.deepEqual(Object.keys(sent[0]), ["albums", "size", "dest_dir", "open_when_done", "started_at", "lang"]);
  // Each album as the album list gave it: with its counts and Flickr's stamp of its last change.
  assert.deepEqual(sent[0].albums.map(({ id, title, is_virtual, kind }) => ({ id, title, is_virtual, kind })), listOrder.map(asAlbum));
  assert.deepEqual(sent[0].albums.map((a) => [a.photos, a.videos]), listOrder.map((s) => [s.photos, s.videos]));
  for (const a of sent[0].albums) assert.match(a.date_update ?? "", /^\d+$/, a.title);
  assert.match(sent[0].started_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(mediaFiles(dest).length, count);
  const folders = readdirSync(dest).filter((f) => statSync(path.join(dest, f)).isDirectory());
  assert.equal(folders.length, 3);
  for (const f of folders) assert.ok(existsSync(path.join(dest, f, ".tessary-manifest.json")), f);
  assert.equal(filesUnder(dest).filter((f) => f.endsWith(".part")).length, 0);

  // The headless shell reports Linux and no file manager: no program is named.
  await page.getByRole("button", { name: en["download.showInFolder"] }).click();
  await waitFor(async () => (await app.calls()).opened.includes(dest));
  await page.getByRole("button", { name: en["download.done"] }).click();
  assert.equal(await page.locator(".run-btn").isDisabled(), true, "Done clears the selection");
  assert.equal(await page.locator(".grid [role=checkbox][aria-checked=true]").count(), 0);
  assert.deepEqual(problems, []);
});

/** A signed-in page whose stored folder is `dest`. */
async function withFolder(t, dest, opts = {}) {
  return launchPage(t, {
    simArgs: opts.simArgs ?? SMALL,
    before: async (s, a) => {
      await signedIn(s, a);
      assert.deepEqual(await a.invoke("set_last_dir", { dir: dest }), { ok: null });
    },
  });
}

/** The largest photo-only set of `me` with at most `max` items. */
async function setOf(sim, max) {
  const me = await sim.member("me");
  const sets = me.sets.filter((s) => s.videos === 0 && s.photos > 0 && s.photos <= max).sort((a, b) => b.photos - a.photos);
  return sets[0];
}

async function startFromReview(page) {
  await openReview(page);
  await dialog(page).getByRole("button", { name: en["download.startBackup"] }).click();
}

const completed = async (page) =>
  Number.parseInt(((await page.locator(".progress-count").textContent({ timeout: 100 }).catch(() => "")) ?? "").replace(/[^\d/].*$/, "").split("/")[0] || "0", 10);

const mediaGets = async (sim) => (await sim.log({ role: "media" })).filter((e) => e.method === "GET" && e.status === 200);

test("a second run does not list an album unchanged since the first; Check everything again lists it", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, page, problems } = await withFolder(t, dest);
  await ownAlbumsShown(page);
  const set = await setOf(sim, 12);
  const sent = recordRequests(page);
  /** One run of the album from the review, ticking the option or not: its listing calls. */
  async function runFromReview(checkAll) {
    await (await tileOf(page, set.title)).click();
    await sim.clearLog();
    await openReview(page);
    const option = dialog(page).getByRole("checkbox", { name: en["download.checkAll"] });
    assert.equal(await option.isChecked(), false, "every review starts without the option");
    if (checkAll) await option.check();
    const ended = runEnded(page);
    await dialog(page).getByRole("button", { name: en["download.startBackup"] }).click();
    await ended;
    await finishedBar(page).waitFor();
    assert.equal(await finishedBar(page).locator(".bar-title").textContent(), en["download.doneBackedUpItems"].replace("{n}", String(set.photos)));
    const listings = (await sim.log({ flickr_method: "flickr.photosets.getPhotos" })).length;
    await page.getByRole("button", { name: en["download.done"] }).click();
    return listings;
  }
  /** Each saved file with what tells a rewrite: its inode and modification time. */
  const stamps = () => Object.fromEntries(mediaFiles(dest).map((f) => {
    const st = statSync(path.join(dest, f));
    return [f, `${st.ino}:${st.mtimeMs}`];
  }));

  assert.ok((await runFromReview(false)) >= 1);
  const saved = stamps();
  assert.equal(Object.keys(saved).length, set.photos);

  assert.equal(await runFromReview(false), 0, "the unchanged album was listed again");
  assert.deepEqual(stamps(), saved);

  // Nothing changed but the option: it alone lists the album, and finds every file in place.
  assert.ok((await runFromReview(true)) >= 1, "Check everything again did not list the album");
  assert.deepEqual(stamps(), saved);

  assert.deepEqual(sent.map((r) => r.check_all), [undefined, undefined, true]);
  assert.deepEqual(problems, []);
});

test("pause, then resume: the same request with a newer started_at, nothing fetched twice", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, page } = await withFolder(t, dest, { simArgs: ["--items", "200"] });
  await ownAlbumsShown(page);
  const sent = recordRequests(page);
  const album = await setOf(sim, 40);
  assert.ok(album.photos >= 20, JSON.stringify(album));
  await (await tileOf(page, album.title)).click();
  await sim.admin("POST", "latency", { media: 1500 });
  await startFromReview(page);
  await page.locator(".bar-busy").waitFor();
  await waitFor(async () => (await completed(page)) >= 4, 20_000);
  await shootAll(page, "running");

  await page.getByRole("button", { name: en["download.pause"] }).click();
  assert.equal(await page.locator(".bar-title").textContent(), en["download.paused"]);
  const resume = page.getByRole("button", { name: en["download.resume"] });
  // Resume waits for the stopped run to end.
  await waitFor(async () => !(await resume.isDisabled()), 20_000);
  const before = mediaFiles(dest).length;
  assert.ok(before > 0 && before < album.photos, `saved before resuming: ${before}`);
  await shootAll(page, "paused");

  await sim.admin("POST", "latency", { media: 0 });
  await sim.clearLog();
  await resume.click();
  await finishedBar(page).waitFor({ timeout: 30_000 });
  assert.equal(await finishedBar(page).locator(".bar-title").textContent(), en["download.doneBackedUpItems"].replace("{n}", String(album.photos)));
  assert.equal(mediaFiles(dest).length, album.photos);
  assert.equal((await mediaGets(sim)).length, album.photos - before, "only what was missing was fetched");
  assert.equal(filesUnder(dest).filter((f) => f.endsWith(".part")).length, 0);

  assert.equal(sent.length, 2);
  assert.deepEqual({ ...sent[1], started_at: sent[0].started_at }, sent[0]);
  assert.ok(sent[1].started_at > sent[0].started_at, `${sent[1].started_at} after ${sent[0].started_at}`);
});

test("cancel while preparing: the idle bar, no pending job", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, app, page, problems } = await withFolder(t, dest);
  await ownAlbumsShown(page);
  // Another member's items are checked one by one with the service, which is slow here.
  const rich = await sim.member("rich");
  await page.getByRole("button", { name: en["search.people"] }).click();
  await page.getByPlaceholder(en["search.placeholderPeople"]).fill(rich.username);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: rich.realname }).waitFor();
  const set = [...rich.sets].sort((a, b) => b.photos - a.photos)[0];
  await (await tileOf(page, set.title)).click();
  await sim.admin("POST", "latency", { service: 2000 });
  const ended = runEnded(page);
  await startFromReview(page);
  await page.locator(".bar-title", { hasText: en["download.preparing"] }).waitFor({ timeout: 20_000 });
  await waitFor(async () => /· [1-9]/.test(await page.locator(".bar-sub").textContent()), 20_000);
  assert.match(await page.locator(".bar-sub").textContent(), /^checking permissions & links · \d+ \/ \d+$/);
  await shootAll(page, "preparing");

  await page.getByRole("button", { name: en["download.cancel"] }).click();
  await page.locator(".run-btn").waitFor();
  await sim.admin("POST", "latency", { service: 0 });
  await ended;
  await page.waitForTimeout(300);
  assert.equal(await page.locator(".bar-busy, .bar-finished").count(), 0, "the stopped run's last events leave the bar idle");
  assert.equal((await app.invoke("get_pending_job")).ok, null);

  // A run stopped elsewhere (not paused here) leaves the bar idle and keeps its pending job.
  await sim.admin("POST", "latency", { service: 300 });
  const stopped = runEnded(page);
  await startFromReview(page);
  await page.locator(".bar-busy").waitFor();
  assert.deepEqual(await app.invoke("cancel_download"), { ok: null });
  await stopped;
  await page.locator(".run-btn").waitFor();
  assert.equal(await page.locator(".bar-busy, .bar-finished").count(), 0);
  assert.notEqual((await app.invoke("get_pending_job")).ok, null);
  assert.deepEqual(problems, []);
});

test("the last automatic run's outcome: shown above the idle bar, its report opened, gone once dismissed or a backup runs", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const report = path.join(dest, "Tessary-backup-2026-12-16-03-12-09.txt");
  const outcome = (failed) => JSON.stringify({ finished_at: "2026-12-16T03:12:09+01:00", exit: 1, saved: 57, failed, report });
  let config;
  const { sim, app, page, problems } = await launchPage(t, {
    simArgs: SMALL,
    before: async (s, a) => {
      await signedIn(s, a);
      assert.deepEqual(await a.invoke("set_last_dir", { dir: dest }), { ok: null });
      config = a.configDir;
      writeFileSync(path.join(config, "automatic_backup.json"), outcome(3));
    },
  });
  await ownAlbumsShown(page);
  const note = page.locator(".automatic-note");
  await note.waitFor();
  assert.match(await note.locator(".automatic-text").textContent(), /^Automatic backup .+: items not saved: 3$/);
  await note.getByRole("button", { name: en["automatic.showReport"] }).click();
  await waitFor(async () => (await app.calls()).opened.includes(report));
  await shootAll(page, "automatic-outcome");

  await note.getByRole("button", { name: en["automatic.dismiss"] }).click();
  await note.waitFor({ state: "detached" });
  assert.equal(existsSync(path.join(config, "automatic_backup.json")), false);
  assert.deepEqual(await app.invoke("get_automatic_outcome"), { ok: null });

  // A backup the person runs answers the outcome too: the next time the bar is idle it is gone.
  writeFileSync(path.join(config, "automatic_backup.json"), outcome(1));
  const set = await setOf(sim, 5);
  await (await tileOf(page, set.title)).click();
  const ended = runEnded(page);
  await startFromReview(page);
  await ended;
  await page.getByRole("button", { name: en["download.done"] }).click();
  await page.locator(".run-btn").waitFor();
  assert.equal(await note.count(), 0);
  assert.equal(existsSync(path.join(config, "automatic_backup.json")), false);
  assert.deepEqual(problems, []);
});

test("faults: a bare error, then reasons with their counts, and Try again completes the run", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, app, page } = await withFolder(t, dest);
  await ownAlbumsShown(page);
  const exif = (await sim.member("me")).sets.find((s) => s.tag === "exif");
  await (await tileOf(page, exif.title)).click();

  // The album cannot be listed: the run fails as a whole.
  await sim.admin("POST", "script", {
    path: "/api", flickr_method: "flickr.photosets.getPhotos",
    responses: [{ status: 200, json: { stat: "fail", code: 1, message: "Photoset not found" } }],
  });
  await startFromReview(page);
  await finishedBar(page).waitFor();
  assert.equal(await finishedBar(page).locator(".bar-title").textContent(), en["download.doneFinishedError"]);
  assert.equal(await finishedBar(page).locator(".bar-reasons").textContent(), en["errors.flickr"]);
  assert.equal(await finishedBar(page).locator(".error-details-text").textContent(), "flickr error: Photoset not found");
  await shootAll(page, "finished-error");
  await page.getByRole("button", { name: en["download.done"] }).click();
  await (await tileOf(page, exif.title)).click();

  // The size menu: a size other than the first.
  await page.locator(".size-btn").click();
  await page.getByRole("menu", { name: en["download.size"] }).waitFor();
  await screenshot(page, GROUP, "size-menu-en-1100");
  await page.getByRole("menuitemradio", { name: "Large 1600" }).click();
  assert.equal(await page.getByRole("menu").count(), 0);
  assert.equal(await page.locator(".size-value").textContent(), "Large 1600");
  await page.getByRole("button", { name: en["download.clear"] }).click();

  // Three photos of a search, whose owners' details are asked for one by one: two are
  // rate-limited past the retries, one loses its connection.
  const query = "a";
  const found = (await app.invoke("search_photos", { query, page: 1 })).ok.photos;
  const ids = found.slice(0, 3).map((p) => p.id);
  for (const id of ids.slice(0, 2)) {
    await sim.admin("POST", "script", {
      path: "/api", flickr_method: "flickr.photos.getInfo", params: { photo_id: id },
      responses: [{ status: 429, json: { error: "rate_limited", retry_after: 0 }, repeat: 4 }],
    });
  }
  // Dropped twice: libcurl silently repeats a request once when a reused connection closes
  // before any answer, and whether a connection is reused depends on timing.
  await sim.admin("POST", "script", {
    path: "/api", flickr_method: "flickr.photos.getInfo", params: { photo_id: ids[2] }, responses: [{ drop: true, repeat: 2 }],
  });
  await page.getByPlaceholder(en["search.placeholderPhotos"]).fill(query);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: `“${query}”` }).waitFor();
  await tiles(page).first().waitFor();
  for (let i = 0; i < 3; i++) await tiles(page).nth(i).click();
  await startFromReview(page);
  await finishedBar(page).waitFor({ timeout: 30_000 });
  assert.equal(await finishedBar(page).locator(".bar-title").textContent(), en["download.doneFinishedErrors"]);
  // Every reason in full, one a line, in the person's words; the client's own behind Details.
  assert.deepEqual(await finishedBar(page).locator(".bar-reasons li").allTextContents(), [
    `2 × ${en["download.reasonRateLimited"]}`, `1 × ${en["download.reasonNetworkFailed"]}`,
  ]);
  assert.match(await finishedBar(page).locator(".error-details-text").textContent(), /1 × network error: .+/);
  assert.equal(mediaFiles(dest).length, 0);
  await shootAll(page, "finished-errors");

  await sim.admin("DELETE", "script");
  const retry = page.getByRole("button", { name: en["download.tryAgain"] });
  assert.equal(await retry.getAttribute("title"), en["download.tryAgainTitle"]);
  await retry.click();
  await page.locator(".bar-finished .badge.ok").waitFor({ timeout: 30_000 });
  assert.equal(mediaFiles(dest).length, 3);
});

test("reauth_required during a run returns to the sign-in screen", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, page } = await withFolder(t, dest);
  await ownAlbumsShown(page);
  const album = await setOf(sim, 40);
  await (await tileOf(page, album.title)).click();
  await sim.admin("POST", "latency", { service: 400 });
  await startFromReview(page);
  await page.locator(".bar-busy").waitFor();
  await sim.admin("POST", "revoke", { user: "me" });
  await page.getByRole("heading", { name: en["login.title"] }).waitFor({ timeout: 20_000 });
  assert.equal(await page.getByText("reauth_required").count(), 0);
});

test("another member's albums with credits.csv, then a photo search into its own folder", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, app, page, problems } = await withFolder(t, dest);
  await ownAlbumsShown(page);
  const sent = recordRequests(page);
  const rich = await sim.member("rich");
  await page.getByRole("button", { name: en["search.people"] }).click();
  await page.getByPlaceholder(en["search.placeholderPeople"]).fill(rich.username);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: rich.realname }).waitFor();
  const set = [...rich.sets].sort((a, b) => a.photos - b.photos)[0];
  await (await tileOf(page, set.title)).click();
  await startFromReview(page);
  await finishedBar(page).waitFor({ timeout: 30_000 });
  assert.equal(await finishedBar(page).locator(".badge.ok").count(), 1, await finishedBar(page).textContent());
  assert.deepEqual(Object.keys(sent[0]), ["albums", "size", "dest_dir", "owner_name", "owner_nsid", "open_when_done", "started_at", "lang"]);
  assert.equal(sent[0].owner_name, rich.username);
  assert.equal(sent[0].owner_nsid, rich.nsid);
  const credits = filesUnder(dest).filter((f) => path.basename(f) === "credits.csv");
  assert.equal(credits.length, 1, filesUnder(dest).join(" | "));
  const csv = readFileSync(path.join(dest, credits[0]), "utf8");
  assert.ok(csv.startsWith("\uFEFF"));
  assert.ok(csv.split("\n").filter((l) => l.trim()).length > 1);
  const memberFiles = mediaFiles(dest).length;
  assert.ok(memberFiles > 0);
  await page.getByRole("button", { name: en["download.done"] }).click();

  // A search: two photos, into the folder named after the search.
  let query = null;
  for (const word of ["beach", "light", "sea", "a"]) {
    const r = await app.invoke("search_photos", { query: word, page: 1 });
    if (r.ok && r.ok.photos.length >= 2) {
      query = word;
      break;
    }
  }
  assert.ok(query);
  await page.getByRole("button", { name: en["search.photos"], exact: true }).click();
  await page.getByPlaceholder(en["search.placeholderPhotos"]).fill(query);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: `“${query}”` }).waitFor();
  assert.equal(await page.locator(".bar-hint").textContent(), en["download.selectPhotosHint"]);
  await tiles(page).nth(0).click();
  await tiles(page).nth(1).click();
  assert.equal((await page.locator(".run-btn").textContent()).trim(), en["download.runBackupPhotos"].replace("{n} photo{s}", "2 photos"));
  await openReview(page);
  const label = en["search.searchLabel"].replace("{query}", query);
  assert.equal(await dialog(page).locator(".review-row-title").textContent(), en["download.ownerFlickrSearch"].replace("{name}", label));
  assert.equal(await dialog(page).locator(".review-sub").textContent(), `2 photos → ${dest}`);
  await shootDialog(page, "search-review");
  await startFromReview(page);
  await finishedBar(page).waitFor({ timeout: 30_000 });
  assert.equal(await finishedBar(page).locator(".bar-title").textContent(), en["download.doneBackedUpPhotos"].replace("{n}", "2"));
  const req = sent[1];
  assert.deepEqual(req.albums, []);
  assert.equal(req.photos.length, 2);
  assert.equal(req.owner_name, label);
  assert.equal("owner_nsid" in req, false);
  const searchFolder = readdirSync(dest).find((f) => f.includes(query));
  assert.ok(searchFolder, readdirSync(dest).join(" | "));
  assert.equal(mediaFiles(path.join(dest, searchFolder)).length, 2);
  assert.deepEqual(problems, []);
});

test("a stored folder that is no longer writable opens the folder picker; cancelling leaves the dialog closed", async (t) => {
  const gone = path.join(tempDir(t, "tessary-dest-"), "removed");
  const { app, page } = await launchPage(t, {
    simArgs: SMALL,
    before: async (s, a) => {
      await signedIn(s, a);
      await a.invoke("set_last_dir", { dir: gone });
      await a.answers({ folders: [null] });
    },
  });
  await ownAlbumsShown(page);
  await tiles(page).first().click();
  await page.locator(".run-btn").click();
  await waitFor(async () => (await app.calls()).calls.some((c) => c.name === "dialog.pickFolder"));
  await page.waitForTimeout(300);
  assert.equal(await page.locator(".review-card").count(), 0);
  assert.equal((await app.invoke("get_last_dir")).ok, gone);
});

test("a run interrupted by a crash is offered again and resuming completes it with every file whole", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, app, page } = await withFolder(t, dest, { simArgs: ["--items", "200"] });
  await ownAlbumsShown(page);
  const album = await setOf(sim, 40);
  await (await tileOf(page, album.title)).click();
  await sim.admin("POST", "latency", { media: 1500 });
  await startFromReview(page);
  await waitFor(async () => (await completed(page)) >= 2, 20_000);
  // A new bar for every list: each picks the run up from its next event.
  await page.getByRole("button", { name: en["search.people"] }).click();
  await page.getByPlaceholder(en["search.placeholderPeople"]).fill((await sim.member("rich")).username);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: (await sim.member("rich")).realname }).waitFor();
  await tiles(page).first().waitFor();
  await page.locator(".bar-busy").waitFor();
  await page.getByRole("button", { name: en["topbar.back"] }).click();
  await ownAlbumsShown(page);
  await page.locator(".bar-busy").waitFor();
  await waitFor(async () => (await completed(page)) >= 3, 20_000);
  await app.kill();
  await app.restart();
  await sim.admin("POST", "latency", { media: 0 });
  await page.goto(app.url);
  await ownAlbumsShown(page);
  const offer = page.getByRole("region", { name: en["resume.title"] });
  await offer.waitFor();
  const ended = runEnded(page);
  await page.getByRole("button", { name: en["resume.resume"] }).click();
  await finishedBar(page).waitFor({ timeout: 30_000 });
  await ended;
  assert.equal(await finishedBar(page).locator(".badge.ok").count(), 1, await finishedBar(page).textContent());
  assert.equal((await app.invoke("get_pending_job")).ok, null);

  // Every file is the simulator's file, byte for byte.
  const files = mediaFiles(dest);
  assert.equal(files.length, album.photos);
  assert.equal(filesUnder(dest).filter((f) => f.endsWith(".part")).length, 0);
  const manifest = JSON.parse(readFileSync(path.join(dest, path.dirname(files[0]), ".tessary-manifest.json"), "utf8"));
  // The album's cover is the same photo's smaller size, fetched by the browser for the grid (with
  // its User-Agent); the application's downloads send none. The manifest also names the items the
  // killed run saved, so the cover's request must not stand in for the download.
  const gets = (await mediaGets(sim)).filter((e) => !e.user_agent);
  for (const [id, entry] of Object.entries(manifest.photos)) {
    const fetched = gets.filter((e) => e.path.includes(`/${id}_`)).at(-1);
    assert.ok(fetched, `no download of ${id}`);
    const want = await sim.admin("GET", `media?path=${encodeURIComponent(fetched.path)}`);
    const have = createHash("sha256").update(readFileSync(path.join(dest, path.dirname(files[0]), entry.file))).digest("hex");
    assert.equal(have, want.sha256, entry.file);
  }
});

test("a member who does not allow downloads: the finished bar counts the skipped items", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, page } = await withFolder(t, dest);
  await ownAlbumsShown(page);
  const nodl = await sim.member("nodl");
  await page.getByRole("button", { name: en["search.people"] }).click();
  await page.getByPlaceholder(en["search.placeholderPeople"]).fill(nodl.username);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: nodl.realname }).waitFor();
  const set = [...nodl.sets].sort((a, b) => a.photos - b.photos)[0];
  await (await tileOf(page, set.title)).click();
  await startFromReview(page);
  await finishedBar(page).waitFor({ timeout: 30_000 });
  assert.equal(
    await finishedBar(page).locator(".bar-title").textContent(),
    en["download.doneBackedUpItems"].replace("{n}", String(set.photos)) + en["download.doneSkipped"].replace("{n}", String(set.photos)),
  );
  assert.equal(mediaFiles(dest).length, 0);
  await shootAll(page, "finished-skipped");
});
