// The page's transitions against a scripted application: which commands run, and what the
// screens would show afterwards.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, handlers, named, script, settle } from "./scripted-app";

// The same module the test reads, also after vi.resetModules.
const app = await vi.hoisted(() => import("./scripted-app"));
vi.mock("../src/bridge", () => app);

type StateModule = typeof import("../src/state");
let st: StateModule;

const me = { user_nsid: "1@N01", username: "mira", fullname: "Mira K" };
const album = (id: string) => ({ id, title: id, photos: 3, videos: 0, is_virtual: false, kind: "set", cover_url: null });

beforeEach(async () => {
  script({
    restore_session: () => me,
    get_consent: () => "2026-06-29",
    get_recent_users: () => [],
    get_recent_searches: () => [],
    get_avatar: () => "https://icons.example/1.jpg",
    get_pending_job: () => null,
    list_albums: () => [album("a"), album("b")],
    list_user_albums: () => [album("u1")],
    own_key_status: () => ({ required: false, configured: false, hint: null }),
  });
  vi.resetModules();
  st = await import("../src/state");
});

afterEach(() => vi.useRealTimers());

async function started() {
  st.start();
  await settle();
  await settle();
}

describe("start-up and the screen gate", () => {
  it.each([
    ["2026-06-29", "yes"],
    ["2025-01-01", "no"],
    [null, "no"],
  ])("a stored terms version %j gives consent %s", async (version, want) => {
    handlers.get_consent = () => version;
    await started();
    expect(st.getState().consent).toBe(want);
  });

  it("treats failing start-up calls as nothing stored", async () => {
    handlers.restore_session = () => { throw "keychain locked"; };
    handlers.get_consent = () => { throw "unreadable"; };
    handlers.get_recent_users = () => { throw "x"; };
    await started();
    const s = st.getState();
    expect([s.booting, s.consent, s.session, s.recentUsers]).toEqual([false, "no", null, []]);
    expect(named("list_albums")).toHaveLength(0);
  });

  it("asks for the avatar only once the terms are accepted", async () => {
    handlers.get_consent = () => null;
    await started();
    expect(named("get_avatar")).toHaveLength(0);
    st.setConsent("yes");
    await settle();
    expect(named("get_avatar")).toHaveLength(1);
    expect(st.getState().avatar).toBe("https://icons.example/1.jpg");
  });
});

describe("views and the album cache", () => {
  it("returns to the own albums from the cache; refresh fetches again", async () => {
    await started();
    expect(st.getState().albums?.map((a) => a.id)).toEqual(["a", "b"]);
    st.setView({ kind: "user", nsid: "9@N09", username: "ana", realname: "" });
    await settle();
    expect(named("list_user_albums")).toEqual([{ name: "list_user_albums", args: { nsid: "9@N09" } }]);
    st.toggleSelected("u1");
    st.goHome();
    expect(st.getState().albums?.map((a) => a.id)).toEqual(["a", "b"]);
    expect(st.getState().selection.size).toBe(0);
    expect(named("list_albums")).toHaveLength(1);
    st.refreshView();
    expect(st.getState().albums).toBeNull();
    await settle();
    expect(named("list_albums")).toHaveLength(2);
    expect(named("get_pending_job")).toHaveLength(3);
  });

  it("caches a late list under its own view without showing it in the current one", async () => {
    await started();
    const slow = deferred<unknown>();
    handlers.list_user_albums = () => slow.promise;
    st.setView({ kind: "user", nsid: "9@N09", username: "ana", realname: "" });
    st.goHome();
    slow.resolve([album("late")]);
    await settle();
    expect(st.getState().albums?.map((a) => a.id)).toEqual(["a", "b"]);
    expect(st.getState().albumCache.get("user:9@N09")?.map((a) => a.id)).toEqual(["late"]);
  });

  it("does not cache a list that arrives after the user signed out", async () => {
    await started();
    const slow = deferred<unknown>();
    handlers.list_user_albums = () => slow.promise;
    st.setView({ kind: "user", nsid: "9@N09", username: "ana", realname: "" });
    st.signOutNow();
    slow.resolve([album("old")]);
    await settle();
    expect(st.getState().albumCache.size).toBe(0);
  });

  it("shows a list error above an empty list, and signs out on reauth_required without an error", async () => {
    handlers.list_albums = () => { throw "network error: refused"; };
    await started();
    expect(st.getState().loadError?.message).toBe("network error: refused");
    expect(st.getState().session).toEqual(me);

    handlers.search_photos = () => { throw { message: "reauth_required", code: "reauth_required" }; };
    st.setView({ kind: "search", query: "cats" });
    await settle();
    const s = st.getState();
    expect([s.session, s.loadError, s.view, s.albumCache.size]).toEqual([null, null, { kind: "self" }, 0]);
  });

  it("pages a search and appends the next page", async () => {
    await started();
    const photo = (id: string) => ({ id, title: id, thumb_url: null, owner_name: "", license_id: 0, license: "x", usable: false });
    handlers.search_photos = (a) => ({ photos: [photo(`p${a.page}`)], page: a.page, pages: 2, total: 2 });
    st.setView({ kind: "search", query: "cats" });
    await settle();
    st.loadMore();
    st.loadMore(); // ignored while the page is being fetched
    await settle();
    expect(named("search_photos").map((c) => c.args)).toEqual([{ query: "cats", page: 1 }, { query: "cats", page: 2 }]);
    expect(st.getState().results?.map((p) => p.id)).toEqual(["p1", "p2"]);
    expect(st.getState().paging).toEqual({ page: 2, pages: 2, total: 2 });
    expect(st.getState().pendingJob).toBeNull();
  });
});

