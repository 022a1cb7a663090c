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
