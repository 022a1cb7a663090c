// The desktop window under a German desktop's locale (GTK takes it from the environment, and the
// C library then writes and reads numbers and describes system errors in German): a backup of
// an album with geotagged photos writes the same sidecars as under the C locale, and a disk that
// fills up is told in the page's German sentence, not in the system's words.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { onCleanup, openWindow, startSim, tempDir, windowUnavailable } from "../support/index.mjs";
import { TERMS, texts } from "../support/page.mjs";

const GERMAN = "de_DE.UTF-8";
const hasGerman = /^de_DE\.utf-?8$/im.test(spawnSync("locale", ["-a"], { encoding: "utf8" }).stdout ?? "");
const skip = windowUnavailable() ?? (hasGerman ? false : `${GERMAN} is not installed (scripts/setup generates it)`);
const de = texts.de;

/** Every file under `dir` (relative paths) whose name matches `pattern`, sorted. */
function filesUnder(dir, pattern) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (pattern.test(name)) out.push(path.relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}

/**
 * Opens the window with `locale` as the desktop's (LANG and LC_ALL), signed in and the page in
 * German, backs up `albums` into `dest` through the bridge and waits for the finished bar.
 * Answers the window and the bar's texts.
 */
async function backUpInWindow(t, sim, locale, albums, dest) {
  const w = await openWindow(t, { sim, env: { LANG: locale, LC_ALL: locale } });
  await w.evaluate(async (terms) => {
    await window.__TESSARY__.invoke("accept_tos", { version: terms });
    await window.__TESSARY__.invoke("login");
  }, TERMS);
  await w.execute(() => {
    localStorage.setItem("tessary-lang", "de");
    window.__beforeReload = true;
    location.reload();
  });
  await w.waitFor(() => !window.__beforeReload && document.readyState === "complete");
  await w.waitFor(() => document.querySelector(".grid [role=checkbox]") !== null);
  // Started through the bridge, as another run of the page would be: the page follows it from
  // its first event. The answer comes once the reports and manifests are written.
  const answer = await w.executeAsync(
    (req, done) => window.__TESSARY__.invoke("download_albums", { req }).then(() => done({ ok: null }), (e) => done({ err: String(e?.message ?? e) })),
    { albums, size: "Original", dest_dir: dest, owner_name: null, owner_nsid: null, photos: [], open_when_done: false, started_at: null, lang: "de" },
  );
  assert.deepEqual(answer, { ok: null });
  await w.waitFor(() => document.querySelector(".bar-finished") !== null);
  const bar = await w.execute(() => ({
    title: document.querySelector(".bar-finished .bar-title")?.textContent ?? "",
    text: document.querySelector(".bar-finished")?.textContent ?? "",
  }));
  return { w, bar };
}

test("under a German locale the window writes the sidecars the C locale writes", { skip }, async (t) => {
  const sim = await startSim(t, { args: ["--items", "60"] });
  const me = await sim.member("me");
  // Every album of the member: one photo in six or so has a public position.
  const albums = me.sets.map((s) => ({ id: s.id, title: s.title, is_virtual: false, kind: "set" }));

  const sidecars = {};
  for (const locale of ["C", GERMAN]) {
    const dest = tempDir(t, "tessary-dest-");
    await backUpInWindow(t, sim, locale, albums, dest);
    sidecars[locale] = Object.fromEntries(filesUnder(dest, /\.xmp$/).map((f) => [f, readFileSync(path.join(dest, f), "utf8")]));
  }
  const positions = Object.values(sidecars[GERMAN]).join("\n").match(/<exif:GPS(Latitude|Longitude)>[^<]*</g) ?? [];
  assert.ok(positions.length > 0, "no album holds a photo with a public position");
  for (const p of positions) assert.match(p, /^<exif:GPS(Latitude|Longitude)>\d+,\d+\.\d{6}[NSEW]<$/);
  assert.deepEqual(Object.keys(sidecars[GERMAN]), Object.keys(sidecars.C));
  assert.deepEqual(sidecars[GERMAN], sidecars.C);
});

test("under a German locale a full disk is told in the page's German sentence", { skip }, async (t) => {
  const sim = await startSim(t, { args: ["--items", "60", "--video-kb", "400"] });
  const dest = tempDir(t, "tessary-full-");
  // A file system of 1 MiB of its own, which the album's videos fill.
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", dest]).status === 0;
  if (!mounted) {
    t.skip("cannot mount a tmpfs here");
    return;
  }
  onCleanup(t, () => execFileSync("umount", ["-l", dest]));
  const me = await sim.member("me");
  const albums = ["videos", "png"].map((tag) => me.sets.find((s) => s.tag === tag)).filter(Boolean)
    .map((s) => ({ id: s.id, title: s.title, is_virtual: false, kind: "set" }));
  assert.ok(albums.length > 0);

  const { w, bar } = await backUpInWindow(t, sim, GERMAN, albums, dest);
  assert.equal(bar.title, de["download.doneFinishedErrors"]);
  assert.ok(bar.text.includes(de["download.reasonDiskFull"]), bar.text);
  // The system's German words are nowhere but in the details (there, in the C locale's).
  assert.ok(!bar.text.includes("Speicherplatz"), bar.text);
  await w.screenshot("window-locale", "disk-full-de");
});
