// Development only (never part of the built page): an in-memory stand-in for the application so
// the screens can be worked on under Vite's server. Query parameters choose the starting point:
//   consent=current|old   session=1   pending=photos|albums   fail=list|reauth|lookup   wait=MS
//   key=none|kept   (a build without a service: the own-key form until a key is kept)
//   key=hosted|hosted-kept   (a build with a service, without or with a key of the person's own)
//   folder=PATH   run=preparing|failed   (what a started backup shows: checking, or failures)
//   browser=none   (sign-in finds no browser: the address is shown to open by hand)
// The stand-in takes any pair of Flickr's form as the own key, except that it refuses, as
// Flickr would, a secret that ends in 0.
import type { Album, RecentUser, SearchPhoto } from "../types";

const q = new URLSearchParams(location.search);
const wait = Number(q.get("wait") ?? 250);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function picture(w: number, h: number, hue: number): string {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},70%,72%)"/><stop offset="1" stop-color="hsl(${(hue + 50) % 360},60%,45%)"/></linearGradient></defs><rect width="100%" height="100%" fill="url(#g)"/><circle cx="${w * 0.7}" cy="${h * 0.3}" r="${Math.min(w, h) * 0.12}" fill="rgba(255,255,255,.7)"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

const shapes = [[640, 427], [480, 640], [640, 360], [640, 640], [640, 480], [427, 640]];
const titles = ["Iceland 2023", "Grandma’s 90th birthday", "Street photography — Tokyo", "Garden", "Wedding",
  "Kyoto in autumn", "Weekend hike", "Archive scans 1987–1992", "", "Berlin", "Snow", "Lisbon trams"];

const ownAlbums: Album[] = titles.map((title, i) => {
  const [w, h] = shapes[i % shapes.length];
  return { id: `set${i}`, title, photos: [120, 30, 1234, 8, 1, 56, 77, 980, 12, 44, 9, 310][i], videos: i % 4 === 0 ? 3 : 0,
    is_virtual: false, kind: "set", cover_url: i === 8 ? null : picture(w, h, i * 37) };
});
ownAlbums.push({ id: "notinset", title: "Not in any set", photos: 42, videos: 0, is_virtual: true, kind: "notinset", cover_url: picture(640, 427, 300) });

const memberAlbums: Album[] = [
  { id: "m1", title: "Portraits", photos: 64, videos: 0, is_virtual: false, kind: "set", cover_url: picture(480, 640, 20) },
  { id: "m2", title: "Landscapes", photos: 210, videos: 2, is_virtual: false, kind: "set", cover_url: picture(640, 360, 200) },
  { id: "photostream", title: "Photostream (all public)", photos: 1500, videos: 0, is_virtual: true, kind: "photostream", cover_url: picture(640, 427, 120) },
  { id: "favorites", title: "Favorites", photos: 1, videos: 0, is_virtual: true, kind: "favorites", cover_url: null },
];

const licences = ["All Rights Reserved", "Attribution License", "Attribution-NonCommercial-ShareAlike License", "No known copyright restrictions"];
function searchPage(query: string, page: number): { photos: SearchPhoto[]; page: number; pages: number; total: number } {
  const photos = Array.from({ length: 24 }, (_, i) => {
    const n = (page - 1) * 24 + i;
    const [w, h] = shapes[n % shapes.length];
    const lic = n % 4;
    return { id: `p${n}`, title: `${query} ${n}`, thumb_url: picture(w, h, n * 23), owner_name: "someone",
      license_id: lic === 0 ? 0 : lic + 3, license: licences[lic], usable: lic !== 0 };
  });
  return { photos, page, pages: 3, total: 72 };
}

let consent: string | null = q.get("consent") === "current" ? "2026-06-29" : q.get("consent") === "old" ? "2025-01-01" : null;
const me = { user_nsid: "12345@N01", username: "mira.k", fullname: q.get("name") ?? "Mira Kowalczyk" };
let session: typeof me | null = q.get("session") ? me : null;
let recentUsers: RecentUser[] = q.get("recent") ? [
  { nsid: "111@N02", username: "ansel", realname: "Ana María de la Cruz" },
  { nsid: "222@N02", username: "ananda", realname: "" },
  { nsid: "333@N02", username: "hiro_t", realname: "Hiroshi Tanaka" },
] : [];
let recentSearches: string[] = q.get("recent") ? ["northern lights", "kyoto temple", "Straßenbahn"] : [];
let pending: unknown = q.get("pending") === "photos"
  ? { albums: [], size: "Original", dest_dir: "/home/mira/Pictures/Flickr backup", photos: [{ id: "1", title: "a" }, { id: "2", title: "b" }, { id: "3", title: "c" }] }
  : q.get("pending") === "albums"
    ? { albums: [{ id: "set0", title: "Iceland 2023", is_virtual: false, kind: "set" }, { id: "set1", title: "x", is_virtual: false, kind: "set" }], size: "Original", dest_dir: "/home/mira/Pictures/Flickr backup" }
    : null;
const fail = q.get("fail");

const keyParam = q.get("key") ?? "hosted";
const keyRequired = keyParam === "none" || keyParam === "kept";
let ownKey: string | null = keyParam.endsWith("kept") ? "0123456789abcdef0123456789ab3f9c" : null;
let schedule = "off";
const KEY_FORM = /^[0-9a-f]{32}$/;
const SECRET_FORM = /^[0-9a-f]{16}$/;

const progressListeners = new Set<(p: unknown) => void>();
const addressListeners = new Set<(p: unknown) => void>();
const emit = (p: unknown) => setTimeout(() => progressListeners.forEach((h) => h(p)), 30);

const commands: Record<string, (a: any) => unknown> = {
  restore_session: () => session,
  get_consent: () => consent,
  accept_tos: (a) => { consent = a.version; return null; },
  login: async () => {
    if (keyRequired && !ownKey) throw "sign-in needs a Flickr API key of your own; none is set";
    if (q.get("browser") === "none") {
      await sleep(300);
      addressListeners.forEach((h) => h({ url: "https://www.flickr.com/services/oauth/authorize?oauth_token=72157720000000000-0123456789abcdef&perms=read", opened: false }));
      await sleep(600_000);
    }
    await sleep(1500);
    session = me;
    return me;
  },
  own_key_status: () => ({ required: keyRequired, configured: ownKey !== null, hint: ownKey ? ownKey.slice(-4) : null }),
  set_own_key: async (a) => {
    if (!KEY_FORM.test(a.key)) throw "the key is 32 characters, digits and the letters a to f, as Flickr shows it";
    if (!SECRET_FORM.test(a.secret)) throw "the secret is 16 characters, digits and the letters a to f, as Flickr shows it";
    await sleep(wait);
    if (a.secret.endsWith("0")) throw { message: "oauth_problem=signature_invalid", code: "key_refused" };
    if (a.key !== ownKey) session = null;
    ownKey = a.key;
    return null;
  },
  schedule_status: () => ({ available: true, schedule, next: schedule === "off" ? null : "Thu 2026-12-17 03:12:40 CET" }),
  set_schedule: (a) => { schedule = a.schedule; return null; },
  forget_own_key: () => { ownKey = null; session = null; return null; },
  logout: () => { session = null; pending = null; return null; },
  get_avatar: () => null,
  get_recent_users: () => recentUsers,
  get_recent_searches: () => recentSearches,
  add_recent_user: (a) => (recentUsers = [a.user, ...recentUsers.filter((u) => u.nsid !== a.user.nsid)].slice(0, 6)),
  add_recent_search: (a) => (recentSearches = [a.query, ...recentSearches.filter((s) => s !== a.query)].slice(0, 6)),
  list_albums: () => {
    if (fail === "list") throw { message: "network error: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9", code: "network" };
    if (fail === "reauth") throw { message: "reauth_required", code: "reauth_required" };
    return ownAlbums;
  },
  list_user_albums: () => memberAlbums,
  resolve_user: (a) => {
    if (fail === "lookup" || a.input === "nobody") throw { message: "No Flickr user with that username or URL", code: "user_not_found" };
    return { nsid: "777@N05", username: a.input, realname: a.input === "ansel" ? "Ana María de la Cruz" : "" };
  },
  search_photos: (a) => searchPage(a.query, a.page ?? 1),
  get_pending_job: () => pending,
  clear_pending_job: () => { pending = null; return null; },
  download_albums: async () => {
    const total = 539;
    if (q.get("run") === "preparing") {
      emit({ completed: 0, total, done: false, error: null, blocked: 0, cancelled: false, preparing: true, prepared: 25 });
      return null;
    }
    await sleep(50);
    emit({ completed: 420, total, done: true, error: "119 file(s) failed (mostly: rate_limited)", blocked: 0, cancelled: false,
      error_code: "rate_limited",
      fail_reasons: [{ reason: "HTTP status 429", code: "rate_limited", count: 100 },
        { reason: "network error: Server returned nothing (no headers, no data)", code: "network", count: 17 },
        { reason: "No space left on device (os error 28)", code: "disk_full", count: 1 }, { reason: "HTTP status 410", code: "media_refused", count: 1 }] });
    return null;
  },
  get_last_dir: () => q.get("folder"),
  set_last_dir: () => null,
  check_dir_writable: () => true,
  estimate_backup: (a) => a.albums.map((x: { id: string; count: number }, i: number) => ({ id: x.id, alreadySaved: i === 0 ? x.count : 0 })),
  reveal_dir: () => null,
  cancel_download: () => null,
  open_legal: () => null,
  quit_app: () => null,
  portable_mode: () => false,
};

window.__TESSARY__ = {
  async invoke(name, args = {}) {
    await sleep(name.startsWith("list") || name === "search_photos" || name === "resolve_user" ? wait : 20);
    const c = commands[name];
    if (!c) throw `command not available: ${name}`;
    return c(args);
  },
  listen: (event, handler) => {
    const set = event === "download://progress" ? progressListeners : event === "login://address" ? addressListeners : null;
    if (!set) return () => {};
    set.add(handler);
    return () => void set.delete(handler);
  },
  shell: {
    info: async () => ({ os: q.get("os") ?? "linux", systemTitleBar: q.get("titlebar") !== "0", fileManager: q.get("fm") ?? null }),
    pickFolder: async () => null,
    message: async () => false,
    restart: async () => {},
    window: { minimize: async () => null, toggleMaximize: async () => null, close: async () => null, startDrag: async () => null },
    update: { check: async () => null, install: async () => null },
  },
};
