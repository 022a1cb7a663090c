// The page inside the desktop window (WebKitGTK), driven by WebKit's own WebDriver: the bridge,
// then the first start against the simulator (consent, sign-in through the opener, own albums),
// the language switch and a backup of two albums to the end, with screenshots of every step from
// the window itself. The folder picker is the real GTK dialog, answered from the keyboard.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { openWindow, screenshotDir, startSim, tempDir, windowUnavailable } from "../support/index.mjs";
import { LANGUAGE_LABELS, TERMS, texts, waitFor } from "../support/page.mjs";
import { byName, chooseLanguage, heading } from "../support/window_page.mjs";

const skip = windowUnavailable() ?? false;
const GROUP = "window";

// Runs in the page: the album tiles once at least `pictures` of their pictures and the buddy icon
// have loaded, else null.
function tilesWithPictures(pictures) {
  const tiles = [...document.querySelectorAll(".grid [role=checkbox]")];
  const loaded = tiles.map((t) => t.querySelector("img")).filter((i) => i && i.complete && i.naturalWidth > 0);
  const avatar = document.querySelector(".avatar img")?.naturalWidth ?? 0;
  if (loaded.length < pictures || avatar === 0) return null;
  return { count: tiles.length, labels: tiles.map((t) => t.getAttribute("aria-label")), loaded: loaded.length };
}