describe("search field", () => {
  it("does nothing for blank input", async () => {
    await started();
    st.setSearchInput("  ");
    st.submitSearch();
    expect(st.getState().view).toEqual({ kind: "self" });
  });

  it("looks a member up once, switches to their albums and remembers them", async () => {
    await started();
    const lookup = deferred<unknown>();
    handlers.resolve_user = () => lookup.promise;
    handlers.add_recent_user = (a) => [a.user];
    st.setSearchMode("people");
    st.setSearchInput(" ana ");
    st.submitSearch();
    st.submitSearch(); // ignored while the lookup runs
    expect(named("resolve_user")).toEqual([{ name: "resolve_user", args: { input: "ana" } }]);
    lookup.resolve({ nsid: "9@N09", username: "ana", realname: "Ana C" });
    await settle();
    await settle();
    const s = st.getState();
    expect(s.view).toEqual({ kind: "user", nsid: "9@N09", username: "ana", realname: "Ana C" });
    expect([s.searchInput, s.lookingUp, s.recentUsers]).toEqual(["", false, [{ nsid: "9@N09", username: "ana", realname: "Ana C" }]]);
  });

  it("keeps the view and shows the lookup error when a member is not found", async () => {
    await started();
    handlers.resolve_user = () => { throw "No Flickr user with that username or URL"; };
    st.setSearchMode("people");
    st.setSearchInput("nobody");
    st.submitSearch();
    await settle();
    expect(st.getState().lookupError?.message).toBe("No Flickr user with that username or URL");
    expect(st.getState().view).toEqual({ kind: "self" });
  });

  it.each([
    ["the photo search mode", () => st.setSearchMode("photos")],
    ["another view", () => st.setView({ kind: "search", query: "cats" })],
    ["the own albums", () => st.goHome()],
  ])("forgets a failed lookup on leaving the people search for %s", async (_name, leave) => {
    await started();
    handlers.resolve_user = () => { throw { message: "No Flickr user with that username or URL", code: "user_not_found" }; };
    handlers.search_photos = () => ({ photos: [], page: 1, pages: 0, total: 0 });
    st.setSearchMode("people");
    st.setSearchInput("nobody");
    st.submitSearch();
    await settle();
    expect(st.getState().lookupError?.code).toBe("user_not_found");
    leave();
    await settle();
    expect(st.getState().lookupError).toBeNull();
  });

  it("keeps its own recent searches when the application cannot store them", async () => {
    handlers.get_recent_searches = () => ["a", "b", "c", "d", "e", "f"];
    handlers.search_photos = () => ({ photos: [], page: 1, pages: 0, total: 0 });
    handlers.add_recent_search = () => { throw "disk full"; };
    await started();
    st.setSearchInput("c");
    st.submitSearch();
    await settle();
    expect(st.getState().recentSearches).toEqual(["c", "a", "b", "d", "e", "f"]);
    expect(st.getState().searchInput).toBe("c");
  });
});

