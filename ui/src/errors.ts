import type { TextKey } from "./i18n";

// The one error every failed command rejects with, whichever transport carried it. Kept apart
// from the transports so that tests which replace the bridge still get the real class.

/**
 * Why a command failed. `message` is the text the core sent, shown to the person as it is;
 * `code` is the core's name for the kind of failure when its answer carries one (for example
 * "key_refused"), else null. The page decides on the code, never on the words.
 */
export class CommandError extends Error {
  readonly code: string | null;

  constructor(message: string, code: string | null = null) {
    super(message);
    this.name = "CommandError";
    this.code = code;
  }
}

/**
 * The error a transport's failure stands for: a CommandError as it is, a failure that carries a
 * code ({message, code} from the window's bridge or the dev stand-in) as one with that code, and
 * anything else as its text without a code.
 */
export function toCommandError(e: unknown): CommandError {
  if (e instanceof CommandError) return e;
  if (e && typeof e === "object") {
    const o = e as { message?: unknown; code?: unknown };
    if (typeof o.message === "string") return new CommandError(o.message, typeof o.code === "string" && o.code ? o.code : null);
  }
  return new CommandError(typeof e === "string" ? e : String(e));
}

/**
 * The codes a person can meet, each with the sentence that tells them what happened and what to
 * do (a key of the texts, "errors." followed by the code). "reauth_required" is not among them:
 * it signs the person out instead of being shown.
 */
export const PERSON_CODES = [
  "network", "service", "flickr", "rate_limited", "key_refused", "user_not_found", "signin_declined",
  "signin_timed_out", "no_browser", "not_signed_in", "disk_full", "not_writable", "internal",
  "busy",
] as const;

export type PersonCode = (typeof PERSON_CODES)[number];

export function isPersonCode(code: string | null | undefined): code is PersonCode {
  return (PERSON_CODES as readonly string[]).includes(code ?? "");
}

/**
 * The kind of one failure reason of a backup run. The run reports each file's failure as the
 * core's own fixed words (or the system's, for files), so they are read here, in one place:
 * "rate limited", "no downloadable size", the client's "network error" prefix, and the system's
 * descriptions of a full disk and of a refused write.
 */
export function reasonKind(reason: string): "rate_limited" | "no_size" | "network" | "disk_full" | "not_writable" | null {
  if (reason.includes("rate_limited") || reason.includes("rate limited")) return "rate_limited";
  if (reason.includes("no downloadable size")) return "no_size";
  if (reason.includes("network error")) return "network";
  if (/No space left on device|Disk quota exceeded/i.test(reason)) return "disk_full";
  if (/Permission denied|Read-only file system|Operation not permitted/i.test(reason)) return "not_writable";
  return null;
}

/** The sentence for a failure: by its code when a person can meet it, else the generic one. */
export function errorSentenceKey(code: string | null | undefined): TextKey {
  return isPersonCode(code) ? (`errors.${code}` as TextKey) : "errors.generic";
}

/**
 * The code a failure of the run stands for when it came as words only (a progress event's
 * error): the kinds of reasons above, and the service client's prefixes for a failure of the
 * service and of Flickr.
 */
export function codeOfRunError(text: string): PersonCode | null {
  const kind = reasonKind(text);
  if (kind && kind !== "no_size") return kind;
  if (text.startsWith("flickr error")) return "flickr";
  if (text.startsWith("worker error")) return "service";
  return null;
}
