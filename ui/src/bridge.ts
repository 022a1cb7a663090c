// The page's only door to the application. Two transports answer the same calls:
// - inside the desktop window, the frozen `window.__TESSARY__` object the shell injects;
// - in a browser against tessary-headless, HTTP (`POST /invoke/NAME`) and server-sent events.
// Every other module goes through `invoke`, `listen` and `shell` exported here.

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

function injected(): InjectedBridge {
  const b = window.__TESSARY__;
  if (!b) throw "no bridge to the application";
  return b;
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return injected().invoke(name, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  return injected().listen(event, handler as (payload: unknown) => void);
}

export const shell: ShellApi = {
  info: () => injected().shell.info(),
  pickFolder: (opts) => injected().shell.pickFolder(opts),
  message: (opts) => injected().shell.message(opts),
  restart: () => injected().shell.restart(),
  window: {
    minimize: () => injected().shell.window.minimize(),
    toggleMaximize: () => injected().shell.window.toggleMaximize(),
    close: () => injected().shell.window.close(),
    startDrag: () => injected().shell.window.startDrag(),
  },
  update: {
    check: () => injected().shell.update.check(),
    install: () => injected().shell.update.install(),
  },
};