// Runs in the page: the album tile whose label starts with `title` once a click at its centre
// lands on it and stays there, else null (a tile out of view is scrolled into it meanwhile). A
// picture that arrives reshapes its row a frame later (its measured ratio is applied then), and
// under load that frame can come well after the picture, so stillness between two calls is not
// enough: every picture in view must be loaded and already drawn in its own shape, the tile at
// the same place as at the last call, and the tile the topmost element at its centre.
function steadyTile(title) {
  const not = (why) => {
    window.__unsteady = why;
    return null;
  };
  const tile = [...document.querySelectorAll(".grid [role=checkbox]")].find((e) => (e.getAttribute("aria-label") ?? "").startsWith(title));
  if (!tile) return not("no such tile");
  const r = tile.getBoundingClientRect();
  const place = `${title} ${r.x} ${r.y} ${r.width} ${r.height}`;
  let scroller = tile.parentElement;
  while (scroller && !["auto", "scroll"].includes(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
  const view = (scroller ?? document.documentElement).getBoundingClientRect();
  const unsettled = [...document.querySelectorAll(".grid [role=checkbox]")].find((t) => {
    const b = t.getBoundingClientRect();
    if (b.bottom <= view.top || b.top >= view.bottom) return false;
    const img = t.querySelector("img");
    if (!img) return false;
    if (!img.complete) return true;
    if (!(img.naturalWidth > 0 && img.naturalHeight > 0)) return false;
    // The grid rounds a tile's sides to whole pixels.
    return Math.abs(b.width / b.height - img.naturalWidth / img.naturalHeight) >= 0.03;
  });
  const still = window.__steadyTile === place;
  window.__steadyTile = place;
  if (unsettled) {
    const b = unsettled.getBoundingClientRect();
    const img = unsettled.querySelector("img");
    return not(`picture of ${unsettled.getAttribute("aria-label")} at ${b.x},${b.y} ${b.width}x${b.height}: complete ${img.complete}, ${img.naturalWidth}x${img.naturalHeight}`);
  }
  if (!still) return not(`moved to ${place}`);
  const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
  if (!tile.contains(hit)) {
    // Out of view, or under the bars: pictures that arrived moved it there. Brought back, and
    // steady again before it is taken.
    tile.scrollIntoView({ block: "center" });
    return not(`${hit?.className ?? "nothing"} over its centre`);
  }
  return tile;
}

/** The tile of `title` once it is steady (see steadyTile); a failure tells what kept it unsteady. */
async function steadyTileOf(w, title) {
  return w.element(steadyTile, title).catch(async (e) => {
    throw new Error(`${e.message}\n${await w.execute(() => window.__unsteady)}`);
  });
}

/**
 * Starts a simulator and the window against it; answers both. `signedIn`: terms accepted and
 * signed in through the bridge, then the page loaded again, as a later start finds it.
 */
async function windowOnSim(t, simArgs = [], { signedIn = false } = {}) {
  const sim = await startSim(t, { args: simArgs });
  const w = await openWindow(t, { sim });
  if (signedIn) {
    await w.evaluate(async (terms) => {
      await window.__TESSARY__.invoke("accept_tos", { version: terms });
      await window.__TESSARY__.invoke("login");
    }, TERMS);
    await w.execute(() => {
      window.__beforeReload = true;
      location.reload();
    });
    // The answer can come before the old document is gone.
    await w.waitFor(() => !window.__beforeReload && document.readyState === "complete");
  }
  // Page errors from here on (the page has loaded by the time the session answers).
  await w.execute(() => {
    window.__problems = [];
    window.addEventListener("error", (e) => window.__problems.push(`error: ${e.message}`));
    window.addEventListener("unhandledrejection", (e) => window.__problems.push(`rejection: ${e.reason}`));
  });
  return { sim, w };
}

test("the window shows the page and its bridge answers", { skip }, async (t) => {
  const w = await openWindow(t);
  assert.equal(w.capabilities.browserName, "Tessary");
  assert.equal(await w.url(), "tessary://app/index.html");

  const page = await w.execute(() => ({
    title: document.title,
    scripts: [...document.querySelectorAll("script[src]")].map((s) => s.getAttribute("src")),
    bridge: typeof window.__TESSARY__,
    size: [window.innerWidth, window.innerHeight],
  }));
  assert.equal(page.title, "Tessary");
  assert.equal(page.bridge, "object");
  assert.deepEqual(page.size, [1100, 760]);
  assert.equal(page.scripts.length, 1);
  assert.match(page.scripts[0], /^\/assets\/.+\.js$/);

  const calls = await w.executeAsync((done) => {
    const b = window.__TESSARY__;
    const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
    Promise.all([
      settle(b.shell.info()),
      settle(b.invoke("add_recent_search", { query: "window" })),
      settle(b.invoke("get-last-dir")),
      settle(b.shell.update.check()),
    ]).then(done);
  });
  assert.equal(calls[0].ok.os, "linux");
  assert.equal(calls[0].ok.systemTitleBar, true);
  assert.deepEqual(calls[1], { ok: ["window"] });
  assert.deepEqual(calls[2], { err: "command get-last-dir not found" });
  assert.deepEqual(calls[3], { err: "updates are off: no release-signing key is configured" });
  await w.screenshot(GROUP, "bridge");
});

test("first start in the window: consent, sign-in through the opener, own albums", { skip }, async (t) => {
  const { sim, w } = await windowOnSim(t);
  const en = texts.en;
  await w.waitFor(heading, en["consent.title"]);
  await w.screenshot(GROUP, "first-start-1-consent");

  // The terms' links go to the opener, pointed at the simulator's address.
  await w.click(await w.element(byName, "button.link", en["consent.linkPrivacy"]));
  const agree = await w.element(byName, "button.btn-primary", en["consent.agree"]);
  assert.equal(await w.execute((b) => b.disabled, agree), true);
  await w.click(await w.element(byName, "label.consent-check", en["consent.checkbox"]));
  await w.waitFor((b) => !b.disabled, agree);
  await w.screenshot(GROUP, "first-start-2-consent-ticked");
  await w.click(agree);

  await w.waitFor(heading, en["login.title"]);
  const consent = await w.executeAsync((done) => window.__TESSARY__.invoke("get_consent").then(done, done));
  assert.equal(consent, TERMS);
  await w.screenshot(GROUP, "first-start-3-sign-in");

  // The sign-in address goes to the opener, which follows it like a browser; the simulator's
  // authorisation page sends it straight back to the application.
  await w.click(await w.element(byName, "button.btn-primary", en["login.cta"]));
  await w.waitFor(heading, en["band.selfTitle"]);
  const authorize = await sim.log({ role: "auth_page" });
  assert.equal(authorize.length, 1);
  assert.equal(authorize[0].status, 302);
  // The opener fetches what it is handed in a process of its own, on its own time.
  const legal = async () => (await sim.log()).filter((e) => e.path.includes("privacy"));
  await waitFor(async () => (await legal()).length > 0).catch(() => assert.fail("the privacy page never went to the opener"));
  assert.equal((await legal()).length, 1, "the privacy page went to the opener once");

  const me = await sim.member("me");
  const expected = me.sets.length + (me.not_in_set > 0 ? 1 : 0);
  await w.waitFor((n) => document.querySelectorAll(".grid [role=checkbox]").length === n, expected);
  // Covers and the buddy icon come from the simulator: the first screen of tiles shows pictures.
  const shown = await w.waitFor(tilesWithPictures, 6);
  assert.equal(shown.count, expected);
  assert.equal(shown.labels[0], me.sets[0].title || texts.en["gallery.untitled"]);
  assert.equal(await w.execute(() => document.querySelector(".topbar-name").textContent), me.realname);
  assert.equal(
    await w.execute(() => document.querySelector(".band-sub").textContent),
    en["band.photosets"].replace("{n}", String(expected)),
  );
  const covers = (await sim.log({ role: "media" })).filter((e) => e.path.endsWith("_z.jpg"));
  assert.ok(covers.length >= 6, `cover requests: ${covers.length}`);

  // A tile toggles by click and by keyboard.
  const first = await steadyTileOf(w, shown.labels[0]);
  // The page re-renders on its own time after an input event: wait for the state, don't race it.
  const checked = (e, want) => e.getAttribute("aria-checked") === want;
  await w.click(first);
  assert.equal(await w.waitFor(checked, first, "true"), true);
  await w.type(first, " ");
  assert.equal(await w.waitFor(checked, first, "false"), true);
  await w.click(first);
  await w.screenshot(GROUP, "first-start-4-own-albums");
  assert.deepEqual(await w.execute(() => window.__problems), []);
});

test("language switch in the window: German, then Japanese, kept for the next start", { skip }, async (t) => {
  const { w } = await windowOnSim(t);
  await w.waitFor(heading, texts.en["consent.title"]);

  for (const lang of ["de", "ja"]) {
    await chooseLanguage(w, lang);
    await w.waitFor(heading, texts[lang]["consent.title"]);
    const body = await w.execute(() => document.body.innerText);
    for (const key of ["consent.agree", "consent.quit", "consent.linkTerms"])
      assert.ok(body.includes(texts[lang][key]), `${lang}: ${key} not shown`);
    assert.ok(!body.includes(texts.en["consent.agree"]), `${lang}: English still shown`);
    assert.equal(await w.execute(() => localStorage.getItem("tessary-lang")), lang);
    await w.screenshot(GROUP, `language-${lang}-consent`);
  }

  // Signed in, the main screen follows the choice, and a reload keeps it.
  await w.executeAsync((terms, done) => window.__TESSARY__.invoke("accept_tos", { version: terms }).then(done, done), TERMS);
  await w.execute(() => location.reload());
  await w.waitFor(heading, texts.ja["login.title"]);
  await w.click(await w.element(byName, "button.btn-primary", texts.ja["login.cta"]));
  await w.waitFor(heading, texts.ja["band.selfTitle"]);
  await w.element(() => document.querySelector(".grid [role=checkbox] img"));
  await w.click(await w.element(byName, "button[aria-haspopup=menu]", texts.ja["common.language"]));
  await w.element(() => document.querySelector("[role=menu]"));
  await w.screenshot(GROUP, "language-ja-menu");
  await w.click(await w.element(byName, "[role=menuitemradio]", LANGUAGE_LABELS.de));
  await w.waitFor(heading, texts.de["band.selfTitle"]);
  assert.equal(await w.execute(() => document.querySelectorAll("[role=menu]").length), 0);
  await w.screenshot(GROUP, "language-de-own-albums");
});

/** Every file under `dir`, as paths relative to it. */
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true })
    .filter((f) => statSync(path.join(dir, f)).isFile())
    .sort();
}
const MEDIA = /\.(jpe?g|png|gif|mp4|mov)$/i;

