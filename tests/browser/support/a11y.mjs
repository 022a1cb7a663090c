// Accessibility checks of the page in the browser: axe-core's WCAG 2.0/2.1 A and AA rules over
// the page as it is, and where the keyboard focus is.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

/**
 * axe-core's serious and critical violations of the page now, each as a line naming the rule and
 * up to four elements with what is wrong with them. axe goes in once per loaded page, through the
 * driver (the page's own security policy does not apply to it).
 */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")} — ${(n.failureSummary ?? "").split("\n").slice(1).join(" ").trim()}`).join(" | ")}`);
  }, TAGS);
}

/** Waits for two painted frames: what a change drew is on screen. */
export const painted = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/**
 * Where the focus is: `body` when it fell to the document, `veiled` when it is behind an open
 * dialog's veil (inert), else a short description of the focused element.
 */
export function focusState(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body || a === document.documentElement) return { where: "body" };
    const dialog = document.querySelector("[aria-modal=true]");
    const veiled = !!a.closest("[inert]") || (!!dialog && !dialog.contains(a));
    return {
      where: veiled ? "veiled" : "ok",
      role: a.getAttribute("role") ?? (a.tagName === "INPUT" ? a.type : a.tagName.toLowerCase()),
      name: (a.getAttribute("aria-label") ?? a.labels?.[0]?.textContent ?? a.textContent).trim().slice(0, 80),
      cls: typeof a.className === "string" ? a.className : "",
    };
  });
}

/**
 * Presses Tab (Shift+Tab with `back`) until `want(focus)` holds, at most `max` times; after every
 * press the focus must be on something, and not behind a veil. Answers the presses it took.
 */
export async function tabUntil(page, want, { max = 40, back = false } = {}) {
  for (let i = 1; i <= max; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const f = await focusState(page);
    if (f.where !== "ok") throw new Error(`Tab ${i}: the focus is ${f.where}`);
    if (want(f)) return i;
  }
  throw new Error(`not reached in ${max} presses of Tab`);
}
