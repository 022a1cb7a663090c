// Small rules of the browse screens that do not belong to one component.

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

/** The one error with a fixed meaning: the service wants a new sign-in. */
export function isReauth(e: unknown): boolean {
  return errorText(e).includes("reauth_required");
}
