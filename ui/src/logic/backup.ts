// Rules of the backup bar that do not need a screen: the request sent to the core, the bar's
// derived states, the percentage, the texts of a finished run. Pure functions; the bar component
// calls them on the page's script thread.
import { errorSentenceKey, reasonKey, retryMayHelp } from "../errors";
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

/**
 * Selected photos in a search view, otherwise the photos and videos of the chosen albums: what
 * the run will count as its total.
 */
export function itemCount(input: BarInput): number {
  if (input.search) return input.selection.size;
  return chosenAlbums(input).reduce((sum, a) => sum + a.photos + a.videos, 0);
}

/** The run button's words: they name videos too when the chosen albums hold any. */
export function runLabel(input: BarInput, t: Translate): string {
  if (input.selection.size === 0) return t("download.runBackup");
  if (input.search) return t("download.runBackupPhotos", { n: input.selection.size });
  const videos = chosenAlbums(input).some((a) => a.videos > 0);
  return t(videos ? "download.runBackupMedia" : "download.runBackupItems", { n: itemCount(input) });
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

/**
 * The lines the person reads for the failure reasons: one per sentence, its count the sum of every
 * reason worded alike (a reset connection and a 503 are both "could not be saved"), largest first.
 */
export function reasonLines(reasons: readonly FailReason[], t: Translate, formatCount: (n: number) => string): string[] {
  const counts = new Map<string, number>();
  for (const r of reasons) {
    const text = t(reasonKey(r.code));
    counts.set(text, (counts.get(text) ?? 0) + r.count);
  }
  return [...counts].sort((a, b) => b[1] - a[1]).map(([text, n]) => `${formatCount(n)} × ${text}`);
}

/** "3 × reason · 1 × reason". */
export function reasonsLine(reasons: readonly FailReason[], t: Translate, formatCount: (n: number) => string): string {
  return reasonLines(reasons, t, formatCount).join(" · ");
}

/** Whether another run may save what this one could not: some failure is of a kind that passes. */
export function retryMayHelpAfter(progress: Progress): boolean {
  const reasons = progress.fail_reasons ?? [];
  if (reasons.length > 0) return reasons.some((r) => retryMayHelp(r.code));
  return retryMayHelp(progress.error_code);
}

/**
 * Title and subtitle of the finished bar; `counts`, beside failed files, how many items were
 * saved and how many not.
 */
export function finishedTexts(
  progress: Progress,
  search: boolean,
  folder: string | null,
  t: Translate,
  formatCount: (n: number) => string,
): { ok: boolean; title: string; subtitle: string; details: string | null; counts: string | null } {
  const reasons = progress.fail_reasons ?? [];
  const ok = !progress.error;
  let title: string;
  let subtitle: string;
  let details: string | null = null;
  let counts: string | null = null;
  if (!ok) {
    const error = progress.error as string;
    title = reasons.length > 0 ? t("download.doneFinishedErrors") : t("download.doneFinishedError");
    if (reasons.length > 0) {
      const failed = reasons.reduce((sum, r) => sum + r.count, 0);
      const saved = Math.max(0, progress.completed - progress.blocked - failed);
      counts = t("download.doneSavedFailed", { saved, failed });
      subtitle = reasonsLine(reasons, t, formatCount);
      details = [error, ...reasons.map((r) => `${r.count} × ${r.reason}`)].join("\n");
    } else {
      subtitle = t(errorSentenceKey(progress.error_code));
      details = error;
    }
  } else {
    title = search ? t("download.doneBackedUpPhotos", { n: progress.total }) : t("download.doneBackedUpItems", { n: progress.total });
    subtitle = folder ?? "";
  }
  if (progress.blocked > 0) title += t("download.doneSkipped", { n: progress.blocked });
  return { ok, title, subtitle, details, counts };
}

/** The progress the bar shows the moment it sends a request. */
export function startingProgress(completed: number, total: number): Progress {
  return { completed, total, done: false, error: null, blocked: 0, cancelled: false, preparing: false, prepared: 0 };
}

/**
 * Name of the program that opens folders: what the shell reports, else "Finder" on a Mac and
 * "File Explorer" on Windows; null on any other system, where no name can be promised (the
 * button then says "Show in folder").
 */
export function fileManagerName(fromShell: string | null | undefined, os: string, userAgent: string): string | null {
  if (fromShell) return fromShell;
  if (os === "macos" || userAgent.includes("Mac")) return "Finder";
  if (os === "windows" || userAgent.includes("Windows")) return "File Explorer";
  return null;
}
