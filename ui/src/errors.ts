import vocabulary from "../../src/util/error_codes.json";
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

/** Every code the core may send beside a failure's words (one list, shared with the core). */
export type ErrorCode = keyof typeof vocabulary.codes;

/** The code with a fixed meaning: the service wants a new sign-in. It signs the person out. */
export const REAUTH_REQUIRED = "reauth_required" satisfies ErrorCode;

/** A code the page knows: one of the list's, else null (an older or newer core's). */
export function knownCode(code: unknown): ErrorCode | null {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(vocabulary.codes, code) ? (code as ErrorCode) : null;
}

export type PersonCode = Exclude<ErrorCode, typeof REAUTH_REQUIRED>;

/**
 * The sentence for each code a person can meet, telling what happened and what to do. A code
 * the list gains without a sentence here fails the type check.
 */
const SENTENCES: Record<PersonCode, TextKey> = {
  network: "errors.network",
  service: "errors.service",
  flickr: "errors.flickr",
  rate_limited: "errors.rate_limited",
  key_refused: "errors.key_refused",
  user_not_found: "errors.user_not_found",
  signin_declined: "errors.signin_declined",
  signin_timed_out: "errors.signin_timed_out",
  no_browser: "errors.no_browser",
  not_signed_in: "errors.not_signed_in",
  disk_full: "errors.disk_full",
  not_writable: "errors.not_writable",
  internal: "errors.internal",
  busy: "errors.busy",
  no_size: "errors.no_size",
  media_refused: "errors.media_refused",
  media_host: "errors.media_host",
};

export const PERSON_CODES = Object.keys(SENTENCES) as PersonCode[];

export function isPersonCode(code: string | null | undefined): code is PersonCode {
  return Object.prototype.hasOwnProperty.call(SENTENCES, code ?? "");
}

/** The sentence for a failure: by its code when a person can meet it, else the generic one. */
export function errorSentenceKey(code: string | null | undefined): TextKey {
  return isPersonCode(code) ? SENTENCES[code] : "errors.generic";
}

/**
 * What one failed file tells the person, by the code of its failure: the kinds a person can act
 * on have their own words, every other failure is "could not be saved" (its words are in the
 * details).
 */
const REASON_TEXTS: Partial<Record<ErrorCode, TextKey>> = {
  rate_limited: "download.reasonRateLimited",
  no_size: "download.reasonNoSize",
  network: "download.reasonNetworkFailed",
  disk_full: "download.reasonDiskFull",
  not_writable: "download.reasonNotWritable",
};

export function reasonKey(code: string | null | undefined): TextKey {
  const known = knownCode(code);
  return (known && REASON_TEXTS[known]) || "download.reasonOther";
}

/**
 * Failures another try may mend: the connection, a busy Flickr or media server, a service that
 * did not answer, a disk with room made since. A file Flickr offers no size of, a refused file
 * or a folder that may not be written fail again.
 */
const RETRY_HELPS: readonly ErrorCode[] = ["network", "rate_limited", "media_host", "service", "flickr", "disk_full"];

export function retryMayHelp(code: string | null | undefined): boolean {
  const known = knownCode(code);
  return known !== null && RETRY_HELPS.includes(known);
}
