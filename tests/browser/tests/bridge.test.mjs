// The page's bridge module (ui/src/bridge.ts) in a real browser against tessary-headless: commands,
// the event stream during a backup, the shell's services, and the access token.

import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { injectBridge, launchApp, launchBrowser, tempDir } from "../support/index.mjs";

// Runs `fn` in the page with the bridge at hand; answers {ok} or {err} (the rejection as given; an
// error that names its kind as its message and code).
function inPage(page, fn, arg) {
  return page.evaluate(
    async ([body, a]) => {
      const f = new Function("bridge", "arg", `return (${body})(bridge, arg);`);
      try {
        return { ok: await f(window.__bridge, a) };
      } catch (e) {
        const err = e !== null && typeof e === "object" ? { message: e.message, code: e.code } : e;
        return { err, type: typeof e };
      }
    },
    [fn.toString(), arg],
  );
}

test("commands answer their result, their error string, or the table's refusal", async (t) => {
  const { page } = await launchApp(t);
  await injectBridge(page);
  const cases = [
    { name: "add_recent_search", args: { query: " a " }, want: { ok: ["a"] } },
    { name: "get_recent_searches", args: {}, want: { ok: ["a"] } },
    { name: "open_legal", args: { page: "Terms" }, want: { err: "unknown page", type: "string" } },
    {
      name: "list_albums",
      args: {},
      want: { err: { message: "not logged in", code: "not_signed_in" }, type: "object" },
    },
    { name: "get-last-dir", args: {}, want: { err: "command get-last-dir not found", type: "string" } },
  ];
  for (const c of cases) {
    const got = await inPage(page, (b, a) => b.invoke(a.name, a.args), c);
    assert.deepEqual(got, c.want, c.name);
  }
  // Arguments the table cannot decode are refused before the command runs, as a string too.
  const bad = await inPage(page, (b) => b.invoke("search_photos", { query: "x", page: -1 }));
  assert.equal(bad.type, "string");
  assert.match(bad.err, /page/);
});

