// A member with 1,235 albums: the grid keeps only the tiles near the view in the
// document, and scrolling brings every album within reach, selection included.

import assert from "node:assert/strict";
import { test } from "node:test";

import { openPage, startHeadless, startSim } from "../support/index.mjs";

const TERMS = "2026-06-29";

test("a grid of 1,235 albums keeps the tiles near the view and reaches every album by scrolling", async (t) => {
  const sim = await startSim(t, { args: ["--items", "2402", "--sets", "1221"] });
  const app = await startHeadless(t, sim, { args: ["--media-url", sim.base] });
  assert.deepEqual(await app.invoke("accept_tos", { version: TERMS }), { ok: null });
  assert.ok((await app.invoke("login")).ok);
  const { page, problems } = await openPage(t, app);
  const me = await sim.member("me");
  const titles = [...me.sets.map((s) => s.title), "Not in any set"];
  assert.ok(titles.length > 1200, `albums: ${titles.length}`);
  const tiles = page.locator(".grid [role=checkbox]");
  await tiles.first().waitFor();
  assert.equal(await page.locator(".band-sub").textContent(), `${titles.length.toLocaleString("en-US")} photosets`);

  const inDocument = async () => tiles.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
  const top = await inDocument();
  assert.ok(top.length > 10 && top.length < 150, `tiles in the document: ${top.length}`);
  assert.deepEqual(top, titles.slice(0, top.length).map((s) => s || "Untitled"));

  // The last album, at the bottom of the scroller, is there to select.
  await page.locator(".content").evaluate((c) => { c.scrollTop = c.scrollHeight; });
  await page.waitForFunction(() => {
    const labels = [...document.querySelectorAll(".grid [role=checkbox]")].map((e) => e.getAttribute("aria-label"));
    return labels.includes("Not in any set");
  });
  const bottom = await inDocument();
  assert.ok(bottom.length < 150, `tiles in the document: ${bottom.length}`);
  assert.ok(!bottom.includes(top[0]), "the first album left the document");
  const last = page.getByRole("checkbox", { name: "Not in any set" });
  await last.click();
  assert.equal(await last.getAttribute("aria-checked"), "true");

  // Back at the top, the first album is there again; the selection at the bottom stays.
  await page.locator(".content").evaluate((c) => { c.scrollTop = 0; });
  await page.getByRole("checkbox", { name: top[0] }).waitFor();
  await page.locator(".content").evaluate((c) => { c.scrollTop = c.scrollHeight; });
  assert.equal(await page.getByRole("checkbox", { name: "Not in any set" }).getAttribute("aria-checked"), "true");
  assert.deepEqual(problems, []);
});
