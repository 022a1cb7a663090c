// The album grid of a member with 5,000 albums, in Debian's Chromium (against tessary-headless)
// and in the desktop window (WebKitGTK, driven by WebKitWebDriver), side by side:
//
//   grid      from a click on Back (the 5,000-album list already in the page) to the grid built
//             and the next frame painted
//   covers    cover pictures asked of the simulator once the first screen has settled, against the
//             tiles on the first screen
//   resize    from the window's resize event to the grid re-laid and painted; the longest frame
//             gap while it happens (both engines) and the longest task (Long Tasks API, Chromium)
//   select    select all (the backup bar's "Select all" when the page has it); without it, one
//             tile's selection, which re-renders the grid the same way
//   review    with a folder chosen (an empty one): Select all, then Run backup, until the review
//             dialog is shown with its 5,000 rows and painted; each step timed, and both together
//
// Every figure is the median of --runs runs (default 5). Run from tests/browser, after a Debug
// build (TESSARY_AUTOMATION) of tessary, tessary-headless and tessary-sim:
//
//   ../../scripts/with-desktop node ../../bench/page/grid_bench.mjs [--runs N] [--only chromium|window]
//       [--parts grid,resize,select,review]

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import {
  openPage, openWindow, repoDir, startHeadless, startSim, windowUnavailable,
} from "../../tests/browser/support/index.mjs";

const { values: opts } = parseArgs({
  options: {
    runs: { type: "string", default: "5" },
    only: { type: "string" },
    parts: { type: "string", default: "grid,resize,select,review" },
  },
});
const RUNS = Number(opts.runs);
const PARTS = new Set(opts.parts.split(","));
// The folder the review is opened for: empty, so that nothing is already saved.
const FOLDER = mkdtempSync(path.join(tmpdir(), "tessary-grid-bench-"));
process.on("exit", () => rmSync(FOLDER, { recursive: true, force: true }));
const SIM_ARGS = ["--items", "6200", "--sets", "4986"]; // 4,999 photosets and "Not in any set"
const ALBUMS = 5000;
// The grid of 5,000 albums is far taller than this (about 1,000 rows at the window's width); no
// other view of the bench comes near it.
const MIN_HEIGHT = 100_000;
const TERMS = "2026-06-29";
const en = JSON.parse(readFileSync(path.join(repoDir, "ui/src/i18n/en.json"), "utf8"));

// ---- in the page (each function stands alone: it is sent to the page as text) ----

// Starts timing at the next `trigger` event ("click" or "resize") and stops once `what` holds and
// a frame has been painted after it. Frame gaps are read from requestAnimationFrame, long tasks
// from the Long Tasks API where the engine has it.
function arm(kind) {
  const m = (window.__bench = { t0: null, ready: null, painted: null, gaps: [], long: [] });
  const grid = () => document.querySelector(".grid");
  const tiles = () => document.querySelectorAll(".grid [role=checkbox]");
  const startHeight = grid()?.style.height ?? "";
  const firstChecked = tiles()[0]?.getAttribute("aria-checked");
  const done = () => {
    // The whole list laid out (a windowed grid keeps only the tiles near the view in the document).
    if (kind.what === "tiles") return tiles().length > 0 && parseFloat(grid().style.height) >= kind.minHeight;
    if (kind.what === "relaid") return !!grid() && grid().style.height !== startHeight;
    if (kind.what === "toggled") return tiles()[0]?.getAttribute("aria-checked") !== firstChecked;
    // The dialog shown with its rows (a long list keeps only those near its view in the document).
    if (kind.what === "review") return document.querySelector(".review-card .review-row") !== null;
    const all = tiles();
    return all.length > 0 && [...all].every((e) => e.getAttribute("aria-checked") === "true");
  };
  addEventListener(kind.trigger, () => { if (m.t0 === null) m.t0 = performance.now(); }, { capture: true, once: true });
  const mo = new MutationObserver(() => {
    if (m.ready !== null || m.t0 === null || !done()) return;
    m.ready = performance.now();
    mo.disconnect();
    requestAnimationFrame(() => setTimeout(() => { m.painted = performance.now(); }, 0));
  });
  mo.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["style", "aria-checked", "class"] });
  let last = performance.now();
  const tick = (now) => {
    m.gaps.push([last, now]);
    last = now;
    if (m.painted === null || performance.now() < m.painted + 200) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  if (PerformanceObserver.supportedEntryTypes?.includes("longtask")) {
    m.po = new PerformanceObserver((l) => m.long.push(...l.getEntries().map((e) => [e.startTime, e.duration])));
    m.po.observe({ type: "longtask" });
  }
  return PerformanceObserver.supportedEntryTypes?.includes("longtask") ?? false;
}

