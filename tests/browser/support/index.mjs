// Helpers for browser tests of the page: start tessary-sim and tessary-headless, open the page in
// Debian's Chromium, read what the simulator was asked, set the shell's answers, keep screenshots.
//
//   import { test } from "node:test";
//   import { launchApp, screenshot } from "../support/index.mjs";
//
//   test("consent first", async (t) => {
//     const { sim, app, page } = await launchApp(t, { languages: ["de-AT", "en"] });
//     await page.getByRole("button", { name: "…" }).click();
//     await screenshot(page, "consent", "de-first-start");
//   });

import { openPage } from "./browser.mjs";
import { startHeadless, startSim } from "./processes.mjs";

export * from "./browser.mjs";
export * from "./bridge.mjs";
export * from "./processes.mjs";
export * from "./webdriver.mjs";

/**
 * A simulator, tessary-headless against it and the page open in a browser, all ended with `t`.
 *   simArgs      extra options of tessary-sim (e.g. ["--items", "60"])
 *   headlessArgs extra options of tessary-headless, or (sim) => options when they name the sim
 *   service      false: tessary-headless without a service address (its own relay)
 *   headlessEnv  extra environment of tessary-headless (e.g. { XDG_DATA_HOME: dir })
 *   languages    the browser's preferred languages, e.g. ["de-AT", "en"] (default ["en-US"])
 *   storage      local storage set before the page runs, e.g. { "tessary-lang": "ja" }
 *   answers      shell answers queued before the page opens (see app.answers)
 *   before       async (sim, app) => {...}: runs before the page opens (sign in, seed settings)
 *   prepare      async (context, sim) => {...}: runs on the browser before the page first loads
 */
export async function launchApp(t, opts = {}) {
  const sim = await startSim(t, { args: opts.simArgs ?? [] });
  const app = await startHeadless(t, sim, {
    args: (typeof opts.headlessArgs === "function" ? opts.headlessArgs(sim) : opts.headlessArgs) ?? [],
    service: opts.service ?? true,
    env: opts.headlessEnv,
  });
  if (opts.answers) await app.answers(opts.answers);
  if (opts.before) await opts.before(sim, app);
  const prepare = opts.prepare && ((context) => opts.prepare(context, sim));
  const { context, page, problems } = await openPage(t, app, { ...opts, prepare });
  return { sim, app, context, page, problems };
}
