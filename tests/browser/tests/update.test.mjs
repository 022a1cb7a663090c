// The update offer in the page against tessary-headless: a release signed at test time by
// minisign and served by tessary-sim, the message boxes answered by the test. An install replaces
// a stand-in file (--update-target), never a program of the build.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, copyFileSync, linkSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { binaries, launchBrowser, repoDir, startHeadless, startSim, tempDir } from "../support/index.mjs";

const dict = (lang) => JSON.parse(readFileSync(path.join(repoDir, `ui/src/i18n/${lang}.json`), "utf8"));
const en = dict("en");
const de = dict("de");
const VERSION = "99.0.0";
const OLD = Buffer.from("old tessary build\n");
const PREFIX = "[updater] check/install skipped:";

const fill = (s, vars) => s.replace(/\{(\w+)\}/g, (_, k) => vars[k]);

/**
 * A release folder as tessary-sim --update-dir serves it under /app/: a package signed by a key made
 * here (as scripts/release signs it, naming `signedAs` in the trusted comment), its manifest
 * offering VERSION, and the public key in the form of the build setting. `tamper` flips one byte
 * of the package after it was signed.
 */
function makeRelease(t, { notes = "Faster backups.", tamper = false, signedAs = VERSION } = {}) {
  const dir = tempDir(t, "tessary-release-");
  const pub = path.join(dir, "release.pub");
  const sec = path.join(dir, "release.key");
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  const folder = path.join(dir, "linux-x86_64");
  mkdirSync(folder, { recursive: true });
  const pkg = Buffer.concat([Buffer.from("\x7fELF new tessary build\n"), randomBytes(200_000)]);
  const file = path.join(folder, `tessary-${VERSION}`);
  writeFileSync(file, pkg);
  execFileSync(path.join(repoDir, "scripts/sign-update"), [sec, file, signedAs], { stdio: "ignore" });
  if (tamper) {
    const served = Buffer.from(pkg);
    served[1000] ^= 0x01;
    writeFileSync(file, served);
  }
  const manifest = {
    version: VERSION,
    notes,
    pub_date: "2026-12-01T10:00:00Z",
    platforms: {
      "linux-x86_64": {
        url: `{{sim_base}}/app/linux-x86_64/tessary-${VERSION}`,
        signature: readFileSync(`${file}.minisig`).toString("base64"),
      },
    },
  };
  writeFileSync(path.join(folder, "latest.json"), JSON.stringify(manifest));
  return { dir, pubkey: readFileSync(pub).toString("base64"), pkg };
}

/** A copy of tessary-headless in a folder of its own with a PORTABLE marker beside it. */
function portableCopy(t) {
  const dir = tempDir(t, "tessary-portable-");
  const program = path.join(dir, "tessary-headless");
  try {
    linkSync(binaries.headless, program);
  } catch {
    copyFileSync(binaries.headless, program);
    chmodSync(program, 0o755);
  }
  writeFileSync(path.join(dir, "PORTABLE"), "");
  return program;
}

/**
 * The sim serving `release`, tessary-headless accepting its key with a stand-in file to replace,
 * the shell's answers set, and the page open; console warnings are collected from the start.
 */