/**
 * Answers the window's folder picker (GTK's own dialog, titled `title`) from the keyboard as a
 * person would: the location field (Ctrl+L), the folder's path, Return. The dialog with the path
 * typed is kept as the screenshot `shot` (a file path).
 */
async function pickFolderInDialog(title, folder, shot) {
  const find = () =>
    spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" }).stdout.split("\n").filter(Boolean)[0];
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  let dialog;
  for (let i = 0; i < 150 && !(dialog = find()); i++) await pause(100);
  assert.ok(dialog, `no folder picker titled ${title}`);
  // It opens on the recent files, where a typed location cannot be chosen: home first (Alt+Home).
  execFileSync("xdotool", ["windowfocus", "--sync", dialog, "key", "--clearmodifiers", "alt+Home"]);
  await pause(300);
  execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+l"]);
  execFileSync("xdotool", ["type", "--delay", "5", folder]);
  await pause(300);
  mkdirSync(path.dirname(shot), { recursive: true });
  execFileSync("import", ["-window", dialog, shot]);
  // Return once the field has taken the path in (it completes it as it is typed); again if the
  // first went to the completion and the dialog stays. Each Return waits for the dialog to close,
  // which a loaded machine takes its time over. Never a key once the dialog is gone: it would
  // reach the page (a dialog that goes between the look and the key fails the focus, not the test).
  const closed = async () => {
    for (let i = 0; i < 50 && find() === dialog; i++) await pause(100);
    return find() !== dialog;
  };
  await pause(500);
  for (let i = 0; i < 3 && find() === dialog; i++) {
    spawnSync("xdotool", ["windowfocus", "--sync", dialog, "key", "--clearmodifiers", "Return"], { timeout: 10_000 });
    if (await closed()) break;
  }
  assert.equal(find(), undefined, "the folder picker is still open");
}

