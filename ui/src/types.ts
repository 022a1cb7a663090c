// Records the core sends and accepts, as the page sees them.

export interface SessionInfo {
  user_nsid: string;
  username: string;
  fullname: string;
}

/** Answer of own_key_status: `hint` is the last four characters of the kept key, null when none is kept. */
export type Schedule = "off" | "daily" | "weekly";

/** "Back up automatically": whether a systemd user session can run it, the choice, the next run. */
export interface ScheduleStatus {
  available: boolean;
  schedule: Schedule;
  next: string | null;
}

/**
 * The last automatic backup's outcome (get_automatic_outcome): when it finished (local time with
 * its offset), the command's exit status, the items saved and failed, and its report, if any.
 */
export interface AutomaticOutcome {
  finished_at: string;
  exit: number;
  saved: number;
  failed: number;
  report: string | null;
}

/** What a check of the archive found: counts of each kind of file, in all. */
export interface CheckTotals {
  whole: number;
  changed: number;
  missing: number;
  unreadable: number;
  unverifiable: number;
  unnamed: number;
}

/** The answer of verify_backup: the check's totals and where its report is. */
export interface CheckResult {
  done: true;
  cancelled: boolean;
  damaged: boolean;
  totals: CheckTotals;
  report: string | null;
  repaired: boolean;
  kept: string[];
  error: string | null;
}

/** A "verify://progress" event: files checked of those the manifests name. */
export interface CheckProgress {
  checked: number;
  total: number;
  bytes: number;
}

export interface OwnKeyStatus {
  required: boolean;
  configured: boolean;
  hint: string | null;
}

export interface Album {
  id: string;
  title: string;
  photos: number;
  videos: number;
  is_virtual: boolean;
  kind: string;
  cover_url: string | null;
  /** When Flickr last changed the album (photosets only): with the counts, tells a later run it is unchanged. */
  date_update?: string;
}

export interface ResolvedUser {
  nsid: string;
  username: string;
  realname: string;
}

export type RecentUser = ResolvedUser;

export interface SearchPhoto {
  id: string;
  title: string;
  thumb_url: string | null;
  owner_name: string;
  license_id: number;
  license: string;
  usable: boolean;
}

export interface SearchResults {
  photos: SearchPhoto[];
  page: number;
  pages: number;
  total: number;
}

export interface DownloadRequest {
  albums: { id: string; title: string; is_virtual: boolean; kind: string; photos?: number; videos?: number; date_update?: string }[];
  size: string;
  dest_dir: string;
  owner_name?: string | null;
  owner_nsid?: string | null;
  photos?: { id: string; title: string }[];
  open_when_done?: boolean;
  started_at?: string | null;
  lang?: string | null;
  /** List every album in full, even one the folder shows unchanged since the last run. */
  check_all?: boolean;
}

export interface FailReason {
  /** The failures' own words, for the details. */
  reason: string;
  /** Their kind (a code of the shared list), which alone decides what the person reads. */
  code?: string | null;
  count: number;
}

/**
 * Payload of "download://progress": the core's `download::Progress` (src/download/records.hpp),
 * written and read there by write_progress / read_progress, member for member.
 */
export interface Progress {
  completed: number;
  total: number;
  done: boolean;
  error: string | null;
  /** The kind of `error`, when it has one: from the core's last event, or a start that failed. */
  error_code?: string | null;
  blocked: number;
  cancelled: boolean;
  /** Left out when no item failed. */
  fail_reasons?: FailReason[];
  preparing: boolean;
  prepared: number;
}

export interface EstimateRow {
  id: string;
  alreadySaved: number;
}
