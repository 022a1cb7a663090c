// The backup run against a scripted application: which commands it sends, which progress it
// draws, and which answers and events it drops because something newer superseded them.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { BarInput } from "../src/logic/backup";
import type { Album, DownloadRequest, Progress } from "../src/types";
import { deferred, dialog, emitProgress, handlers, named, script, settle } from "./scripted-app";

// The same module the test reads, also after vi.resetModules.
const app = await vi.hoisted(() => import("./scripted-app"));
vi.mock("../src/bridge", () => app);

type StateModule = typeof import("../src/state");
type RunModule = typeof import("../src/backup-run");
let st: StateModule;
let mod: RunModule;
let run: ReturnType<RunModule["createBackupRun"]>;
// The frame the run asked for, drawn when the test says so.
let frame: (() => void) | null = null;
const drawFrame = () => frame?.();

const me = { user_nsid: "1@N01", username: "mira", fullname: "Mira K" };
const album = (id: string, photos: number): Album => ({
  id, title: `T${id}`, photos, videos: 0, is_virtual: false, kind: "set", cover_url: null,
});
const albums = [album("a", 4), album("b", 6)];
const input = (selection: string[], extra: Partial<BarInput> = {}): BarInput => ({
  search: false, albums, results: [], selection: new Set(selection), ownerName: null, ownerNsid: null, ...extra,
});
const event = (p: Partial<Progress>): Progress => ({
  completed: 0, total: 10, done: false, error: null, blocked: 0, cancelled: false, preparing: false, prepared: 0, ...p,
});
const emit = (p: Partial<Progress>) => emitProgress(event(p));
const NOW = new Date(2026, 0, 2, 3, 4, 5);
const LATER = new Date(2026, 0, 2, 4, 0, 0);

beforeEach(async () => {
  frame = null;
  script({
    restore_session: () => me,
    get_consent: () => "2026-06-29",
    get_recent_users: () => [],
    get_recent_searches: () => [],
    get_avatar: () => null,
    get_pending_job: () => null,
    list_albums: () => albums,
    get_last_dir: () => "/b",
    check_dir_writable: () => true,
    estimate_backup: () => [],
    cancel_download: () => null,
    clear_pending_job: () => null,
  });
  vi.resetModules();
  st = await import("../src/state");
  mod = await import("../src/backup-run");
  run = mod.createBackupRun((draw) => {
    frame = draw;
    return () => (frame = null);
  });
  st.start();
  await settle();
});

/** A bar shown with the folder read, and a run started for albums a and b that has not ended. */
async function running(): Promise<{ req: DownloadRequest }> {
  run.attach();
  await settle();
  handlers.download_albums = () => new Promise(() => {});
  expect(await run.prepare(input(["a", "b"]), "Choose")).toBe(true);
  run.start(input(["a", "b"]), "Original", "en", NOW);
  return { req: named("download_albums")[0].args.req as DownloadRequest };
}

describe("estimates", () => {
  it("keeps only the answer for the newest selection", async () => {
    run.attach();
    await settle();
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first.promise, second.promise];
    handlers.estimate_backup = () => answers.shift();
    run.estimate(input(["a"]));
    run.estimate(input(["a", "b"]));
    second.resolve([{ id: "a", alreadySaved: 1 }, { id: "b", alreadySaved: 6 }]);
    await settle();
    first.resolve([{ id: "a", alreadySaved: 4 }]);
    await settle();
    expect([...run.getState().estimates]).toEqual([["a", 1], ["b", 6]]);
    expect(named("estimate_backup").map((c) => c.args)).toEqual([
      { destDir: "/b", albums: [{ id: "a", title: "Ta", count: 4 }] },
      { destDir: "/b", albums: [{ id: "a", title: "Ta", count: 4 }, { id: "b", title: "Tb", count: 6 }] },
    ]);
  });

  it("asks nothing without a folder, and shows none after a failure", async () => {
    handlers.get_last_dir = () => null;
    run.attach();
    await settle();
    run.estimate(input(["a"]));
    expect(named("estimate_backup")).toHaveLength(0);
    dialog.folder = "/p";
    await run.chooseFolder("Choose");
    expect(named("set_last_dir").map((c) => c.args)).toEqual([{ dir: "/p" }]);
    handlers.estimate_backup = () => [{ id: "a", alreadySaved: 2 }];
    run.estimate(input(["a"]));
    await settle();
    expect(run.getState().estimates.get("a")).toBe(2);
    handlers.estimate_backup = () => { throw "unreadable folder"; };
    run.estimate(input(["a"]));
    await settle();
    expect(run.getState().estimates.size).toBe(0);
  });
});

describe("before the review opens", () => {
  it.each([
    ["a writable folder", true, null, true, []],
    ["an unwritable folder, another one chosen", false, "/other", true, [{ dir: "/other" }]],
    ["an unwritable folder, none chosen", false, null, false, []],
  ])("%s", async (_, writable, choice, opens, stored) => {
    handlers.check_dir_writable = () => writable;
    handlers.set_last_dir = () => null;
    dialog.folder = choice;
    run.attach();
    await settle();
    expect(await run.prepare(input(["a"]), "Choose")).toBe(opens);
    expect(named("set_last_dir").map((c) => c.args)).toEqual(stored);
  });

  it("opens no review without a selection or while a run goes on", async () => {
    run.attach();
    await settle();
    expect(await run.prepare(input([]), "Choose")).toBe(false);
    await running();
    expect(await run.prepare(input(["a"]), "Choose")).toBe(false);
  });
});