const noKeyboard = spawnSync("which", ["xdotool"]).status === 0 ? false : "xdotool is missing";

test("a backup in the window: two albums, the folder picked, review, run to the end, files on disk", { skip: skip || noKeyboard }, async (t) => {
  const en = texts.en;
  const dest = tempDir(t, "tessary-dest-");
  const { sim, w } = await windowOnSim(t, ["--items", "60"], { signedIn: true });
  await w.waitFor(heading, en["band.selfTitle"]);
  const me = await sim.member("me");
  const albums = ["png", "exif"].map((tag) => me.sets.find((s) => s.tag === tag));
  const count = albums.reduce((n, a) => n + a.photos, 0);
  for (const a of albums) {
    const tile = await steadyTileOf(w, a.title);
    await w.click(tile);
    await w.waitFor((e) => e.getAttribute("aria-checked") === "true", tile);
  }
  assert.equal(await w.execute(() => document.querySelector(".selected-count").textContent), String(count));
  assert.equal(await w.execute(() => document.querySelector(".folder-path").textContent), en["download.noFolder"]);
  await w.screenshot(GROUP, "backup-1-selected");

  // No folder yet: Run opens the picker, then the review.
  await w.click(await w.element(() => document.querySelector(".run-btn")));
  await pickFolderInDialog(en["download.chooseFolder"], dest, path.join(screenshotDir, GROUP, "backup-2-folder-picker.png"));
  const review = () => document.querySelector(".review-card[role=dialog]");
  await w.element(review);
  assert.equal(await w.execute(() => document.querySelector(".folder-path").textContent), dest);
  const rows = await w.execute(() => [...document.querySelectorAll(".review-row-title")].map((e) => e.textContent));
  assert.deepEqual([...rows].sort(), albums.map((a) => a.title).sort());
  assert.equal(await w.execute(() => document.querySelector(".review-sub").textContent), `2 photosets → ${dest}`);
  await w.screenshot(GROUP, "backup-3-review");

  // Slow pictures at first, so that the running bar is seen.
  await sim.admin("POST", "latency", { media: 400 });
  await w.click(await w.element(byName, ".review-card button.btn-primary", en["download.startBackup"]));
  const running = () => /^[1-9]\d* \/ /.test(document.querySelector(".bar-busy .progress-count")?.textContent ?? "");
  await w.waitFor(running);
  await w.screenshot(GROUP, "backup-4-running");
  await sim.admin("POST", "latency", { media: 0 });
  const finished = (want) => document.querySelector(".bar-finished .bar-title")?.textContent === want;
  await w.waitFor(finished, en["download.doneBackedUpItems"].replace("{n}", String(count)));
  assert.equal(await w.execute(() => document.querySelector(".bar-finished .bar-sub").textContent), dest);
  await w.screenshot(GROUP, "backup-5-finished");

  // The last progress event comes before the run writes its manifests and forgets its job.
  const pendingJob = () => w.executeAsync((done) => window.__TESSARY__.invoke("get_pending_job").then(done, done));
  await waitFor(async () => (await pendingJob()) === null, 30_000);

  // On disk: every item of both albums, a manifest in each album's folder, nothing half-written.
  const files = filesUnder(dest);
  assert.equal(files.filter((f) => MEDIA.test(f)).length, count, files.join(" | "));
  const folders = readdirSync(dest).filter((f) => statSync(path.join(dest, f)).isDirectory());
  assert.equal(folders.length, 2, folders.join(" | "));
  for (const a of albums) {
    const folder = folders.find((f) => f.includes(a.title));
    assert.ok(folder, `no folder for ${a.title}: ${folders.join(" | ")}`);
    assert.ok(existsSync(path.join(dest, folder, ".tessary-manifest.json")), folder);
    assert.equal(files.filter((f) => f.startsWith(`${folder}${path.sep}`) && MEDIA.test(f)).length, a.photos, folder);
  }
  assert.deepEqual(files.filter((f) => f.endsWith(".part")), []);

  // Done clears the selection and leaves the bar idle with the folder kept.
  await w.click(await w.element(byName, ".bar-finished button.btn-primary", en["download.done"]));
  await w.waitFor(() => document.querySelector(".run-btn")?.disabled === true);
  assert.equal(await w.execute(() => document.querySelectorAll(".grid [role=checkbox][aria-checked=true]").length), 0);
  assert.equal(await w.executeAsync((done) => window.__TESSARY__.invoke("get_last_dir").then(done, done)), dest);
  await w.screenshot(GROUP, "backup-6-done");
  assert.deepEqual(await w.execute(() => window.__problems), []);
});
