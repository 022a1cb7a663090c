// Rules of the backup bar that do not need a screen: the request sent to the core, the bar's
// derived states, the percentage, the texts of a finished run. Pure functions; the bar component
// calls them on the page's script thread.
import type { TextKey, TextVars } from "../i18n";
import type { Album, DownloadRequest, FailReason, Progress, SearchPhoto } from "../types";

export type Translate = (key: TextKey, vars?: TextVars) => string;

/** What the main screen hands the bar about the current view. */
export interface BarInput {
  /** True in a "search" view. */
  search: boolean;
  albums: readonly Album[];
  results: readonly SearchPhoto[];
  selection: ReadonlySet<string>;
  ownerName: string | null;
  ownerNsid: string | null;
}

/** The albums of the list whose id is selected, in list order. */
export function chosenAlbums(input: BarInput): Album[] {
  return input.albums.filter((a) => input.selection.has(a.id));
}

/** Selected photos in a search view, otherwise the photos of the chosen albums. */
export function itemCount(input: BarInput): number {
  if (input.search) return input.selection.size;
  return chosenAlbums(input).reduce((sum, a) => sum + a.photos, 0);
}

/** The selection compared as a value: sorted ids joined with ",". */
export function selectionKey(selection: ReadonlySet<string>): string {
  return [...selection].sort().join(",");
}

/** Local time as "YYYY-MM-DD HH:MM:SS", every field zero-padded. */
export function startedAt(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  const year = String(d.getFullYear()).padStart(4, "0");
  return `${year}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

/**
 * The request for the current selection; members without a value are left out. Albums carry
 * their counts and stamp as the album list gave them, so that the run can tell an album it saved
 * before is unchanged; `checkAll` asks it to list every album in full all the same.
 */
export function buildRequest(input: BarInput, size: string, destDir: string, lang: string, now: Date, checkAll = false): DownloadRequest {
  const owner = input.ownerName ? { owner_name: input.ownerName } : {};
  const tail = { open_when_done: false, started_at: startedAt(now), lang, ...(checkAll ? { check_all: true } : {}) };
  if (input.search) {
    const photos = input.results.filter((p) => input.selection.has(p.id)).map((p) => ({ id: p.id, title: p.title }));
    return { albums: [], photos, size, dest_dir: destDir, ...owner, ...tail };
  }
  const albums = chosenAlbums(input).map((a) => ({
    id: a.id, title: a.title, is_virtual: a.is_virtual, kind: a.kind, photos: a.photos, videos: a.videos,
    ...(a.date_update !== undefined ? { date_update: a.date_update } : {}),
  }));
  const nsid = input.ownerNsid ? { owner_nsid: input.ownerNsid } : {};
  return { albums, size, dest_dir: destDir, ...owner, ...nsid, ...tail };
}

/** The same request with a fresh start stamp (resume and try again). */
export function restamp(req: DownloadRequest, now: Date): DownloadRequest {
  return { ...req, started_at: startedAt(now) };
}

export type BarForm = "idle" | "running" | "paused" | "finished";

export interface Derived {
  running: boolean;
  finished: boolean;
  busy: boolean;
  /** Not paused, still listing and checking, nothing completed yet. */
  preparing: boolean;
  form: BarForm;
}

export function derive(progress: Progress | null, paused: boolean): Derived {
  const running = !!progress && !progress.done && !paused;
  const finished = !!progress && progress.done && !paused && !progress.cancelled;
  const busy = running || paused;
  const preparing = !paused && !!progress && !!progress.preparing && progress.completed === 0;
  const form: BarForm = paused ? "paused" : running ? "running" : finished ? "finished" : "idle";
  return { running, finished, busy, preparing, form };
}

/** Whole percent of completed over total; 0 when the total is 0. */
export function percent(completed: number, total: number): number {
  if (!total) return 0;
  return Math.round((completed / total) * 100);
}

/** One failure reason in the words of the interface. */
export function reasonText(reason: string, t: Translate): string {
  if (reason.includes("rate_limited") || reason.includes("rate limited")) return t("download.reasonRateLimited");
  if (reason.includes("no downloadable size")) return t("download.reasonNoSize");
  if (reason.includes("network error")) return t("download.reasonNetwork", { text: reason.replace("network error: ", "") });
  return reason;
}

/** "3 × reason · 1 × reason", counts grouped for the language. */
export function reasonsLine(reasons: readonly FailReason[], t: Translate, formatCount: (n: number) => string): string {
  return reasons.map((r) => `${formatCount(r.count)} × ${reasonText(r.reason, t)}`).join(" · ");
}

/** Title and subtitle of the finished bar. */
export function finishedTexts(
  progress: Progress,
  search: boolean,
  folder: string | null,
  t: Translate,
  formatCount: (n: number) => string,
): { ok: boolean; title: string; subtitle: string } {
  const reasons = progress.fail_reasons ?? [];
  const ok = !progress.error;
  let title: string;
  let subtitle: string;
  if (!ok) {
    title = reasons.length > 0 ? t("download.doneFinishedErrors") : t("download.doneFinishedError");
    subtitle = reasons.length > 0 ? reasonsLine(reasons, t, formatCount) : (progress.error as string);
  } else {
    title = search ? t("download.doneBackedUpPhotos", { n: progress.total }) : t("download.doneBackedUpItems", { n: progress.total });
    subtitle = folder ?? "";
  }
  if (progress.blocked > 0) title += t("download.doneSkipped", { n: progress.blocked });
  return { ok, title, subtitle };
}

/** The progress the bar shows the moment it sends a request. */
export function startingProgress(completed: number, total: number): Progress {
  return { completed, total, done: false, error: null, blocked: 0, cancelled: false, preparing: false, prepared: 0 };
}

/**
 * Name of the program that opens folders: what the shell reports, else "Finder" on a Mac and
 * "File Explorer" anywhere else.
 */
export function fileManagerName(fromShell: string | null | undefined, userAgent: string): string {
  if (fromShell) return fromShell;
  return userAgent.includes("Mac") ? "Finder" : "File Explorer";
}
