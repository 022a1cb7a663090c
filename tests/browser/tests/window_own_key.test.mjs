// The person's own Flickr key in the desktop window (WebKitGTK, driven by WebKit's own WebDriver),
// with no hosted service: the window serves its own relay against the simulator playing Flickr for
// one key and secret. The form on first start, a wrong secret refused with Flickr's reason and
// nothing kept, the right pair signing in to the own albums, removing the key again; then no file,
// log line, command line or environment of the window and its children holds the key or the
// secret. The form and its refusal are kept as screenshots in every language and both sizes.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { chmodSync, existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { onCleanup, openWindow, startSim, tempDir, windowUnavailable } from "../support/index.mjs";
import { TERMS, texts, waitFor } from "../support/page.mjs";
import { byName, heading, shootWindow } from "../support/window_page.mjs";

const skip = windowUnavailable() ?? false;
const GROUP = "window-own-key";
const en = texts.en;
const hex = (bytes) => randomBytes(bytes).toString("hex");

/**
 * An opener that keeps its command line and environment in `record`, then follows a loopback
 * address as a browser would (the simulator's authorisation page signs in at once).
 */
function recordingOpener(dir, record) {
  const file = path.join(dir, "open-recording.sh");
  writeFileSync(
    file,
    `#!/bin/sh\n{ printf '%s\\n' "$*"; env; } >> '${record}'\n` +
      'case "$1" in\n  http://127.0.0.1:*) exec curl -s -L -o /dev/null --max-time 30 "$1" ;;\nesac\n',
  );
  chmodSync(file, 0o755);
  return file;
}

/** Every file under `dir`, as absolute paths. */
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true })
    .map((f) => path.join(dir, f))
    .filter((f) => statSync(f, { throwIfNoEntry: false })?.isFile());
}

/** The processes below `pid` (its children, theirs, ...), read from /proc. */
function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The name in brackets may hold spaces: the parent is the second field after it.
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // ended meanwhile
    }
  }
  const below = [];
  const walk = (p) => {
    for (const [child, parent] of parents)
      if (parent === p) {
        below.push(child);
        walk(child);
      }
  };
  walk(pid);
  return below;
}

/** cmdline and environ of each process, for those still there. */
function processRecords(pids) {
  const records = [];
  for (const pid of pids)
    for (const what of ["cmdline", "environ"]) {
      try {
        records.push({ where: `/proc/${pid}/${what} (${readFileSync(`/proc/${pid}/comm`, "utf8").trim()})`, text: readFileSync(`/proc/${pid}/${what}`, "latin1") });
      } catch {
        // ended meanwhile
      }
    }
  return records;
}

const invoke = (w, name, args = {}) =>
  w.executeAsync((n, a, done) => window.__TESSARY__.invoke(n, a).then((ok) => done({ ok }), (err) => done({ err })), name, args);

async function fillKey(w, key, secret) {
  for (const [field, value] of [["flickr-key", key], ["flickr-secret", secret]]) {
    const input = await w.element((n) => document.querySelector(`input[name=${n}]`), field);
    await w.clear(input);
    await w.type(input, value);
  }
  await w.click(await w.element(byName, "button.key-save", en["ownKey.save"]));
}