describe("a run from this bar", () => {
  it("draws the newest progress at most once a frame", async () => {
    await running();
    expect(run.getState().progress).toMatchObject({ completed: 0, total: 10, done: false });
    emit({ completed: 1 });
    emit({ completed: 2 });
    expect(run.getState().progress?.completed).toBe(0);
    drawFrame();
    expect(run.getState().progress?.completed).toBe(2);
  });

  it("pauses, and resumes the same request from the last progress taken in", async () => {
    const { req } = await running();
    emit({ completed: 3 });
    run.pause();
    run.pause();
    expect(named("cancel_download")).toHaveLength(1);
    expect(run.getState().paused).toBe(true);
    emit({ completed: 4, done: true, cancelled: true });
    drawFrame();
    run.resume(10, LATER);
    const again = named("download_albums")[1].args.req as DownloadRequest;
    expect(again).toEqual({ ...req, started_at: "2026-01-02 04:00:00" });
    expect(run.getState()).toMatchObject({ paused: false, progress: { completed: 4, total: 10, done: false } });
  });

  it("cancels, forgets the job and drops the stopped run's last events", async () => {
    await running();
    emit({ completed: 3 });
    await run.cancel();
    expect(named("cancel_download")).toHaveLength(1);
    expect(named("clear_pending_job")).toHaveLength(1);
    expect(run.getState()).toMatchObject({ progress: null, request: null, paused: false });
    emit({ completed: 4 });
    emit({ completed: 4, done: true, cancelled: true });
    drawFrame();
    expect(run.getState().progress).toBeNull();
    // The next run's events show again.
    emit({ completed: 1, total: 3 });
    drawFrame();
    expect(run.getState().progress).toMatchObject({ completed: 1, total: 3 });
  });

  it("sends check_all only for a start that asks to check everything, and again on resume", async () => {
    run.attach();
    await settle();
    handlers.download_albums = () => new Promise(() => {});
    expect(await run.prepare(input(["a"]), "Choose")).toBe(true);
    run.start(input(["a"]), "Original", "en", NOW);
    run.start(input(["a"]), "Original", "en", NOW, true);
    run.pause();
    run.resume(4, LATER);
    expect(named("download_albums").map((c) => (c.args.req as DownloadRequest).check_all)).toEqual([undefined, true, true]);
  });

  it("shows the failure of the request still current and ignores one superseded", async () => {
    await running();
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first.promise, second.promise];
    handlers.download_albums = () => answers.shift();
    run.start(input(["a"]), "Original", "en", NOW);
    run.pause();
    run.resume(4, LATER);
    first.reject("network error: connection refused");
    await settle();
    expect(run.getState().progress).toMatchObject({ done: false, error: null });
    second.reject("disk full");
    await settle();
    expect(run.getState().progress).toMatchObject({ done: true, error: "disk full" });
    expect(run.getState().request).not.toBeNull();
  });

  it("ends with Done: no progress, no request, no selection", async () => {
    await running();
    st.toggleSelected("a");
    emit({ completed: 10, done: true });
    drawFrame();
    run.done();
    expect(run.getState()).toMatchObject({ progress: null, request: null });
    expect(st.getState().selection.size).toBe(0);
  });

  it.each([
    ["a refused start", () => { handlers.download_albums = () => { throw { message: "reauth_required", code: "reauth_required" }; }; run.start(input(["a"]), "Original", "en", NOW); }],
    ["a progress event", () => emit({ done: true, error: "reauth_required", error_code: "reauth_required" })],
  ])("signs out when %s says the service wants a new sign-in", async (_, happen) => {
    await running();
    happen();
    await settle();
    expect(st.getState().session).toBeNull();
  });
});

describe("a run started elsewhere", () => {
  const job: DownloadRequest = { albums: [{ id: "a", title: "Ta", is_virtual: false, kind: "set" }], size: "Large", dest_dir: "/d" };

  it("is picked up from its first event, its request read once from the pending job", async () => {
    handlers.get_pending_job = () => job;
    run.attach();
    await settle();
    emit({ completed: 1 });
    emit({ completed: 2 });
    await settle();
    expect(named("get_pending_job").length).toBe(2); // the view's offer, then the run
    expect(run.getState().request).toEqual(job);
    drawFrame();
    expect(run.getState().progress?.completed).toBe(2);
  });

  it("is not followed while no bar is shown, and what was drawn goes with the bar", async () => {
    const detach = run.attach();
    await settle();
    emit({ completed: 1 });
    drawFrame();
    detach();
    expect(run.getState().progress).toBeNull();
    emit({ completed: 2 });
    drawFrame();
    expect(run.getState().progress).toBeNull();
  });

  it("from the resume offer runs the pending job unchanged and keeps it for Resume", async () => {
    handlers.get_pending_job = () => job;
    handlers.download_albums = () => new Promise(() => {});
    st.refreshView();
    await settle();
    expect(st.getState().pendingJob).toEqual(job);
    mod.resumePendingJob();
    expect(named("download_albums")).toEqual([{ name: "download_albums", args: { req: job } }]);
    expect(st.getState().pendingJob).toBeNull();
    expect(mod.backupRun.getState().request).toEqual(job);
  });

  it("is forgotten at sign-out", async () => {
    handlers.download_albums = () => new Promise(() => {});
    run.resumeJob(job);
    st.signOutNow();
    run.attach();
    expect(run.getState().request).toBeNull();
  });
});
