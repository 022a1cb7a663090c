// A backup of one album of 100,000 items from the page in Debian's Chromium, against
// tessary-headless and tessary-sim: whether the page's memory stays flat and its progress bar
// keeps up while "download://progress" arrives once per item.
//
//   heap      the page's JS heap (CDP Performance.getMetrics, JSHeapUsedSize) sampled every
//             --sample-ms; after a forced garbage collection before the run and after it
//   nodes     DOM nodes before and after
//   frames    requestAnimationFrame gaps over 50 ms while the run goes on (dropped frames), the
//             longest gap and the median frame interval
//   lag       items the bar's count is behind the newest event, read from the page every
//             --sample-ms against an event stream of the bench's own
//
// The album is the simulator's "big" set; --items 196129 makes it exactly 100,000 items (ask the
// catalogue for other sizes). Run from tests/browser after a build of tessary-headless and
// tessary-sim:
//
//   ../../scripts/with-desktop node ../../bench/page/backup_100k_bench.mjs [--items N] [--sample-ms MS]
//       [--size NAME]   (a size of the bar's menu; default Small)

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { openPage, startHeadless, startSim } from "../../tests/browser/support/index.mjs";

const { values: opts } = parseArgs({
  options: {
    items: { type: "string", default: "196129" },
    "sample-ms": { type: "string", default: "2000" },
    size: { type: "string", default: "Small" },
  },
});
const SAMPLE_MS = Number(opts["sample-ms"]);
const TERMS = "2026-06-29";
const dest = mkdtempSync(path.join(tmpdir(), "tessary-backup-bench-"));
process.on("exit", () => rmSync(dest, { recursive: true, force: true }));

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;

/** The newest progress event of the run, read from the application's event stream. */
function followEvents(app) {
  const state = { count: 0, latest: null, done: false };
  const ctl = new AbortController();
  (async () => {
    const res = await fetch(`${app.base}/events?token=${encodeURIComponent(app.token)}`, { signal: ctl.signal });
    const decoder = new TextDecoder();
    let buffer = "";
    for await (const chunk of res.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (!frame.includes("event: download://progress")) continue;
        const data = frame.split("\n").find((l) => l.startsWith("data:"));
        if (!data) continue;
        const p = JSON.parse(data.slice(5));
        state.count++;
        state.latest = p;
        if (p.done) state.done = true;
      }
    }
  })().catch(() => {});
  return { state, stop: () => ctl.abort() };
}

// ---- in the page ----

function startFrames() {
  const f = (window.__frames = { gaps: [], last: performance.now(), on: true });
  const tick = (now) => {
    f.gaps.push(now - f.last);
    f.last = now;
    if (f.on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}
function stopFrames() {
  window.__frames.on = false;
  return window.__frames.gaps;
}
function shownCompleted() {
  const text = document.querySelector(".progress-count")?.textContent ?? "";
  const n = Number.parseInt(text.split("/")[0].replace(/[^\d]/g, ""), 10);
  return Number.isFinite(n) ? n : null;
}
// The album's tile; a long grid keeps only the tiles near its view, so it is scrolled down a
// screen at a time until the tile is there.
function bigTile(title) {
  const tile = [...document.querySelectorAll(".grid [role=checkbox]")].find((e) => (e.getAttribute("aria-label") ?? "").startsWith(title));
  if (tile) {
    tile.scrollIntoView({ block: "center" });
    return tile;
  }
  const content = document.querySelector(".content");
  if (content && document.querySelector(".grid [role=checkbox]")) content.scrollTop += content.clientHeight;
  return null;
}

// ---- the run ----

const hooks = [];
const t = { after: (fn) => hooks.push(fn) };
try {
  const sim = await startSim(t, { args: ["--items", opts.items, "--video-kb", "8"] });
  const app = await startHeadless(t, sim, { args: ["--media-url", sim.base] });
  await app.invoke("accept_tos", { version: TERMS });
  if (!(await app.invoke("login")).ok) throw new Error("login failed");
  await app.invoke("set_last_dir", { dir: dest });
  const big = (await sim.member("me")).sets.find((s) => s.tag === "big");
  const items = big.photos + big.videos;
  console.log(`album "${big.title}": ${items} items (${big.videos} videos), size ${opts.size}, into ${dest}`);

  const { page, context } = await openPage(t, app, {});
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const collected = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return metrics();
  };

  const tile = await page.waitForFunction(bigTile, big.title, { timeout: 180_000, polling: 200 });
  await tile.asElement().click();
  await page.locator(".size-btn").click();
  await page.getByRole("menuitemradio", { name: opts.size, exact: true }).click();
  await page.locator(".run-btn").click();
  await page.locator(".review-card").waitFor();
  const before = await collected();

  const events = followEvents(app);
  await page.evaluate(startFrames);
  const started = Date.now();
  await page.getByRole("button", { name: "Start backup" }).click();
  const samples = [];
  while (!events.state.done) {
    await new Promise((r) => setTimeout(r, SAMPLE_MS));
    const m = await metrics();
    const shown = await page.evaluate(shownCompleted);
    const newest = events.state.latest?.completed ?? 0;
    samples.push({ s: (Date.now() - started) / 1000, heap: m.JSHeapUsedSize, nodes: m.Nodes, newest, shown, lag: shown === null ? null : newest - shown });
    if (Date.now() - started > 3_600_000) throw new Error("the run took over an hour");
  }
  const seconds = (Date.now() - started) / 1000;
  await page.locator(".bar-finished").waitFor({ timeout: 60_000 });
  const gaps = await page.evaluate(stopFrames);
  events.stop();
  const after = await collected();
  const finished = await page.locator(".bar-finished .bar-title").textContent();

  console.log(`run: ${seconds.toFixed(1)} s, ${events.state.count} progress events (${(events.state.count / seconds).toFixed(0)}/s), finished bar: "${finished}"`);
  console.log("\n    time   completed   bar shows   lag   JS heap    DOM nodes");
  const step = Math.max(1, Math.floor(samples.length / 12));
  for (const [i, s] of samples.entries()) {
    if (i % step !== 0 && i !== samples.length - 1) continue;
    console.log(`${s.s.toFixed(0).padStart(7)} s ${String(s.newest).padStart(10)} ${String(s.shown ?? "-").padStart(11)} ${String(s.lag ?? "-").padStart(5)} ${mb(s.heap).padStart(9)} ${String(s.nodes).padStart(12)}`);
  }
  const heaps = samples.map((s) => s.heap);
  const half = Math.floor(heaps.length / 2);
  const lags = samples.map((s) => s.lag).filter((l) => l !== null);
  console.log(`\nJS heap after GC: before the run ${mb(before.JSHeapUsedSize)}, after it ${mb(after.JSHeapUsedSize)}`);
  console.log(`JS heap during the run: median of the first half ${mb(median(heaps.slice(0, half)))}, of the second half ${mb(median(heaps.slice(half)))}, peak ${mb(Math.max(...heaps))}`);
  console.log(`DOM nodes: before ${before.Nodes}, after ${after.Nodes}`);
  console.log(`frames: ${gaps.length}, median interval ${median(gaps).toFixed(1)} ms, over 50 ms: ${gaps.filter((g) => g > 50).length}, longest ${Math.max(...gaps).toFixed(0)} ms`);
  console.log(`bar behind the newest event: median ${median(lags)} items, most ${Math.max(...lags)} items (sampled every ${SAMPLE_MS} ms)`);
} finally {
  for (const h of hooks.reverse()) await h();
}
process.exit(0);
