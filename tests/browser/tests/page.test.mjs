// The page as tessary-headless serves it to a browser: the entry document, its one hashed script
// and one hashed style sheet, the mark, and nothing without the token.

import assert from "node:assert/strict";
import { test } from "node:test";

import { launchApp, screenshot } from "../support/index.mjs";

test("the page loads with its hashed script, style sheet and mark", async (t) => {
  const responses = [];
  const { app, page, problems } = await launchApp(t);
  // Load again with every response watched from the start.
  page.on("response", (r) => responses.push({ url: new URL(r.url()).pathname, status: r.status(), type: r.headers()["content-type"] }));
  await page.goto(app.url, { waitUntil: "networkidle" });

  const html = await (await fetch(app.url)).text();
  const scripts = [...html.matchAll(/<script[^>]*src="(\/assets\/[^"]+\.js)"/g)].map((m) => m[1]);
  const styles = [...html.matchAll(/<link[^>]*rel="stylesheet"[^>]*href="(\/assets\/[^"]+\.css)"/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1, html);
  assert.equal(styles.length, 1, html);
  for (const asset of [...scripts, ...styles]) assert.match(asset, /^\/assets\/[\w]+-[\w-]{8,}\.(js|css)$/);

  const seen = (p) => responses.find((r) => r.url === p);
  assert.equal(seen(scripts[0])?.status, 200);
  assert.match(seen(scripts[0])?.type ?? "", /^text\/javascript/);
  assert.equal(seen(styles[0])?.status, 200);
  assert.match(seen(styles[0])?.type ?? "", /^text\/css/);
  for (const r of responses) assert.ok(r.status < 400, `${r.url} answered ${r.status}`);

  const mark = await page.evaluate(async () => {
    const r = await fetch("/mark.svg");
    return { status: r.status, type: r.headers.get("content-type"), body: await r.text() };
  });
  assert.equal(mark.status, 200);
  assert.equal(mark.type, "image/svg+xml");
  assert.match(mark.body, /<svg/);
  assert.deepEqual(problems, []);
  await screenshot(page, "page", "first-load");
});

test("the browser's preferred languages and local storage are the ones the test chose", async (t) => {
  const { page } = await launchApp(t, {
    languages: ["de-AT", "en"],
    storage: { "tessary-lang": "fr" },
  });
  const seen = await page.evaluate(() => ({
    languages: [...navigator.languages],
    language: navigator.language,
    stored: localStorage.getItem("tessary-lang"),
    size: [window.innerWidth, window.innerHeight],
  }));
  assert.deepEqual(seen, {
    languages: ["de-AT", "en"],
    language: "de-AT",
    stored: "fr",
    size: [1100, 760],
  });
});