async function collect() {
  const m = window.__bench;
  const end = performance.now() + 30_000;
  while (m.painted === null || performance.now() < m.painted + 250) {
    if (performance.now() > end) throw new Error(`not reached (started ${m.t0 !== null}, ready ${m.ready !== null})`);
    await new Promise((r) => setTimeout(r, 20));
  }
  m.po?.disconnect();
  const gaps = m.gaps.filter(([a, b]) => b >= m.t0 && a <= m.painted).map(([a, b]) => b - a);
  const longs = m.long.filter(([s, d]) => s + d >= m.t0 && s <= m.painted).map(([, d]) => d);
  return {
    ready: m.ready - m.t0,
    painted: m.painted - m.t0,
    maxGap: gaps.length ? Math.max(...gaps) : null,
    longest: m.po ? (longs.length ? Math.max(...longs) : 0) : null,
  };
}

// The tiles on the first screen of the scrolling content, and how many tiles there are.
function firstScreen() {
  const content = document.querySelector(".content").getBoundingClientRect();
  const tiles = [...document.querySelectorAll(".grid [role=checkbox]")];
  const visible = tiles.filter((t) => {
    const r = t.getBoundingClientRect();
    return r.bottom > content.top && r.top < content.bottom;
  });
  return { tiles: tiles.length, visible: visible.length, viewport: [innerWidth, innerHeight] };
}

// Elements the bench clicks.
function backButton(label) {
  return document.querySelector(`button[aria-label="${label}"]`);
}
function peopleButton(label) {
  return [...document.querySelectorAll(".segmented button")].find((b) => b.textContent.trim() === label) ?? null;
}
function searchInput() {
  return document.querySelector("input.search-input");
}
function selectAllButton(label) {
  return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label) ?? null;
}
function firstTile() {
  return document.querySelector(".grid [role=checkbox]");
}
function runButton() {
  return document.querySelector(".run-btn:not([disabled])");
}
function reviewCloseButton() {
  return document.querySelector(".review-card .review-head button");
}

// ---- the two engines behind one face ----

async function chromiumEngine(t) {
  const sim = await startSim(t, { args: SIM_ARGS });
  const app = await startHeadless(t, sim, { args: ["--media-url", sim.base] });
  assert((await app.invoke("accept_tos", { version: TERMS })).ok === null, "accept_tos");
  assert((await app.invoke("login")).ok, "login");
  assert((await app.invoke("set_last_dir", { dir: FOLDER })).ok === null, "set_last_dir");
  const { page } = await openPage(t, app, {});
  const element = async (fn, arg) => (await page.waitForFunction(fn, arg, { timeout: 60_000 })).asElement();
  return {
    name: "Chromium",
    sim,
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn, arg) => page.waitForFunction(fn, arg, { timeout: 120_000 }),
    click: async (fn, arg) => (await element(fn, arg)).click(),
    type: async (fn, arg, text) => {
      await (await element(fn, arg)).fill(text);
      await page.keyboard.press("Enter");
    },
    resize: (width, height) => page.setViewportSize({ width, height }),
  };
}

