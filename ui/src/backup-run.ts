// The backup run as the page follows it: the folder, the estimate of what is already saved, the
// request sent, its progress, pause, resume and cancel, and a run started elsewhere (the resume
// offer, or a run already going when the page loaded). The backup bar and its review dialog draw
// this state and call the actions below; the rules that need no bridge are in logic/backup.ts.
//
// Everything runs on the page's single script thread. Answers are matched to what they answer:
// an estimate or a failed start that a newer one superseded changes nothing.
import { useEffect, useState } from "preact/hooks";
import { shell } from "./bridge";
import * as core from "./commands";
import { nextFrame } from "./frame";
import { buildRequest, chosenAlbums, itemCount, restamp, startingProgress, type BarInput } from "./logic/backup";
import { REAUTH_REQUIRED, toCommandError } from "./errors";
import { errorText, isReauth } from "./logic/misc";
import { clearSelection, signInCount, signOutNow, takePendingJob } from "./state";
import type { DownloadRequest, Progress } from "./types";

export interface RunState {
  /** The folder backups go to, or null before one is known. */
  folder: string | null;
  /** The progress drawn: null when no run shows in the bar. */
  progress: Progress | null;
  paused: boolean;
  /** The request of the run shown, sent again by Resume and Try again; null when unknown. */
  request: DownloadRequest | null;
  /** Photos of each album id already in the folder. */
  estimates: ReadonlyMap<string, number>;
}

/** Asks for `draw` to run soon (once a frame); answers a function that withdraws the request. */
export type Schedule = (draw: () => void) => () => void;