describe("sign-out", () => {
  it("shows the overlay for the delay, then logs out and forgets everything", async () => {
    await started();
    vi.useFakeTimers();
    handlers.logout = () => null;
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    st.startSignOut();
    st.startSignOut(); // already under way
    expect(st.getState().signOutDelay).toBe(1650);
    vi.advanceTimersByTime(1649);
    expect(named("logout")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(named("logout")).toHaveLength(1);
    await vi.runAllTimersAsync();
    const s = st.getState();
    expect([s.session, s.signOutDelay, s.albums, s.avatar, s.albumCache.size, s.consent]).toEqual([null, null, null, null, 0, "yes"]);
  });
});

describe("resume offer", () => {
  it("clears the pending job when dismissed", async () => {
    const job = { albums: [{ id: "a", title: "a", is_virtual: false, kind: "set" }], size: "Original", dest_dir: "/d", lang: "de" };
    handlers.get_pending_job = () => job;
    handlers.clear_pending_job = () => null;
    await started();
    expect(st.getState().pendingJob).toEqual(job);
    st.dismissPendingJob();
    expect(named("clear_pending_job")).toHaveLength(1);
    expect(st.getState().pendingJob).toBeNull();
  });
});

describe("own Flickr key", () => {
  const KEY = "0123456789abcdef0123456789abcdef";
  const SECRET = "0123456789abcdef";
  const noKey = { required: true, configured: false, hint: null };
  const kept = { required: true, configured: true, hint: "cdef" };

  it("asks the core at start, and takes a failing answer as no key needed", async () => {
    handlers.own_key_status = () => noKey;
    await started();
    expect(st.getState().ownKey).toEqual(noKey);

    handlers.own_key_status = () => { throw "keychain locked"; };
    vi.resetModules();
    st = await import("../src/state");
    await started();
    expect(st.getState().ownKey).toEqual({ required: false, configured: false, hint: null });
  });

  it("keeps nothing and passes the refusal on with its code and Flickr's reason", async () => {
    handlers.restore_session = () => null;
    handlers.own_key_status = () => noKey;
    await started();
    handlers.set_own_key = () => { throw { message: "oauth_problem=signature_invalid", code: "key_refused" }; };
    const e = await st.saveOwnKey(KEY, SECRET).catch((x: unknown) => x);
    expect(e).toMatchObject({ name: "CommandError", code: "key_refused", message: "oauth_problem=signature_invalid" });
    expect(named("set_own_key")).toEqual([{ name: "set_own_key", args: { key: KEY, secret: SECRET } }]);
    expect(named("own_key_status")).toHaveLength(1);
    expect(st.getState().ownKey).toEqual(noKey);
  });

  it("takes the new status after a saved key, so the sign-in button replaces the form", async () => {
    handlers.restore_session = () => null;
    handlers.own_key_status = () => noKey;
    await started();
    handlers.set_own_key = () => null;
    handlers.own_key_status = () => kept;
    await st.saveOwnKey(KEY, SECRET);
    expect(st.getState().ownKey).toEqual(kept);
    expect(named("restore_session")).toHaveLength(1); // nobody was signed in: nothing to ask
  });

  it.each([
    ["a different key ends the session", null, null],
    ["the same key keeps it", me, me],
  ])("changed from the account menu: %s", async (_, after, want) => {
    handlers.own_key_status = () => kept;
    await started();
    st.openKeyDialog(true);
    handlers.set_own_key = () => null;
    handlers.restore_session = () => after;
    await st.saveOwnKey(KEY, SECRET);
    const s = st.getState();
    expect([s.session, s.keyDialog, s.ownKey]).toEqual([want, false, kept]);
    if (!want) expect(s.albums).toBeNull();
  });

  it("forgetting the key signs out and brings the form back", async () => {
    handlers.own_key_status = () => kept;
    await started();
    expect(st.getState().session).toEqual(me);
    handlers.forget_own_key = () => null;
    handlers.own_key_status = () => noKey;
    await st.forgetOwnKey();
    const s = st.getState();
    expect([s.session, s.ownKey, s.consent]).toEqual([null, noKey, "yes"]);
  });

  it("keeps the status across a sign-out", async () => {
    handlers.own_key_status = () => kept;
    await started();
    st.signOutNow();
    expect(st.getState().ownKey).toEqual(kept);
  });
});
