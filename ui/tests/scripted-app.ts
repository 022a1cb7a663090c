// The application as the page's tests script it: each command answers through a handler the test
// sets, every call is recorded, and progress events are sent when the test says so. A test file
// mocks the bridge with it:
//   const app = await vi.hoisted(() => import("./scripted-app"));
//   vi.mock("../src/bridge", () => app);
import type { Progress } from "../src/types";

export type Handler = (args: Record<string, unknown>) => unknown;

export const calls: { name: string; args: Record<string, unknown> }[] = [];
export const handlers: Record<string, Handler> = {};
const listeners = new Set<(p: unknown) => void>();
/** What the folder dialog answers. */
export const dialog = { folder: null as string | null };

/** Starts a test: these handlers, no calls recorded, nobody listening, no folder to pick. */
export function script(start: Record<string, Handler>): void {
  calls.length = 0;
  for (const k of Object.keys(handlers)) delete handlers[k];
  Object.assign(handlers, start);
  listeners.clear();
  dialog.folder = null;
}

export const named = (name: string) => calls.filter((c) => c.name === name);

export const settle = () => new Promise((r) => setTimeout(r, 0));

/** A command whose answer the test releases later. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

/** Sends one progress event of the running backup to every listener. */
export function emitProgress(p: Progress): void {
  for (const l of [...listeners]) l(p);
}

// ---- the bridge's exports ----

export function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  calls.push({ name, args });
  const h = handlers[name];
  if (!h) return Promise.reject(`unexpected command ${name}`);
  try {
    return Promise.resolve(h(args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, handler: (p: unknown) => void): () => void {
  if (event !== "download://progress") throw new Error(`unexpected event ${event}`);
  listeners.add(handler);
  return () => void listeners.delete(handler);
}

export const shell = { pickFolder: () => Promise.resolve(dialog.folder) };