export function createBackupRun(schedule: Schedule = nextFrame) {
  let state: RunState = { folder: null, progress: null, paused: false, request: null, estimates: new Map() };
  const subscribers = new Set<() => void>();
  // The newest progress taken in; drawn (state.progress) at most once a frame, since a fast run
  // sends hundreds of events a second. Everything else shows at once.
  let latest: Progress | null = null;
  let unschedule: (() => void) | null = null;
  // After Cancel the stopped run still reports its last items; they are dropped until its end.
  let dropping = false;
  // Increased by every request sent; a failure answer applies only to the request still current.
  let sent = 0;
  let estimateSeq = 0;
  let adopting = false;
  // The sign-in the request was made under; a request outlives no sign-out.
  let requestSignIn = 0;
  // The bars shown (0 or 1): the run follows events only while one is (attach to detach).
  let attached = 0;

  function set(patch: Partial<RunState>): void {
    state = { ...state, ...patch };
    for (const s of [...subscribers]) s();
  }

  function stopDrawing(): void {
    unschedule?.();
    unschedule = null;
  }

  function showProgress(p: Progress | null): void {
    stopDrawing();
    latest = p;
    set({ progress: p });
  }

  function progressArrived(p: Progress): void {
    latest = p;
    if (unschedule) return;
    unschedule = schedule(() => {
      stopDrawing();
      set({ progress: latest });
    });
  }

  function setRequest(request: DownloadRequest | null): void {
    requestSignIn = signInCount();
    set({ request });
  }

  // A run this page did not send (started before the page loaded, or before the bar was shown
  // again) is the pending job; keeping it lets Resume and Try again send it again.
  function adoptRunningRequest(): void {
    if (adopting) return;
    adopting = true;
    core
      .getPendingJob()
      .then((job) => {
        if (job && !state.request && latest) setRequest(job);
      })
      .catch(() => {})
      .finally(() => (adopting = false));
  }

  function onProgress(p: Progress): void {
    if (p.error_code === REAUTH_REQUIRED) {
      signOutNow();
      return;
    }
    if (dropping) {
      if (p.done) dropping = false;
      return;
    }
    if (!state.request) adoptRunningRequest();
    progressArrived(p);
  }

  function busy(): boolean {
    const p = state.progress;
    return state.paused || (!!p && !p.done);
  }

  function send(req: DownloadRequest, completed: number, total: number): void {
    const mine = ++sent;
    setRequest(req);
    dropping = false;
    set({ paused: false });
    showProgress(startingProgress(completed, total));
    core.downloadAlbums(req).catch((e) => {
      if (isReauth(e)) {
        signOutNow();
        return;
      }
      if (mine !== sent || !state.request) return;
      const failure = toCommandError(e);
      showProgress({ ...startingProgress(completed, total), done: true, error: failure.message, error_code: failure.code });
    });
  }

  /** Asks the person for a folder and remembers it; null when they chose none. */
  async function chooseFolder(title: string): Promise<string | null> {
    const picked = await shell.pickFolder({ title }).catch(() => null);
    if (!picked) return null;
    core.setLastDir(picked).catch(() => {});
    set({ folder: picked });
    return picked;
  }

  return {
    getState: (): RunState => state,

    subscribe(fn: () => void): () => void {
      subscribers.add(fn);
      return () => void subscribers.delete(fn);
    },

    /**
     * A bar is shown: follow the run's events and read the last folder. The answer detaches it;
     * what was drawn goes with the bar, the request stays for the run's next event.
     */
    attach(): () => void {
      attached++;
      if (requestSignIn !== signInCount()) {
        dropping = false;
        set({ request: null });
      }
      core
        .getLastDir()
        .then((d) => {
          if (attached > 0 && typeof d === "string" && d !== "") set({ folder: d });
        })
        .catch(() => {});
      const off = core.onProgress(onProgress);
      return () => {
        attached--;
        off();
        estimateSeq++;
        showProgress(null);
        set({ paused: false, estimates: new Map() });
      };
    },

    /** Estimates follow the folder, the owner, the kind of view and the selected ids. */
    estimate(input: BarInput): void {
      const seq = ++estimateSeq;
      const folder = state.folder;
      if ((input.search && input.selection.size === 0) || !folder) {
        set({ estimates: new Map() });
        return;
      }
      const albums = chosenAlbums(input).map((a) => ({ id: a.id, title: a.title, count: a.photos }));
      core
        .estimateBackup(folder, albums, input.ownerName)
        .then((rows) => {
          if (seq !== estimateSeq) return;
          set({ estimates: new Map((Array.isArray(rows) ? rows : []).map((r) => [r.id, r.alreadySaved])) });
        })
        .catch(() => {
          if (seq === estimateSeq) set({ estimates: new Map() });
        });
    },

    chooseFolder,

    /**
     * Run pressed: true when the review may open, with a folder that can be written (asking for
     * another when the known one cannot).
     */
    async prepare(input: BarInput, folderTitle: string): Promise<boolean> {
      if (busy() || input.selection.size === 0 || itemCount(input) === 0) return false;
      let dir = state.folder;
      if (dir) {
        const writable = await core.checkDirWritable(dir).catch(() => false);
        if (writable !== true) dir = null;
      }
      return !!dir || !!(await chooseFolder(folderTitle));
    },

    /** Start pressed in the review: sends the request for the current selection. */
    start(input: BarInput, size: string, lang: string, now: Date, checkAll = false): void {
      if (!state.folder) return;
      send(buildRequest(input, size, state.folder, lang, now, checkAll), 0, itemCount(input));
    },

    /** Resume or Try again: the same request once more, counted on from the last progress. */
    resume(total: number, now: Date): void {
      const req = state.request;
      if (!req) return;
      send(restamp(req, now), latest?.completed ?? 0, latest?.total ?? total);
    },

    /** Stops the run and keeps it for Resume. */
    pause(): void {
      if (!busy() || state.paused) return;
      set({ paused: true });
      core.cancelDownload().catch(() => {});
    },

    /** Stops the run and forgets it, the pending job with it. */
    async cancel(): Promise<void> {
      if (!busy()) return;
      // A run that has not ended yet still sends events; its end is the last one dropped.
      dropping = !latest?.done;
      sent++;
      set({ paused: false, request: null });
      showProgress(null);
      await core.cancelDownload().catch(() => {});
      await core.clearPendingJob().catch(() => {});
    },

    /** Done on a finished run: the bar goes back to the selection, emptied. */
    done(): void {
      set({ request: null });
      showProgress(null);
      clearSelection();
    },

    /** Sends a request kept from an earlier run (the resume offer); its events show once they come. */
    resumeJob(job: DownloadRequest): void {
      dropping = false;
      setRequest(job);
      core.downloadAlbums(job).catch((e) => {
        if (isReauth(e)) signOutNow();
        else console.error("resume failed:", errorText(e));
      });
    },
  };
}

export type BackupRun = ReturnType<typeof createBackupRun>;

/** The page's one backup run. */
export const backupRun: BackupRun = createBackupRun();

/** The resume offer's Resume: the pending job runs again unchanged. */
export function resumePendingJob(): void {
  const job = takePendingJob();
  if (job) backupRun.resumeJob(job);
}

/** For the backup bar: the run's state, drawn again on every change, followed while shown. */
export function useBackupRun(): RunState {
  const [, bump] = useState(0);
  const seen = backupRun.getState();
  useEffect(() => {
    const off = backupRun.subscribe(() => bump((n) => n + 1));
    const detach = backupRun.attach();
    // A change between this render and the subscription would otherwise go unseen.
    if (backupRun.getState() !== seen) bump((n) => n + 1);
    return () => {
      detach();
      off();
    };
  }, []);
  return backupRun.getState();
}
