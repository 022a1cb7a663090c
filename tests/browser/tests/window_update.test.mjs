// The desktop window updating itself from end to end: a copy of this build's `tessary` is pointed
// at tessary-sim, which serves the next patch release (`tessary-next`, the same application built
// as that version) signed by a key made here, as scripts/release signs it. The window offers it in
// a real GTK message box, answered from the keyboard as a person would (xdotool), installs it over
// its own file and restarts into it; refused packages leave it as it was.
//
// Test-only options of the window (test builds): --update-url and --update-pubkey. Debug builds
// write the page's console to standard error, where the updater's warning is read.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { buildDir, onCleanup, repoDir, startProcess, startSim, tempDir } from "../support/index.mjs";

const windowBinary = path.join(buildDir, "src/shell/tessary");
const nextBinary = path.join(buildDir, "src/shell/tessary-next");
const PREFIX = "[updater] check/install skipped:";
const PLATFORM = "linux-x86_64";

function unavailable() {
  if (!existsSync(nextBinary)) return `${nextBinary} is not built (a build with TESSARY_AUTOMATION)`;
  if (!process.env.DISPLAY) return "no display (run under scripts/with-desktop)";
  for (const tool of ["xdotool", "minisign"]) {
    if (spawnSync("which", [tool]).status !== 0) return `${tool} is missing`;
  }
  return null;
}

const currentVersion = () =>
  readFileSync(path.join(buildDir, "generated/build_config.hpp"), "utf8").match(/kVersion = "([^"]+)"/)[1];
const nextVersion = () => readFileSync(path.join(buildDir, "src/shell/tessary-next.version"), "utf8").trim();

/**
 * The update endpoint's folder for tessary-sim --update-dir: `program` as the package of release
 * `version`, signed by a key made here with `signedAs` in its trusted comment, and the manifest.
 * `edit(pkg, sig)` may change the package or the signature file's text after signing.
 */
function publish(t, { program, version, signedAs = version, edit }) {
  const dir = tempDir(t, "tessary-release-");
  const pub = path.join(dir, "release.pub");
  const sec = path.join(dir, "release.key");
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  const channel = path.join(dir, PLATFORM);
  mkdirSync(channel);
  const name = `tessary-${version}-${PLATFORM}`;
  const file = path.join(channel, name);
  // Stripped, as scripts/release publishes it.
  execFileSync("strip", ["-o", file, program]);
  execFileSync(path.join(repoDir, "scripts/sign-update"), [sec, file, signedAs], { stdio: "ignore" });
  let pkg = readFileSync(file);
  let sig = readFileSync(`${file}.minisig`, "utf8");
  if (edit) {
    ({ pkg, sig } = edit(Buffer.from(pkg), sig));
    writeFileSync(file, pkg);
  }
  const manifest = {
    version,
    notes: "Fixes.",
    pub_date: "2026-12-01T10:00:00Z",
    platforms: { [PLATFORM]: { url: `{{sim_base}}/app/${PLATFORM}/${name}`, signature: Buffer.from(sig).toString("base64") } },
  };
  writeFileSync(path.join(channel, "latest.json"), JSON.stringify(manifest));
  return { dir, pubkey: readFileSync(pub).toString("base64"), pkg };
}

/**
 * An installed copy of this build's window in a folder of its own (mode 0751), started against the
 * sim with the release's key.
 */
async function startInstalled(t, sim, release) {
  const home = tempDir(t, "tessary-installed-");
  const program = path.join(home, "bin", "tessary");
  mkdirSync(path.dirname(program));
  copyFileSync(windowBinary, program);
  chmodSync(program, 0o751);
  const before = readFileSync(program);
  // The sim is its service too: a session another test left in the keyring is settled there at once.
  const args = ["--service-url", sim.base, "--update-url", sim.base, "--update-pubkey", release.pubkey];
  const proc = startProcess(program, args, {
    env: { XDG_CONFIG_HOME: path.join(home, "config") },
    waitForLine: false,
  });
  // The window waits out SIGTERM for seconds; nothing of it needs to survive the test.
  onCleanup(t, () => proc.stop("SIGKILL"));
  return {
    program,
    before,
    pid: proc.child.pid,
    alive: () => proc.child.exitCode === null && proc.child.signalCode === null,
    stderr: proc.stderr,
    /** The updater's console warnings so far (both images of the process write to the same pipe). */
    warnings: () =>
      proc
        .stderr()
        .split("\n")
        .filter((l) => l.includes(PREFIX)),
  };
}

/** X windows of process `pid` whose title is exactly `title`. */
function windows(pid, title) {
  const r = spawnSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", `^${title}$`], {
    encoding: "utf8",
  });
  return r.stdout.split("\n").filter(Boolean);
}

