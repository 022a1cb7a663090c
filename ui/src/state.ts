// The page's root state and every transition of it. Runs on the page's single script thread;
// commands are awaited, and an answer that arrives after its view was left only updates the
// album cache, never what the current view shows.
import { useEffect, useState } from "preact/hooks";
import * as core from "./commands";
import type { Album, DownloadRequest, OwnKeyStatus, RecentUser, SearchPhoto, SessionInfo } from "./types";
import { toCommandError } from "./errors";
import { isReauth, pushRecentSearch, signOutDelay } from "./logic/misc";

/** The terms version this page asks the user to accept. */
export const TERMS_VERSION = "2026-06-29";

export type View =
  | { kind: "self" }
  | { kind: "user"; nsid: string; username: string; realname: string }
  | { kind: "search"; query: string };

export type SearchMode = "photos" | "people";

export interface Paging {
  page: number;
  pages: number;
  total: number;
}

export interface State {
  session: SessionInfo | null;
  booting: boolean;
  consent: "unknown" | "yes" | "no";
  view: View;
  albums: Album[] | null;
  results: SearchPhoto[] | null;
  paging: Paging | null;
  loadingMore: boolean;
  /** The failure of the last load of the view, shown above the content. */
  loadError: core.CommandError | null;
  selection: ReadonlySet<string>;
  pendingJob: DownloadRequest | null;
  searchMode: SearchMode;
  searchInput: string;
  lookingUp: boolean;
  lookupError: core.CommandError | null;
  recentUsers: RecentUser[];
  recentSearches: string[];
  avatar: string | null;
  signOutDelay: number | null;
  albumCache: ReadonlyMap<string, Album[]>;
  refresh: number;
  /** Whether the build needs the person's own Flickr key and whether one is kept; null until known. */
  ownKey: OwnKeyStatus | null;
  /** The own-key form is open over the main screen (from the account menu). */
  keyDialog: boolean;
}

/** What the page assumes when the core cannot say: the build's sign-in works as it is. */
const NO_KEY_NEEDED: OwnKeyStatus = { required: false, configured: false, hint: null };

function initialState(): State {
  return {
    session: null,
    booting: true,
    consent: "unknown",
    view: { kind: "self" },
    albums: null,
    results: null,
    paging: null,
    loadingMore: false,
    loadError: null,
    selection: new Set(),
    pendingJob: null,
    searchMode: "photos",
    searchInput: "",
    lookingUp: false,
    lookupError: null,
    recentUsers: [],
    recentSearches: [],
    avatar: null,
    signOutDelay: null,
    albumCache: new Map(),
    refresh: 0,
    ownKey: null,
    keyDialog: false,
  };
}

let state: State = initialState();
const subscribers = new Set<() => void>();

export function getState(): State {
  return state;
}

function set(patch: Partial<State>): void {
  state = { ...state, ...patch };
  for (const s of [...subscribers]) s();
}

/** Re-renders the calling component on every state change. */
export function useAppState(): State {
  const [, bump] = useState(0);
  const seen = state;
  useEffect(() => {
    const s = () => bump((n) => n + 1);
    subscribers.add(s);
    // A change between this render and the subscription would otherwise go unseen.
    if (state !== seen) s();
    return () => void subscribers.delete(s);
  }, []);
  return state;
}

export function viewKey(view: View): string | null {
  if (view.kind === "self") return "self";
  if (view.kind === "user") return `user:${view.nsid}`;
  return null;
}

// Increased by every load of a view; an answer applies to the screen only while its number is current.
let loadSeq = 0;
// Increased by every sign-out; a list that arrives for an earlier sign-in is not cached.
let epoch = 0;

/** Changes with every sign-out: what was kept for one sign-in is not used in the next. */
export function signInCount(): number {
  return epoch;
}

/**
 * Routes a failed call: the code "reauth_required" signs out at once and the caller
 * shows nothing; otherwise the failure (its text and code) is handed back for the caller's own place.
 */
function route(e: unknown): core.CommandError | null {
  if (isReauth(e)) {
    signOutNow();
    return null;
  }
  return toCommandError(e);
}

// ---- start-up ----