test("own key in the window: the form, a refused secret, signing in, removing the key, no secret anywhere", { skip }, async (t) => {
  const pair = { key: hex(16), secret: hex(8) };
  const sim = await startSim(t, { args: ["--consumer-key", pair.key, "--consumer-secret", pair.secret] });
  const home = tempDir(t, "tessary-own-key-window-");
  const dirs = {
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
  };
  const openerRecord = path.join(home, "opener-record");
  const w = await openWindow(t, {
    sim,
    service: false,
    env: dirs,
    args: [
      "--flickr-oauth-url", `${sim.base}/services/oauth`,
      "--flickr-rest-url", `${sim.base}/services/rest/`,
      "--open-with", recordingOpener(home, openerRecord),
    ],
  });
  // The desktop session's keychain is every test's: the key goes before the window closes.
  onCleanup(t, () => invoke(w, "forget_own_key").catch(() => {}));

  // Terms accepted, then the page again as a later start finds it: the first screen is sign-in.
  assert.deepEqual(await invoke(w, "accept_tos", { version: TERMS }), { ok: null });
  await w.execute(() => {
    window.__beforeReload = true;
    location.reload();
  });
  await w.waitFor(() => !window.__beforeReload && document.readyState === "complete");
  await w.waitFor(heading, en["login.title"]);
  assert.deepEqual(await invoke(w, "own_key_status"), { ok: { required: true, configured: false, hint: null } });

  // First start with nothing stored: the form instead of the sign-in button.
  await w.element(() => document.querySelector("input[name=flickr-key]"));
  assert.equal(await w.execute(byName, "button.btn-primary", en["login.cta"]), null);
  await shootWindow(w, GROUP, "form");

  // A wrong secret: Flickr refuses, its reason is shown next to the field, nothing is kept.
  let wrong = hex(8);
  while (wrong === pair.secret) wrong = hex(8);
  await fillKey(w, pair.key, wrong);
  const reason = await w.waitFor(() => document.querySelector(".key-reason")?.textContent);
  assert.equal(reason, en["ownKey.flickrSaid"].replace("{text}", "signature_invalid"));
  assert.equal(await w.execute(() => document.querySelector("#key-secret-error p").textContent), en["ownKey.refused"]);
  assert.deepEqual(await invoke(w, "own_key_status"), { ok: { required: true, configured: false, hint: null } });
  const asked = await sim.log({ path: "/services/oauth/request_token" });
  assert.equal(asked.length, 1);
  await shootWindow(w, GROUP, "refused");

  // The right pair: the sign-in button replaces the form, and signing in lists the own albums.
  await fillKey(w, pair.key, pair.secret);
  await w.click(await w.element(byName, "button.btn-primary", en["login.cta"]));
  await w.waitFor(heading, en["band.selfTitle"]);
  const me = await sim.member("me");
  const expected = me.sets.length + (me.not_in_set > 0 ? 1 : 0);
  await w.waitFor((n) => document.querySelectorAll(".grid [role=checkbox]").length === n, expected);
  assert.deepEqual(await invoke(w, "own_key_status"), { ok: { required: true, configured: true, hint: pair.key.slice(-4) } });
  // Every Flickr call went out signed with the pair, and Flickr took each one.
  const rest = await sim.log({ path: "/services/rest/" });
  assert.ok(rest.some((e) => e.flickr_method === "flickr.photosets.getList"), JSON.stringify(rest));
  for (const e of rest) assert.equal(e.stat, "ok", JSON.stringify(e));
  await w.screenshot(GROUP, "own-albums");

  // The account menu changes or removes the key; removing it returns to the form.
  await w.click(await w.element(() => document.querySelector(".topbar-user")));
  await w.click(await w.element(byName, "[role=menuitem]", en["ownKey.change"]));
  await w.waitFor((text) => document.body.innerText.includes(text), en["ownKey.inUse"].replace("{hint}", pair.key.slice(-4)));
  await w.click(await w.element(byName, "button.link", en["ownKey.forget"]));
  await w.element(() => document.querySelector("input[name=flickr-key]"));
  assert.deepEqual(await invoke(w, "own_key_status"), { ok: { required: true, configured: false, hint: null } });
  assert.deepEqual(await invoke(w, "restore_session"), { ok: null });

  // No secret anywhere: the window and everything it started (web processes, the opener), every
  // file of its configuration, data and cache folders, and what it printed.
  await waitFor(async () => existsSync(openerRecord));
  const records = [
    ...processRecords(descendants(w.driverPid)),
    { where: "the opener's command line and environment", text: readFileSync(openerRecord, "latin1") },
    { where: "the window's log", text: w.log() },
  ];
  assert.ok(records.some((r) => r.where.includes("(tessary)")), records.map((r) => r.where).join(", "));
  const files = Object.values(dirs).flatMap(filesUnder);
  assert.ok(files.some((f) => f.endsWith(path.join("tessary", "relay.db"))), files.join("\n"));
  for (const f of files) records.push({ where: f, text: readFileSync(f, "latin1") });
  for (const { where, text } of records) {
    assert.ok(!text.includes(pair.key), `the key is in ${where}`);
    assert.ok(!text.includes(pair.secret), `the secret is in ${where}`);
  }
});