async function windowEngine(t) {
  const sim = await startSim(t, { args: SIM_ARGS });
  const w = await openWindow(t, { sim });
  await w.evaluate(async ([terms, folder]) => {
    await window.__TESSARY__.invoke("accept_tos", { version: terms });
    await window.__TESSARY__.invoke("login");
    await window.__TESSARY__.invoke("set_last_dir", { dir: folder });
  }, [TERMS, FOLDER]);
  await w.execute(() => location.reload());
  // The window's outer size includes nothing but the view: the system title bar is the window
  // manager's, and there is none under the virtual display.
  return {
    name: "window",
    sim,
    evaluate: (fn, arg) => w.evaluate(fn, arg),
    waitFor: async (fn, arg) => {
      const end = Date.now() + 120_000;
      while (!(await w.execute(fn, arg))) {
        if (Date.now() > end) throw new Error("not reached in time");
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    click: async (fn, arg) => w.click(await w.element(fn, arg)),
    type: async (fn, arg, text) => w.type(await w.element(fn, arg), `${text}\uE007`),
    resize: (width, height) => w.setSize(width, height),
  };
}

function assert(ok, what) {
  if (!ok) throw new Error(`bench set-up failed: ${what}`);
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function measure(e, kind, action) {
  const longTasks = await e.evaluate(arm, kind);
  await action();
  return { ...(await e.evaluate(collect)), longTasks };
}

async function benchEngine(e) {
  const out = {};
  await e.waitFor((h) => parseFloat(document.querySelector(".grid")?.style.height ?? "0") >= h, MIN_HEIGHT);
  // Covers: what the first screen asked for once it settled.
  await new Promise((r) => setTimeout(r, 3000));
  const covers = new Set((await e.sim.log({ role: "media" })).filter((l) => l.path.endsWith("_z.jpg")).map((l) => l.path));
  out.covers = { requested: covers.size, ...(await e.evaluate(firstScreen)) };

  if (PARTS.has("grid")) {
    // The grid from the list in the page: a member's albums, then Back.
    const grid = [];
    await e.click(peopleButton, en["search.people"]);
    for (let r = 0; r < RUNS; r++) {
      await e.type(searchInput, null, "jberg_photos");
      await e.waitFor(() => document.querySelector(".band-handle") !== null && document.querySelectorAll(".grid [role=checkbox]").length < 10);
      await e.waitFor((n) => document.querySelectorAll(".grid [role=checkbox]").length > 0, null);
      grid.push(await measure(e, { what: "tiles", minHeight: MIN_HEIGHT, trigger: "click" }, () => e.click(backButton, en["topbar.back"])));
    }
    out.grid = grid;
  }

  if (PARTS.has("resize")) {
    const resizes = async () => {
      const runs = [];
      for (let r = 0; r < RUNS; r++) {
        const width = r % 2 === 0 ? 880 : 1100;
        runs.push(await measure(e, { what: "relaid", trigger: "resize" }, () => e.resize(width, 760)));
      }
      if (RUNS % 2) await e.resize(1100, 760);
      return runs;
    };
    out.resize = await resizes();
    // The same resizes over a member's six albums: what the engine spends on a resize of its own.
    if (!PARTS.has("grid")) await e.click(peopleButton, en["search.people"]);
    await e.type(searchInput, null, "jberg_photos");
    await e.waitFor(() => document.querySelector(".band-handle") !== null && document.querySelectorAll(".grid [role=checkbox]").length < 10);
    await new Promise((r) => setTimeout(r, 2000));
    out.resizeSmall = await resizes();
    await e.click(backButton, en["topbar.back"]);
    await e.waitFor((h) => parseFloat(document.querySelector(".grid")?.style.height ?? "0") >= h, MIN_HEIGHT);
  }

  const hasSelectAll = await e.evaluate(selectAllButton, en["download.selectAll"]);
  out.selectKind = hasSelectAll ? "select all" : "one tile (no Select all button on this page)";
  if (PARTS.has("select")) {
    const select = [];
    for (let r = 0; r < RUNS; r++) {
      if (hasSelectAll) {
        select.push(await measure(e, { what: "all", trigger: "click" }, () => e.click(selectAllButton, en["download.selectAll"])));
        await e.click(selectAllButton, en["download.clear"]); // the next run starts from nothing selected
      } else {
        select.push(await measure(e, { what: "toggled", trigger: "click" }, () => e.click(firstTile)));
      }
    }
    out.select = select;
  }

  if (PARTS.has("review") && hasSelectAll) {
    // Select all, then Run backup: the review of 5,000 albums for the chosen folder.
    const selectAll = [];
    const review = [];
    for (let r = 0; r < RUNS; r++) {
      selectAll.push(await measure(e, { what: "all", trigger: "click" }, () => e.click(selectAllButton, en["download.selectAll"])));
      review.push(await measure(e, { what: "review", trigger: "click" }, () => e.click(runButton)));
      await e.click(reviewCloseButton);
      await e.waitFor(() => document.querySelector(".review-card") === null);
      await e.click(selectAllButton, en["download.clear"]);
    }
    out.selectAll = selectAll;
    out.review = review;
    out.selectAndReview = selectAll.map((s, i) => ({ painted: s.painted + review[i].painted }));
  }
  return out;
}

function row(label, runs, key) {
  const values = (runs ?? []).map((r) => r[key]).filter((v) => v !== null && v !== undefined);
  return values.length ? `${median(values).toFixed(0).padStart(6)} ms` : "     n/a";
}

const results = {};
for (const [name, make] of [["chromium", chromiumEngine], ["window", windowEngine]]) {
  if (opts.only && opts.only !== name) continue;
  if (name === "window" && windowUnavailable()) {
    console.log(`window: skipped (${windowUnavailable()})`);
    continue;
  }
  const hooks = [];
  const t = { after: (fn) => hooks.push(fn) };
  try {
    const e = await make(t);
    results[e.name] = await benchEngine(e);
  } finally {
    for (const h of hooks.reverse()) await h();
  }
}

const engines = Object.keys(results);
console.log(`\n${ALBUMS} albums, median of ${RUNS} runs${" ".repeat(14)}${engines.map((n) => n.padStart(12)).join("")}`);
const line = (label, f) => console.log(`${label.padEnd(48)}${engines.map((n) => f(results[n]).padStart(12)).join("")}`);
line("covers asked / tiles on screen / in document", (r) => `${r.covers.requested} / ${r.covers.visible} / ${r.covers.tiles}`.padStart(12) + " ");
if (PARTS.has("grid")) {
  line("grid: Back to painted", (r) => row("", r.grid, "painted"));
  line("  of which building the grid (script)", (r) => row("", r.grid, "ready"));
  line("  longest frame gap", (r) => row("", r.grid, "maxGap"));
}
if (PARTS.has("resize")) {
  line("resize: event to re-laid and painted", (r) => row("", r.resize, "painted"));
  line("  of which re-laying the grid (script)", (r) => row("", r.resize, "ready"));
  line("  longest frame gap", (r) => row("", r.resize, "maxGap"));
  line("  longest task (Long Tasks API)", (r) => row("", r.resize, "longest"));
  line("resize of a member's 6 albums: to painted", (r) => row("", r.resizeSmall, "painted"));
  line("  longest frame gap", (r) => row("", r.resizeSmall, "maxGap"));
  line("  longest task (Long Tasks API)", (r) => row("", r.resizeSmall, "longest"));
}
if (PARTS.has("select")) {
  line("selection: click to painted", (r) => row("", r.select, "painted"));
  line("  longest frame gap", (r) => row("", r.select, "maxGap"));
}
if (PARTS.has("review")) {
  line("select all, then review: both to painted", (r) => row("", r.selectAndReview, "painted"));
  line("  Select all: click to painted", (r) => row("", r.selectAll, "painted"));
  line("    of which selecting (script)", (r) => row("", r.selectAll, "ready"));
  line("    longest frame gap", (r) => row("", r.selectAll, "maxGap"));
  line("  Run backup: click to review painted", (r) => row("", r.review, "painted"));
  line("    of which building the review (script)", (r) => row("", r.review, "ready"));
  line("    longest frame gap", (r) => row("", r.review, "maxGap"));
  line("    longest task (Long Tasks API)", (r) => row("", r.review, "longest"));
}
for (const n of engines) console.log(`selection measured in ${n}: ${results[n].selectKind}`);
process.exit(0);
