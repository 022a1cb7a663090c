// Helpers for the page inside the desktop window (see webdriver.mjs): finding elements by their
// accessible label, headings, the language menu and screenshots in every language and size.

import { texts, LANGUAGE_LABELS, WINDOW_SIZES } from "./page.mjs";

// Runs in the page: the first element matching `selector` whose accessible label (aria-label, else
// its trimmed text) is `name`, or null.
export function byName(selector, name) {
  const label = (e) => e.getAttribute("aria-label") ?? e.textContent.trim();
  return [...document.querySelectorAll(selector)].find((e) => label(e) === name) ?? null;
}

// Runs in the page: whether an h1 reads `text`.
export function heading(text) {
  return [...document.querySelectorAll("h1")].some((h) => h.textContent.trim() === text);
}

/** Switches the page's language through its menu, as a person would. */
export async function chooseLanguage(w, lang) {
  const current = await w.execute(() => document.documentElement.lang);
  if (current === lang) return;
  await w.click(await w.element(byName, "button[aria-haspopup=menu]", texts[current]["common.language"]));
  await w.click(await w.element(byName, "[role=menuitemradio]", LANGUAGE_LABELS[lang]));
  await w.waitFor((l) => document.documentElement.lang === l, lang);
}

/**
 * Screenshots of the window as it is, in every language at both window sizes
 * (`NAME-LANG-WIDTH`); it is left in English at the first size.
 */
export async function shootWindow(w, group, name, { languages = ["en", "de", "ja"] } = {}) {
  for (const lang of languages) {
    await chooseLanguage(w, lang);
    for (const size of WINDOW_SIZES) {
      await w.setSize(size.width, size.height);
      await w.waitFor((s) => window.innerWidth === s.width && window.innerHeight === s.height, size);
      await w.screenshot(group, `${name}-${lang}-${size.width}`);
    }
  }
  await w.setSize(WINDOW_SIZES[0].width, WINDOW_SIZES[0].height);
  await chooseLanguage(w, "en");
}