/** Waits until `fn` answers something truthy (every 100 ms, for at most `seconds`). */
async function until(fn, what, seconds = 30) {
  for (let i = 0; i < seconds * 10; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Time for a flow that has done its last visible step to make any further request or warning.
const settle = () => new Promise((r) => setTimeout(r, 1500));

const manifestPath = `/app/${PLATFORM}/latest.json`;
const agent = (version) => `Tessary/${version} (${PLATFORM})`;
const updateRequests = async (sim) =>
  (await sim.log({ role: "update" })).map((e) => ({ path: e.path, agent: e.user_agent }));

// The offer's title (the message box's window title).
const title = JSON.parse(readFileSync(path.join(repoDir, "ui/src/i18n/en.json"), "utf8"))["updater.available"];

/** Answers the offer from the keyboard: focus the box, press Return (its default, "Update now"). */
async function acceptOffer(app) {
  const [box] = await until(() => {
    const found = windows(app.pid, title);
    return found.length > 0 && found;
  }, `the "${title}" box\n${app.stderr()}`);
  execFileSync("xdotool", ["windowfocus", "--sync", box, "key", "--clearmodifiers", "Return"]);
}

const skip = unavailable() ?? false;

test("an older window installs the newer signed release over itself and restarts into it", { skip }, async (t) => {
  const [older, newer] = [currentVersion(), nextVersion()];
  const release = publish(t, { program: nextBinary, version: newer });
  const sim = await startSim(t, { args: ["--update-dir", release.dir] });
  const app = await startInstalled(t, sim, release);

  await acceptOffer(app);
  // The restarted process checks again, and names itself by its version.
  await until(async () => (await updateRequests(sim)).length >= 3, `the restarted window's check\n${app.stderr()}`);
  const pkgPath = `/app/${PLATFORM}/tessary-${newer}-${PLATFORM}`;
  assert.deepEqual((await updateRequests(sim)).slice(0, 3), [
    { path: manifestPath, agent: agent(older) },
    { path: pkgPath, agent: agent(older) },
    { path: manifestPath, agent: agent(newer) },
  ]);

  // The file was replaced byte for byte, kept its mode, and the same process runs it now.
  assert.ok(readFileSync(app.program).equals(release.pkg));
  assert.equal(statSync(app.program).mode & 0o7777, 0o751);
  assert.ok(app.alive());
  assert.equal(readlinkSync(`/proc/${app.pid}/exe`), app.program);
  await until(() => windows(app.pid, "Tessary").length === 1, "the restarted window");

  // The new version is not offered itself again, and nothing went wrong on the way.
  await settle();
  assert.equal((await updateRequests(sim)).length, 3);
  assert.deepEqual(windows(app.pid, title), []);
  assert.deepEqual(app.warnings(), []);
});

// The two windows run side by side; only the first shows a box to answer.
const refusals = { skip, concurrency: true };
test("a window refuses a tampered package and an older one offered as newer: one warning, nothing installed, no restart", refusals, async (t) => {
  const [older, newer] = [currentVersion(), nextVersion()];
  const cases = [
    {
      name: "tampered package (refused once downloaded, after the offer was accepted)",
      release: {
        program: nextBinary,
        version: newer,
        edit: (pkg, sig) => {
          pkg[pkg.length >> 1] ^= 0x01;
          return { pkg, sig };
        },
      },
      offered: true,
      says: "the package does not match its signature",
    },
    {
      // A genuinely signed older build offered as the newer release: never offered.
      name: "this build's own package under a manifest claiming the newer version",
      release: { program: windowBinary, version: newer, signedAs: older },
      offered: false,
      says: `the package was signed as version ${older}, the manifest offers ${newer}`,
    },
  ];
  const runs = cases.map((c) =>
    t.test(c.name, async (t) => {
      const release = publish(t, c.release);
      const sim = await startSim(t, { args: ["--update-dir", release.dir] });
      const app = await startInstalled(t, sim, release);

      if (c.offered) await acceptOffer(app);
      await until(() => app.warnings().length > 0, `the warning\n${app.stderr()}`);
      await settle();
      const warnings = app.warnings();
      assert.equal(warnings.length, 1, warnings.join("\n"));
      assert.ok(warnings[0].includes(`${PREFIX} `) && warnings[0].includes(c.says), warnings[0]);

      // Downloaded only when offered and accepted; checked once: no restart.
      const requests = await updateRequests(sim);
      assert.deepEqual(
        requests.map((r) => r.path),
        c.offered ? [manifestPath, `/app/${PLATFORM}/tessary-${newer}-${PLATFORM}`] : [manifestPath],
      );
      assert.ok(requests.every((r) => r.agent === agent(older)));
      assert.ok(readFileSync(app.program).equals(app.before));
      assert.equal(statSync(app.program).mode & 0o7777, 0o751);
      assert.ok(app.alive());
      assert.equal(readlinkSync(`/proc/${app.pid}/exe`), app.program);
      assert.deepEqual(windows(app.pid, title), []);
    }),
  );
  await Promise.all(runs);
});