export function start(): void {
  core.restoreSession()
    .then((s) => setSession(s ?? null))
    .catch(() => setSession(null))
    .finally(() => set({ booting: false }));
  void refreshOwnKey();
  core.getConsent()
    .then((v) => setConsent(v === TERMS_VERSION ? "yes" : "no"))
    .catch(() => setConsent("no"));
  core.getRecentUsers()
    .then((l) => Array.isArray(l) && set({ recentUsers: l }))
    .catch(() => {});
  core.getRecentSearches()
    .then((l) => Array.isArray(l) && set({ recentSearches: l }))
    .catch(() => {});
}

export function setConsent(consent: "yes" | "no"): void {
  const becameYes = consent === "yes" && state.consent !== "yes";
  set({ consent });
  if (becameYes) askAvatar();
}

/** A session established while the terms are accepted asks for the user's buddy icon. */
function askAvatar(): void {
  const s = state.session;
  if (!s || state.consent !== "yes") return;
  core.getAvatar()
    .then((url) => {
      if (state.session?.user_nsid === s.user_nsid) set({ avatar: url || null });
    })
    .catch(() => {});
}

export function setSession(session: SessionInfo | null): void {
  set({ session });
  if (session) askAvatar();
  loadView();
}

// ---- the person's own Flickr key ----

/** Asks the core again whether a key is needed and kept; a failure counts as no key needed. */
export function refreshOwnKey(): Promise<void> {
  return core.ownKeyStatus()
    .then((k) => set({ ownKey: k }))
    .catch(() => set({ ownKey: state.ownKey ?? NO_KEY_NEEDED }));
}

/**
 * Keeps the pair in the core, which checks it with Flickr first; rejects with the core's error
 * and changes nothing then. A key other than the one kept ends the session in the core, so a
 * signed-in page asks whether its session survived and signs out when it did not.
 */
export async function saveOwnKey(key: string, secret: string): Promise<void> {
  await core.setOwnKey(key, secret);
  await refreshOwnKey();
  if (state.session) {
    const still = await core.restoreSession().catch(() => null);
    if (!still) signOutNow();
  }
  set({ keyDialog: false });
}

/** Removes the kept key; the core signs out with it, and so does the page. */
export async function forgetOwnKey(): Promise<void> {
  await core.forgetOwnKey();
  signOutNow();
  await refreshOwnKey();
}

export function openKeyDialog(open: boolean): void {
  set({ keyDialog: open });
}

// ---- views ----

export function setView(view: View): void {
  // A failed lookup belongs to the people search it answered: it goes when the view changes.
  set({ view, lookupError: null });
  loadView();
}

export function goHome(): void {
  setView({ kind: "self" });
}

export function refreshView(): void {
  const key = viewKey(state.view);
  if (key) {
    const cache = new Map(state.albumCache);
    cache.delete(key);
    set({ albumCache: cache });
  }
  set({ refresh: state.refresh + 1 });
  loadView();
}

function loadView(): void {
  const seq = ++loadSeq;
  const signIn = epoch;
  const current = () => seq === loadSeq;
  set({ loadError: null, selection: new Set() });
  if (!state.session) {
    set({ albums: null, results: null, paging: null });
    return;
  }
  const view = state.view;
  if (view.kind === "search") {
    set({ albums: null, results: null, paging: null, pendingJob: null, loadingMore: false });
    core.searchPhotos(view.query, 1)
      .then((r) => {
        if (current()) set({ results: r.photos, paging: { page: r.page, pages: r.pages, total: r.total } });
      })
      .catch((e) => {
        const msg = route(e);
        if (msg !== null && current()) set({ loadError: msg });
      });
    return;
  }
  set({ results: null, paging: null, loadingMore: false });
  if (view.kind === "self") {
    core.getPendingJob()
      .then((job) => {
        if (current()) set({ pendingJob: job ?? null });
      })
      .catch(() => {});
  } else {
    set({ pendingJob: null });
  }
  const key = viewKey(view)!;
  const cached = state.albumCache.get(key);
  if (cached) {
    set({ albums: cached });
    return;
  }
  set({ albums: null });
  const call =
    view.kind === "self" ? core.listAlbums() : core.listUserAlbums(view.nsid);
  call
    .then((list) => {
      const albums = Array.isArray(list) ? list : [];
      if (signIn !== epoch) return;
      const cache = new Map(state.albumCache);
      cache.set(key, albums);
      set({ albumCache: cache });
      if (current()) set({ albums });
    })
    .catch((e) => {
      const msg = route(e);
      if (msg !== null && current()) set({ loadError: msg });
    });
}

