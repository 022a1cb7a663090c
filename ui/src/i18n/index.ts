// Interface texts: one dictionary per language (plain data, identical keys), the current
// language with its listeners, and the number and plural rules the templates use.
import en from "./en.json";
import de from "./de.json";
import ja from "./ja.json";

export type TextKey = keyof typeof en;
export type Lang = "en" | "ja" | "de";
export type Dictionary = Record<TextKey, string>;

/** Supported languages in menu order, each with its own-language label. */
export const LANGUAGES: ReadonlyArray<{ code: Lang; label: string }> = [
  { code: "en", label: "English" },
  { code: "ja", label: "日本語" },
  { code: "de", label: "Deutsch" },
];

export const DICTIONARIES: Record<Lang, Dictionary> = { en, ja: ja as Dictionary, de: de as Dictionary };

const LOCALES: Record<Lang, string> = { en: "en-US", ja: "ja-JP", de: "de-DE" };

export const STORAGE_KEY = "tessary-lang";

export function isLang(code: unknown): code is Lang {
  return code === "en" || code === "ja" || code === "de";
}

/**
 * The language at page load: a supported stored choice wins; otherwise the first preferred
 * browser language whose primary subtag is supported ("de-AT" counts as "de"); otherwise English.
 */
export function detectLanguage(stored: string | null | undefined, preferred: readonly string[]): Lang {
  if (isLang(stored)) return stored;
  for (const tag of preferred) {
    const primary = tag.toLowerCase().split("-")[0];
    if (isLang(primary)) return primary;
  }
  return "en";
}

/** The locale a language's dates and numbers are written in. */
export function localeOf(lang: Lang): string {
  return LOCALES[lang] ?? "en-US";
}

export function formatNumber(n: number, lang: Lang): string {
  return n.toLocaleString(LOCALES[lang] ?? "en-US");
}

export type TextVars = Record<string, string | number>;

/**
 * Fills a template in one pass: numbers get the language's digit grouping, strings go in as
 * they are (an inserted error text is never read as a template), and {s} is the plural letter
 * for the counted number {n}.
 */
export function fill(template: string, lang: Lang, vars: TextVars = {}): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => {
    if (name === "s" && !("s" in vars)) return vars.n === 1 ? "" : "s";
    const v = vars[name];
    if (v === undefined) return whole;
    return typeof v === "number" ? formatNumber(v, lang) : v;
  });
}

export function text(lang: Lang, key: TextKey, vars?: TextVars): string {
  const dict = DICTIONARIES[lang] ?? DICTIONARIES.en;
  return fill(dict[key] ?? DICTIONARIES.en[key], lang, vars);
}

/** Flickr size names offered for a backup, in menu order. */
export const SIZES = ["Original", "Large 2048", "Large 1600", "Large", "Medium 800", "Medium 640", "Medium", "Small"] as const;

const SIZE_WORDS: Record<Lang, Record<string, string>> = {
  en: {},
  ja: { Original: "オリジナル", Large: "大", Medium: "中", Small: "小" },
  de: { Original: "Original", Large: "Groß", Medium: "Mittel", Small: "Klein" },
};

/** A size name with its first word translated and the rest kept ("Medium 640" → "中 640"). */
export function sizeLabel(size: string, lang: Lang): string {
  const space = size.indexOf(" ");
  const first = space < 0 ? size : size.slice(0, space);
  const rest = space < 0 ? "" : size.slice(space);
  return (SIZE_WORDS[lang]?.[first] ?? first) + rest;
}

// ---- the current language, shared by every screen ----

type Listener = (lang: Lang) => void;
let current: Lang = "en";
const listeners = new Set<Listener>();

export function currentLang(): Lang {
  return current;
}

/** Reads the stored choice and the browser's languages; storage that cannot be read counts as empty. */
export function initLanguage(): Lang {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(STORAGE_KEY);
  } catch {
    stored = null;
  }
  const nav = window.navigator;
  const preferred = nav.languages && nav.languages.length ? nav.languages : nav.language ? [nav.language] : [];
  current = detectLanguage(stored, preferred);
  document.documentElement.lang = current;
  return current;
}

export function setLanguage(code: Lang): void {
  if (code === current || !isLang(code)) return;
  current = code;
  try {
    window.localStorage.setItem(STORAGE_KEY, code);
  } catch {
    // A page without storage still switches; the choice is simply not remembered.
  }
  document.documentElement.lang = code;
  for (const l of [...listeners]) l(code);
}

export function onLanguageChange(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
