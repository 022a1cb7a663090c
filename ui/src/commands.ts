// Every command of the application as a typed function: the arguments and the result each
// command's handler in the core decodes and answers, in one place. The page calls the core only
// through these; a change of a shape is a compile error here and at every caller. Runs on the
// page's single script thread; each function answers the command's promise.
//
// A failed command rejects with a CommandError, whichever transport carried it.
import { invoke, listen, type Unlisten } from "./bridge";
import { CommandError, toCommandError } from "./errors";
import type {
  Album, AutomaticOutcome, CheckProgress, CheckResult, DownloadRequest, EstimateRow, OwnKeyStatus, Progress, RecentUser, ResolvedUser, Schedule, ScheduleStatus,
  SearchResults, SessionInfo,
} from "./types";

export { CommandError };

/** One album of an estimate: `count` is the album's number of photos. */
export interface EstimateAlbum {
  id: string;
  title: string;
  count: number;
}

function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(name, args).catch((e: unknown) => {
    throw toCommandError(e);
  });
}

// ---- session ----

/** Signs in through the browser; answers when the person has allowed access. */
export const login = () => call<SessionInfo>("login");
/** The stored session, or null when nobody is signed in. */
export const restoreSession = () => call<SessionInfo | null>("restore_session");
/** Forgets the session, the stored credentials, the settings and the pending job. */
export const logout = () => call<null>("logout");

// ---- the person's own Flickr key ----

/** Whether this build needs a key of the person's own, and the last characters of the one kept. */
export const ownKeyStatus = () => call<OwnKeyStatus>("own_key_status");
/**
 * Checks the pair with Flickr and keeps it. A pair Flickr turns down rejects with the code
 * KEY_REFUSED and Flickr's reason as the text; nothing is kept then.
 */
export const setOwnKey = (key: string, secret: string) => call<null>("set_own_key", { key, secret });
/** Removes the kept key and signs out. */
export const forgetOwnKey = () => call<null>("forget_own_key");
/** The code of a failure of setOwnKey when Flickr refused the pair. */
export const KEY_REFUSED = "key_refused";

// ---- back up automatically ----

/** The systemd timer's choice and next run, and whether this system can run one. */
export const scheduleStatus = () => call<ScheduleStatus>("schedule_status");
/** Writes and starts, or stops and removes, the timer that repeats the last backup. */
export const setSchedule = (schedule: Schedule) => call<null>("set_schedule", { schedule });
/** The last automatic run's outcome, until it is dismissed or a backup runs; null when none. */
export const getAutomaticOutcome = () => call<AutomaticOutcome | null>("get_automatic_outcome");
/** Forgets the last automatic run's outcome. */
export const dismissAutomaticOutcome = () => call<null>("dismiss_automatic_outcome");

// ---- checking the archive ----

/** Re-reads every saved file of the last backup's folder (or `destDir`) against its fingerprint;
 * with `repair`, fetches the damaged ones again (the changed copies are kept). cancelDownload
 * stops it. */
export const verifyBackup = (repair: boolean, destDir: string | null = null) =>
  call<CheckResult>("verify_backup", { repair, dest_dir: destDir });
export const onCheckProgress = (handler: (p: CheckProgress) => void): Unlisten =>
  listen<CheckProgress>("verify://progress", handler);

// ---- catalogue ----

export const listAlbums = () => call<Album[]>("list_albums");
export const listUserAlbums = (nsid: string) => call<Album[]>("list_user_albums", { nsid });
/** A member by screen name or by the address of one of their pages. */
export const resolveUser = (input: string) => call<ResolvedUser>("resolve_user", { input });
/** One page of results; the first page when `page` is left out. */
export const searchPhotos = (query: string, page?: number) =>
  call<SearchResults>("search_photos", page === undefined ? { query } : { query, page });
/** The address of the signed-in person's buddy icon, or null when they have none. */
export const getAvatar = () => call<string | null>("get_avatar");

// ---- backup ----

/** Runs a backup; answers null once it has finished or was cancelled. */
export const downloadAlbums = (req: DownloadRequest) => call<null>("download_albums", { req });
/** Asks the running backup to stop; its last progress event follows. */
export const cancelDownload = () => call<null>("cancel_download");
/** The request of a backup that has not ended, or null. */
export const getPendingJob = () => call<DownloadRequest | null>("get_pending_job");
export const clearPendingJob = () => call<null>("clear_pending_job");
/**
 * How many photos of each album are already in `destDir`. Without `ownerName` the core names the
 * folders after the signed-in person.
 */
export const estimateBackup = (destDir: string, albums: EstimateAlbum[], ownerName?: string | null) =>
  call<EstimateRow[]>("estimate_backup", ownerName ? { destDir, albums, ownerName } : { destDir, albums });

// ---- settings and consent ----

export const getLastDir = () => call<string | null>("get_last_dir");
export const setLastDir = (dir: string) => call<null>("set_last_dir", { dir });
export const getRecentUsers = () => call<RecentUser[]>("get_recent_users");
/** Puts `user` first in the recent members; answers the new list. */
export const addRecentUser = (user: RecentUser) =>
  call<RecentUser[]>("add_recent_user", { user: { nsid: user.nsid, username: user.username, realname: user.realname } });
export const getRecentSearches = () => call<string[]>("get_recent_searches");
/** Puts `query` first in the recent searches; answers the new list. */
export const addRecentSearch = (query: string) => call<string[]>("add_recent_search", { query });
/** The terms version the person accepted, or null. */
export const getConsent = () => call<string | null>("get_consent");
export const acceptTerms = (version: string) => call<null>("accept_tos", { version });

// ---- desktop ----

export const revealDir = (path: string) => call<null>("reveal_dir", { path });
export const checkDirWritable = (path: string) => call<boolean>("check_dir_writable", { path });
/** Opens one of the site's legal pages ("terms", "privacy", "copyright") in the browser. */
export const openLegal = (page: string) => call<null>("open_legal", { page });
export const quitApp = () => call<null>("quit_app");
/** True for the portable edition, which updates by a new download instead of an install. */
export const portableMode = () => call<boolean>("portable_mode");
export const openPortableDownload = () => call<null>("open_portable_download");

// ---- events ----

/**
 * The sign-in address, sent while `login` runs: `opened` false when nothing on the system could
 * open it, true when a browser was asked to (which may have shown nothing). The person can open
 * it themselves, and the same sign-in completes.
 */
export const onSignInAddress = (handler: (url: string, opened: boolean) => void): Unlisten =>
  listen<{ url: string; opened?: boolean }>("login://address", (p) => handler(p.url, p.opened === true));

/** Progress of the running backup: one event per item, and a last one with `done`. */
export const onProgress = (handler: (p: Progress) => void): Unlisten => listen<Progress>("download://progress", handler);
