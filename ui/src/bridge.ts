// The page's only door to the application. Two transports answer the same calls:
// - inside the desktop window, the frozen `window.__TESSARY__` object the shell injects;
// - in a browser against tessary-headless, HTTP: `POST /invoke/NAME` for commands,
//   `POST /shell/NAME` for the shell's services and one server-sent event stream on `/events`,
//   each carrying the access token the page was opened with (`/?token=...`).
// Commands and core events are reached through the typed functions of commands.ts, which alone
// call `invoke` and `listen`; the shell's services through `shell`. Every failure rejects with
// one error string, whichever transport carried the call, except a failure whose answer names its
// kind ({"err": text, "code": name}), which rejects with a CommandError carrying both.

import { CommandError, toCommandError } from "./errors";

// The shell services' names, keyed by the page's name for each: the same list the window's
// injected script and both hosts' service table are built from.
import services from "../../src/bridge/shell_services.json";

export type Unlisten = () => void;

export interface MessageOptions {
  title?: string;
  text: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

/** What the page needs to know about the platform it runs on. */
export interface ShellInfo {
  /** "linux", "macos" or "windows". */
  os: string;
  /** True when the window has the system's own title bar, so the page draws no window buttons. */
  systemTitleBar: boolean;
  /** Display name of the program that opens folders (for "Reveal in …"), or null when unknown. */
  fileManager: string | null;
}

export interface ShellApi {
  info(): Promise<ShellInfo>;
  pickFolder(opts?: { title?: string }): Promise<string | null>;
  message(opts: MessageOptions): Promise<boolean>;
  restart(): Promise<void>;
  window: {
    minimize(): Promise<null>;
    toggleMaximize(): Promise<null>;
    close(): Promise<null>;
    startDrag(): Promise<null>;
  };
  update: {
    check(): Promise<unknown>;
    install(): Promise<unknown>;
  };
}

interface InjectedBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  shell: ShellApi;
}

declare global {
  interface Window {
    __TESSARY__?: InjectedBridge;
  }
}

/** The text of anything thrown, so that callers only ever see strings. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/**
 * tessary-headless over HTTP. The token comes from the address the page was opened with and is
 * kept for the page's life, so the page may change its own address afterwards.
 */
export function httpTransport(token: string, base = ""): InjectedBridge {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  let source: EventSource | null = null;
  // Commands wait until the event stream is connected (or has failed), so that the events of a
  // run started right after the page loads are not missed.
  let streamReady: Promise<void> = Promise.resolve();

  function connect() {
    if (source || typeof EventSource === "undefined") return;
    source = new EventSource(`${base}/events?token=${encodeURIComponent(token)}`);
    const s = source;
    streamReady = new Promise<void>((resolve) => {
      s.addEventListener("open", () => resolve(), { once: true });
      s.addEventListener("error", () => resolve(), { once: true });
    });
    for (const event of handlers.keys()) subscribe(event);
  }

  function subscribe(event: string) {
    source?.addEventListener(event, (e) => {
      let payload: unknown;
      try {
        payload = JSON.parse((e as MessageEvent<string>).data);
      } catch {
        console.error(`[bridge] unreadable payload of ${event}`);
        return;
      }
      for (const handler of Array.from(handlers.get(event) ?? [])) {
        try {
          handler(payload);
        } catch (err) {
          console.error(`[bridge] listener for ${event} failed:`, err);
        }
      }
    });
  }

  async function post(path: string, body: object): Promise<unknown> {
    let res: Response;
    try {
      res = await fetch(`${base}${path}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(body ?? {}),
      });
    } catch (e) {
      throw `no answer from the application: ${errorText(e)}`;
    }
    let answer: unknown;
    try {
      answer = await res.json();
    } catch {
      throw `unreadable answer from the application (HTTP ${res.status})`;
    }
    if (answer && typeof answer === "object") {
      const a = answer as Record<string, unknown>;
      if ("ok" in a) return a.ok;
      if ("err" in a) throw typeof a.code === "string" && a.code ? new CommandError(errorText(a.err), a.code) : errorText(a.err);
      if ("rejected" in a) throw errorText(a.rejected);
    }
    throw `unreadable answer from the application (HTTP ${res.status})`;
  }

  const call =
    <T>(name: string) =>
    (args?: object): Promise<T> =>
      post(`/shell/${encodeURIComponent(name)}`, args ?? {}) as Promise<T>;

  // Opened at once: the stream must be there before the first command runs.
  connect();
  return {
    async invoke(name, args = {}) {
      await streamReady;
      return post(`/invoke/${encodeURIComponent(name)}`, args);
    },
    listen(event, handler) {
      if (typeof handler !== "function") throw new TypeError("listen: handler must be a function");
      // Each listen call is its own entry, so unlisten removes exactly that one.
      const entry = (payload: unknown) => handler(payload);
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
        subscribe(event);
      }
      set.add(entry);
      return () => {
        handlers.get(event)?.delete(entry);
      };
    },
    shell: {
      info: call(services.info),
      pickFolder: call(services.pickFolder),
      message: call(services.message),
      restart: call(services.restart),
      window: {
        minimize: call(services["window.minimize"]),
        toggleMaximize: call(services["window.toggleMaximize"]),
        close: call(services["window.close"]),
        startDrag: call(services["window.startDrag"]),
      },
      update: {
        check: call(services["update.check"]),
        install: call(services["update.install"]),
      },
    },
  };
}

let chosen: InjectedBridge | null = null;

// Chosen on first use rather than at load: the desktop shell injects its object at document
// start, before any script of the page runs, so by then it is there or it never will be.
function transport(): InjectedBridge {
  if (!chosen) {
    const token = new URLSearchParams(window.location.search).get("token") ?? "";
    chosen = window.__TESSARY__ ?? httpTransport(token);
  }
  return chosen;
}

/** A failure that names its kind: {message, code} with both strings. */
function carriesCode(e: unknown): boolean {
  if (!e || typeof e !== "object") return false;
  const o = e as { message?: unknown; code?: unknown };
  return typeof o.message === "string" && typeof o.code === "string" && o.code !== "";
}

// Runs a call of either transport; a synchronous throw becomes a rejection with its text, and a
// rejection with anything but a string is turned into its text, unless it names its kind.
function call<T>(f: (b: InjectedBridge) => Promise<unknown>): Promise<T> {
  try {
    return f(transport()).catch((e: unknown) => {
      throw carriesCode(e) ? toCommandError(e) : errorText(e);
    }) as Promise<T>;
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((b) => b.invoke(name, args));
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  return transport().listen(event, handler as (payload: unknown) => void);
}

export const shell: ShellApi = {
  info: () => call((b) => b.shell.info()),
  pickFolder: (opts) => call((b) => b.shell.pickFolder(opts ?? {})),
  message: (opts) => call((b) => b.shell.message(opts)),
  restart: () => call((b) => b.shell.restart()),
  window: {
    minimize: () => call((b) => b.shell.window.minimize()),
    toggleMaximize: () => call((b) => b.shell.window.toggleMaximize()),
    close: () => call((b) => b.shell.window.close()),
    startDrag: () => call((b) => b.shell.window.startDrag()),
  },
  update: {
    check: () => call((b) => b.shell.update.check()),
    install: () => call((b) => b.shell.update.install()),
  },
};
