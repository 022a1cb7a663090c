// A member with 1,235 albums: the grid keeps only the tiles near the view in the
// document, and scrolling brings every album within reach, selection included; the review of all
// of them does the same with its rows.

import assert from "node:assert/strict";
import { test } from "node:test";

import { openPage, startHeadless, startSim, tempDir } from "../support/index.mjs";

const TERMS = "2026-06-29";

test("a grid of 1,235 albums keeps the tiles near the view and reaches every album by scrolling, and so does their review", async (t) => {
  const sim = await startSim(t, { args: ["--items", "2402", "--sets", "1221"] });
  const app = await startHeadless(t, sim, { args: ["--media-url", sim.base] });
  assert.deepEqual(await app.invoke("accept_tos", { version: TERMS }), { ok: null });
  assert.ok((await app.invoke("login")).ok);
  const dest = tempDir(t, "tessary-dest-");
  assert.deepEqual(await app.invoke("set_last_dir", { dir: dest }), { ok: null });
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

  // Select all, then the review: its rows, too, are those near the list's view, in list order,
  // each numbered within the whole list; scrolling the list reaches the last album.
  await page.getByRole("button", { name: "Select all" }).click();
  await page.locator(".run-btn").click();
  const review = page.getByRole("dialog", { name: "Review your backup" });
  await review.waitFor();
  assert.equal(await review.locator(".review-sub").textContent(), `${titles.length.toLocaleString("en-US")} photosets → ${dest}`);
  const rows = review.locator(".review-row");
  const shownRows = () =>
    rows.evaluateAll((els) => els.map((e) => [e.querySelector(".review-row-title").textContent, Number(e.getAttribute("aria-posinset")), Number(e.getAttribute("aria-setsize"))]));
  const first = await shownRows();
  assert.ok(first.length > 3 && first.length < 60, `rows in the document: ${first.length}`);
  assert.deepEqual(first, titles.slice(0, first.length).map((title, i) => [title, i + 1, titles.length]));
  const list = review.locator(".review-rows");
  await list.evaluate((l) => { l.scrollTop = l.scrollHeight; });
  await page.waitForFunction(() => document.querySelector(".review-row:last-child .review-row-title")?.textContent === "Not in any set");
  const end = await shownRows();
  assert.ok(end.length < 60, `rows in the document: ${end.length}`);
  assert.deepEqual(end.at(-1), ["Not in any set", titles.length, titles.length]);
  // The list scrolled to its very end shows its last row whole, at the bottom of the view.
  const [listBox, rowBox] = [await list.boundingBox(), await rows.last().boundingBox()];
  assert.ok(Math.abs(listBox.y + listBox.height - (rowBox.y + rowBox.height)) <= 2, `${JSON.stringify(listBox)} ${JSON.stringify(rowBox)}`);
  assert.deepEqual(problems, []);
});