export function loadMore(): void {
  const { view, loadingMore, paging } = state;
  if (view.kind !== "search" || loadingMore || !paging) return;
  const seq = loadSeq;
  set({ loadingMore: true });
  core.searchPhotos(view.query, paging.page + 1)
    .then((r) => {
      if (seq !== loadSeq) return;
      set({
        results: [...(state.results ?? []), ...r.photos],
        paging: { page: r.page, pages: r.pages, total: r.total },
      });
    })
    .catch((e) => {
      const msg = route(e);
      if (msg !== null && seq === loadSeq) set({ loadError: msg });
    })
    .finally(() => {
      if (seq === loadSeq) set({ loadingMore: false });
    });
}

// ---- search field ----

export function setSearchMode(searchMode: SearchMode): void {
  set(searchMode === "people" ? { searchMode } : { searchMode, lookupError: null });
}

export function setSearchInput(searchInput: string): void {
  set({ searchInput });
}

export function submitSearch(): void {
  const query = state.searchInput.trim();
  if (!query || state.lookingUp) return;
  if (state.searchMode === "people") {
    set({ lookingUp: true, lookupError: null });
    core.resolveUser(query)
      .then((u) => {
        setView({ kind: "user", nsid: u.nsid, username: u.username, realname: u.realname });
        set({ searchInput: "" });
        rememberUser(u);
      })
      .catch((e) => {
        const msg = route(e);
        if (msg !== null) set({ lookupError: msg });
      })
      .finally(() => set({ lookingUp: false }));
    return;
  }
  searchPhotos(query);
}

function searchPhotos(query: string): void {
  setView({ kind: "search", query });
  core.addRecentSearch(query)
    .then((list) => set({ recentSearches: Array.isArray(list) ? list : pushRecentSearch(state.recentSearches, query) }))
    .catch(() => set({ recentSearches: pushRecentSearch(state.recentSearches, query) }));
}

function rememberUser(u: RecentUser): void {
  core.addRecentUser(u)
    .then((list) => Array.isArray(list) && set({ recentUsers: list }))
    .catch(() => {});
}

export function pickRecentUser(u: RecentUser): void {
  set({ lookupError: null });
  setView({ kind: "user", nsid: u.nsid, username: u.username, realname: u.realname });
  rememberUser(u);
}

export function pickRecentSearch(query: string): void {
  set({ searchInput: query });
  searchPhotos(query);
}

// ---- selection ----

export function toggleSelected(id: string): void {
  const selection = new Set(state.selection);
  if (!selection.delete(id)) selection.add(id);
  set({ selection });
}

export function selectAll(): void {
  const ids = state.view.kind === "search" ? (state.results ?? []).map((p) => p.id) : (state.albums ?? []).map((a) => a.id);
  set({ selection: new Set(ids) });
}

/** The selection replaced as a whole (a range or everything, chosen from the keyboard). */
export function setSelection(selection: Set<string>): void {
  set({ selection });
}

export function clearSelection(): void {
  set({ selection: new Set() });
}

// ---- resume offer ----

/** The pending job taken out of the offer, to run again; null when there is none. */
export function takePendingJob(): DownloadRequest | null {
  const job = state.pendingJob;
  if (job) set({ pendingJob: null });
  return job;
}

export function dismissPendingJob(): void {
  set({ pendingJob: null });
  core.clearPendingJob().catch(() => {});
}

// ---- sign-out ----

/** The top bar's sign-out: an overlay for a short while, then the core forgets the session. */
export function startSignOut(): void {
  if (state.signOutDelay !== null) return;
  const delay = signOutDelay();
  set({ signOutDelay: delay });
  setTimeout(() => {
    core.logout()
      .catch(() => {})
      .finally(() => signOutNow());
  }, delay);
}

/** Forgets everything the signed-in user saw; the gate then shows the sign-in screen. */
export function signOutNow(): void {
  loadSeq++;
  epoch++;
  const keep = { booting: state.booting, consent: state.consent, ownKey: state.ownKey };
  state = { ...initialState(), ...keep };
  for (const s of [...subscribers]) s();
}
