// Small rules of the browse screens that do not belong to one component.
import { REAUTH_REQUIRED, toCommandError } from "../errors";
import type { Lang, TextKey } from "../i18n";

/** Search results carry Flickr's square thumbnail; the grid shows the 320-pixel "n" size instead. */
export function thumbToN(url: string | null | undefined): string | null {
  if (!url) return null;
  return url.replace(/_[sqtmnwzcb](\.(?:jpg|jpeg|png|gif))$/i, "_n$1");
}

export const RECENT_SEARCHES_MAX = 6;

/** The page's own update of the recent searches when the core could not store the query. */
export function pushRecentSearch(list: readonly string[], query: string): string[] {
  return [query, ...list.filter((q) => q !== query)].slice(0, RECENT_SEARCHES_MAX);
}

/** How long the sign-out overlay stays: 500 to 2,800 ms, whole milliseconds. */
export function signOutDelay(r: number = Math.random()): number {
  return Math.round(500 + r * 2300);
}

/** Year-month-day of the local date, zero-padded. */
export function localDate(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/**
 * Address of a placeholder picture: the configured base followed by "/seed/{seed}/{w}/{h}" in
 * whole pixels (at least 1 each way), or null when no base is configured (the gradient shows).
 */
export function placeholderUrl(base: string | undefined, seed: string, width: number, height: number): string | null {
  if (!base) return null;
  const px = (v: number) => Math.max(1, Math.round(v));
  return `${base.replace(/\/+$/, "")}/seed/${encodeURIComponent(seed)}/${px(width)}/${px(height)}`;
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The one error with a fixed meaning: the service wants a new sign-in (by its code alone). */
export function isReauth(e: unknown): boolean {
  return toCommandError(e).code === REAUTH_REQUIRED;
}

/**
 * A title as drawn: control characters (which fonts draw as boxes) are left out, and line breaks
 * and tabs become one space. For display only; files and reports name things by their own rules.
 */
export function displayText(s: string): string {
  // eslint-disable-next-line no-control-regex
  return s.replace(/[\t\n\r\v\f\u2028\u2029]+/g, " ").replace(/[\u0000-\u001f\u007f-\u009f]/g, "");
}

const VIRTUAL_TITLES: Record<string, TextKey> = {
  notinset: "gallery.virtualNotInSet",
  photostream: "gallery.virtualPhotostream",
  favorites: "gallery.virtualFavorites",
};

/**
 * An album's title as drawn: the lists the core makes up ("Not in any set") in the page's
 * language; a real album's own title as it is. Requests and files keep the core's title.
 */
export function albumTitle(album: { title: string; is_virtual: boolean; kind: string }, t: (key: TextKey) => string): string {
  const key = album.is_virtual ? VIRTUAL_TITLES[album.kind] : undefined;
  return key ? t(key) : displayText(album.title);
}

/** Flickr's licence ids the page has names for in every language. */
const NAMED_LICENCES = 11;

/**
 * A licence's name in the page's language: Flickr's own (English) name in English, the page's
 * translation by id elsewhere; an id the page has no name for keeps Flickr's name.
 */
export function licenceName(id: number, flickrName: string, lang: Lang, t: (key: TextKey) => string): string {
  const known = Number.isInteger(id) && id >= 0 && id < NAMED_LICENCES;
  if (!known) return flickrName;
  if (lang === "en" && flickrName) return flickrName;
  return t(`licence.${id}` as TextKey);
}