async function launchUpdate(t, release, { answers = {}, program, storage, before } = {}) {
  const sim = await startSim(t, { args: ["--update-dir", release.dir] });
  const target = path.join(tempDir(t, "tessary-target-"), "tessary");
  writeFileSync(target, OLD);
  chmodSync(target, 0o751);
  const app = await startHeadless(t, sim, {
    program,
    args: ["--update-pubkey", release.pubkey, "--update-target", target],
  });
  await app.answers(answers);
  if (before) await before(sim, app);
  const { context, page, problems } = await launchBrowser(t);
  const warnings = [];
  page.on("console", (m) => {
    if (m.type() === "warning") warnings.push(m.text());
  });
  if (storage) {
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(app.url, { waitUntil: "load" });
  return { sim, app, page, problems, warnings, target };
}

/** Waits until `fn` answers something truthy (checked every 100 ms, for at most 30 s). */
async function until(fn, what) {
  for (let i = 0; i < 300; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** The first message box of the page, once it has asked for one. */
async function offered(app) {
  const boxes = await until(async () => {
    const m = await app.messages();
    return m.length > 0 && m;
  }, "the offer");
  return boxes[0];
}

const names = async (app) => (await app.calls()).calls.map((c) => c.name);
// The calls of the update flow, without the page's other shell calls (platform.info).
const flowCalls = async (app) => (await names(app)).filter((n) => /^(updater|dialog|process)\./.test(n));
const callsNamed = async (app, name) => (await names(app)).filter((n) => n === name).length;

// Time for a flow that has answered its last box to make any further call it would make.
const settle = () => new Promise((r) => setTimeout(r, 1500));

const updateText = (notes) => fill(en["updater.updateBody"], { version: VERSION, notes });

test("declined: the offer shows the trimmed notes (none for blank ones) and nothing is installed", async (t) => {
  const cases = [
    ["Faster backups.", "\n\nFaster backups."],
    ["  \n\t \n", ""],
    ["\n  Fixes a crash.  \n", "\n\nFixes a crash."],
  ];
  for (const [notes, shown] of cases) {
    await t.test(JSON.stringify(notes), async (t) => {
      const { app, problems, warnings, target } = await launchUpdate(t, makeRelease(t, { notes }), {
        answers: { messages: [false] },
      });
      const box = await offered(app);
      assert.deepEqual(box, {
        kind: "info",
        title: en["updater.available"],
        text: updateText(shown),
        okLabel: en["updater.updateNowLabel"],
        cancelLabel: en["updater.laterLabel"],
      });
      await settle();
      assert.deepEqual(await flowCalls(app), ["updater.check", "dialog.message"]);
      assert.deepEqual(readFileSync(target), OLD);
      assert.deepEqual(warnings, []);
      assert.deepEqual(problems, []);
    });
  }
});

test("accepted: the target is replaced byte for byte, keeps its mode, and a restart is requested", async (t) => {
  const release = makeRelease(t);
  const { app, problems, warnings, target } = await launchUpdate(t, release, { answers: { messages: [true] } });
  await until(async () => (await callsNamed(app, "process.restart")) === 1, "the restart");
  assert.deepEqual(await flowCalls(app), ["updater.check", "dialog.message", "updater.install", "process.restart"]);
  assert.ok(readFileSync(target).equals(release.pkg));
  assert.equal(statSync(target).mode & 0o777, 0o751);
  await settle();
  assert.equal((await app.messages()).length, 1);
  assert.deepEqual(warnings, []);
  assert.deepEqual(problems, []);
});

test("a restart that fails after the install shows the installed box", async (t) => {
  const release = makeRelease(t);
  const { app, problems, warnings, target } = await launchUpdate(t, release, {
    answers: { messages: [true, true], restartError: "cannot start the new version" },
  });
  const boxes = await until(async () => {
    const m = await app.messages();
    return m.length === 2 && m;
  }, "the installed box");
  assert.equal(boxes[1].title, en["updater.installedTitle"]);
  assert.equal(boxes[1].text, en["updater.installedBody"]);
  assert.equal(boxes[1].kind, "info");
  assert.ok(readFileSync(target).equals(release.pkg));
  assert.equal(await callsNamed(app, "process.restart"), 1);
  assert.deepEqual(warnings, []);
  assert.deepEqual(problems, []);
});

test("the portable edition offers the download of its platform's archive and never installs", async (t) => {
  const cases = [
    { os: "linux", download: true, key: "updater.portableBodyLinux" },
    { os: "windows", download: false, key: "updater.portableBody" },
  ];
  for (const c of cases) {
    await t.test(`${c.os}, download ${c.download}`, async (t) => {
      const { sim, app, problems, warnings, target } = await launchUpdate(t, makeRelease(t), {
        program: portableCopy(t),
        answers: { messages: [c.download], info: { os: c.os } },
      });
      assert.deepEqual(await app.invoke("portable_mode"), { ok: true });
      const box = await offered(app);
      assert.deepEqual(box, {
        kind: "info",
        title: en["updater.available"],
        text: fill(en[c.key], { version: VERSION }),
        okLabel: en["updater.downloadLabel"],
        cancelLabel: en["updater.laterLabel"],
      });
      // The archive of the platform the build runs on, whatever the page was told.
      const download = `${sim.base}/app/linux-x86_64/Tessary-latest-portable.tar.gz`;
      if (c.download) await until(async () => (await app.calls()).opened.includes(download), "the download");
      await settle();
      assert.deepEqual((await app.calls()).opened, c.download ? [download] : []);
      assert.equal(await callsNamed(app, "updater.install"), 0);
      assert.equal(await callsNamed(app, "process.restart"), 0);
      assert.deepEqual(readFileSync(target), OLD);
      assert.deepEqual(warnings, []);
      assert.deepEqual(problems, []);
    });
  }
});

test("a refused package installs nothing and leaves exactly one warning", async (t) => {
  const cases = [
    // Found out once it is downloaded: the offer was made and accepted.
    { name: "tampered package", release: { tamper: true }, offered: true, says: "does not match its signature" },
    // An older release, genuinely signed, under a manifest that claims VERSION: never offered.
    {
      name: "older release under a newer manifest",
      release: { signedAs: "98.9.0" },
      offered: false,
      says: `signed as version 98.9.0, the manifest offers ${VERSION}`,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { app, warnings, target } = await launchUpdate(t, makeRelease(t, c.release), {
        answers: { messages: [true] },
      });
      await until(() => warnings.length > 0, "the warning");
      await settle();
      assert.equal(warnings.length, 1, warnings.join("\n"));
      assert.ok(warnings[0].startsWith(`${PREFIX} `), warnings[0]);
      assert.ok(warnings[0].includes(c.says), warnings[0]);
      assert.equal(await callsNamed(app, "updater.install"), c.offered ? 1 : 0);
      assert.equal(await callsNamed(app, "process.restart"), 0);
      assert.equal((await app.messages()).length, c.offered ? 1 : 0);
      assert.deepEqual(readFileSync(target), OLD);
    });
  }
});

test("the offer comes once per page load: not again after switching language, signing out and in", async (t) => {
  // The albums' covers name Flickr's own hosts, which fail to load here; only the offer counts.
  const { app, page } = await launchUpdate(t, makeRelease(t), {
    answers: { messages: [false] },
    before: async (_sim, app) => {
      assert.deepEqual(await app.invoke("accept_tos", { version: "2026-06-29" }), { ok: null });
      const login = await app.invoke("login");
      assert.ok(login.ok, JSON.stringify(login));
    },
  });
  await until(async () => (await app.messages()).length === 1, "the offer");

  await page.getByRole("button", { name: en["common.language"], exact: true }).first().click();
  await page.getByRole("menuitemradio", { name: "Deutsch" }).click();
  await page.waitForFunction(() => document.documentElement.lang === "de");
  await page.getByRole("button", { name: de["topbar.logout"] }).click();
  await page.getByRole("heading", { name: de["login.title"] }).waitFor({ timeout: 15_000 });
  await page.getByRole("button", { name: de["login.cta"] }).click();
  await page.getByRole("button", { name: de["topbar.logout"] }).waitFor({ timeout: 15_000 });

  await settle();
  assert.equal(await callsNamed(app, "updater.check"), 1);
  assert.equal((await app.messages()).length, 1);

  // A new page load is a new offer.
  await app.answers({ messages: [false] });
  await page.reload({ waitUntil: "load" });
  await until(async () => (await callsNamed(app, "updater.check")) === 2, "the second load's check");
});
