// The page inside the desktop window (WebKitGTK), driven by WebKit's own WebDriver.

import assert from "node:assert/strict";
import { test } from "node:test";

import { openWindow, windowUnavailable } from "../support/index.mjs";

test("the window shows the page and its bridge answers", { skip: windowUnavailable() ?? false }, async (t) => {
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
  await w.screenshot("window", "first-start");
});