test("shell services answer what the test queued and record what the page asked", async (t) => {
  const { sim, app, page } = await launchApp(t, {
    answers: {
      folders: ["/srv/photos", null],
      messages: [true, false],
      info: { os: "linux", systemTitleBar: true, fileManager: "Files" },
    },
  });
  await injectBridge(page);
  const run = (fn, arg) => inPage(page, fn, arg);
  // The page asks the shell for itself while it starts (the platform, the update check); only
  // this test's own calls are compared below.
  for (let i = 0; i < 200; i++) {
    if ((await app.calls()).calls.some((c) => c.name === "updater.check")) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  await app.clearCalls();

  assert.deepEqual(await run((b) => b.shell.info()), {
    ok: { os: "linux", systemTitleBar: true, fileManager: "Files" },
  });
  assert.deepEqual(await run((b) => b.shell.pickFolder({ title: "Destination" })), { ok: "/srv/photos" });
  assert.deepEqual(await run((b) => b.shell.pickFolder()), { ok: null });
  assert.deepEqual(
    await run((b) => b.shell.pickFolder()),
    { err: "no answer queued for the folder picker", type: "string" },
  );
  const box = { title: "Update available", text: "Version 2", kind: "info", okLabel: "Update now", cancelLabel: "Later" };
  assert.deepEqual(await run((b, a) => b.shell.message(a), box), { ok: true });
  assert.deepEqual(await run((b) => b.shell.message({ text: "Sure?" })), { ok: false });
  assert.deepEqual(await run((b) => b.shell.restart()), { ok: null });
  assert.deepEqual(await run((b) => b.shell.window.minimize()), { ok: null });
  assert.deepEqual(await run((b) => b.shell.update.check()), { err: "updates are off: no release-signing key is configured", type: "string" });
  assert.deepEqual(await run((b) => b.shell.update.install()), { err: "updates are off: no release-signing key is configured", type: "string" });

  await app.answers({ info: { os: "windows", systemTitleBar: false, fileManager: null } });
  assert.deepEqual(await run((b) => b.shell.info()), {
    ok: { os: "windows", systemTitleBar: false, fileManager: null },
  });

  // The core's own opener is recorded too.
  assert.deepEqual(await run((b) => b.invoke("open_legal", { page: "privacy" })), { ok: null });

  const { calls, opened } = await app.calls();
  assert.deepEqual(
    calls.map((c) => c.name),
    [
      "platform.info", "dialog.pickFolder", "dialog.pickFolder", "dialog.pickFolder",
      "dialog.message", "dialog.message", "process.restart", "window.minimize",
      "updater.check", "updater.install", "platform.info",
    ],
  );
  assert.deepEqual(calls[1].args, { title: "Destination" });
  assert.deepEqual(await app.messages(), [box, { text: "Sure?" }]);
  assert.deepEqual(opened, [`${sim.base}/privacy/`]);
});

test("without the token nothing answers", async (t) => {
  const { app, page } = await launchApp(t);

  // The page itself, opened without its token.
  const { page: other } = await launchBrowser(t);
  const res = await other.goto(`${app.base}/`);
  assert.equal(res.status(), 401);
  const asset = await other.goto(`${app.base}/mark.svg`);
  assert.equal(asset.status(), 401);

  // A bridge holding a wrong token gets the refusal as its error string, for commands, shell
  // calls and the event stream.
  await injectBridge(page);
  const wrong = await inPage(page, async (b) => {
    const bad = b.httpTransport("0".repeat(64));
    const out = [];
    for (const call of [() => bad.invoke("get_last_dir", {}), () => bad.shell.info()]) {
      try {
        out.push({ ok: await call() });
      } catch (e) {
        out.push({ err: e });
      }
    }
    const stream = await new Promise((resolve) => {
      const s = new EventSource("/events?token=" + "0".repeat(64));
      s.onopen = () => resolve("open");
      s.onerror = () => {
        s.close();
        resolve("refused");
      };
    });
    return { out, stream };
  });
  assert.deepEqual(wrong.ok, {
    out: [{ err: "missing or wrong access token" }, { err: "missing or wrong access token" }],
    stream: "refused",
  });
});

test("progress events of a backup reach every listener in order", { skip: !process.env.DBUS_SESSION_BUS_ADDRESS && "needs a desktop session with a keyring (scripts/with-desktop)" }, async (t) => {
  const { sim, app, page } = await launchApp(t, { simArgs: ["--items", "60"] });
  await injectBridge(page);
  const dest = path.join(tempDir(t), "Backups");

  const login = await inPage(page, (b) => b.invoke("login"));
  assert.equal(login.ok?.username, "fjordlight", JSON.stringify(login));

  const me = await sim.member("me");
  const set = me.sets.find((s) => s.tag === "dots");
  const req = {
    albums: [{ id: set.id, title: set.title, is_virtual: false, kind: "set" }],
    size: "Original",
    dest_dir: dest,
  };
  const run = await inPage(
    page,
    async (b, r) => {
      const first = [];
      const second = [];
      const offSecond = b.listen("download://progress", (p) => second.push(p));
      const done = new Promise((resolve) =>
        b.listen("download://progress", (p) => {
          first.push(p);
          if (p.done) resolve();
        }),
      );
      // A listener removed before the run hears nothing of it.
      offSecond();
      const answer = await b.invoke("download_albums", { req: r });
      await done;
      return { answer, first, second };
    },
    req,
  );
  assert.equal(run.err, undefined, JSON.stringify(run));
  const { answer, first, second } = run.ok;
  assert.equal(answer, null);
  assert.deepEqual(second, []);
  assert.ok(first.length >= 3, JSON.stringify(first));
  assert.equal(first[0].preparing, true);
  const last = first.at(-1);
  assert.equal(last.done, true);
  assert.equal(last.error, null);
  assert.equal(last.completed, set.photos + set.videos);
  for (let i = 1; i < first.length; i++) assert.ok(first[i].completed >= first[i - 1].completed);

  const folders = readdirSync(dest).filter((f) => !f.startsWith("Tessary-"));
  assert.equal(folders.length, 1, folders.join(", "));
  const files = readdirSync(path.join(dest, folders[0])).filter((f) => /\.(jpg|png|mp4)$/.test(f));
  assert.equal(files.length, set.photos + set.videos, files.join(", "));
  assert.ok(existsSync(path.join(dest, folders[0], ".tessary-manifest.json")));
});
