import { describe, expect, it } from "vitest";
import { formatNumber, text, type Lang, type TextKey, type TextVars } from "../src/i18n";
import {
  buildRequest, derive, fileManagerName, finishedTexts, itemCount, percent, reasonsLine, restamp, retryMayHelpAfter, runLabel, selectionKey, startedAt,
  type BarInput,
} from "../src/logic/backup";
import type { Album, Progress, SearchPhoto } from "../src/types";

const album = (id: string, photos: number, extra: Partial<Album> = {}): Album => ({
  id, title: `T${id}`, photos, videos: 0, is_virtual: false, kind: "set", cover_url: null, ...extra,
});
const photo = (id: string): SearchPhoto => ({
  id, title: `P${id}`, thumb_url: null, owner_name: "x", license_id: 4, license: "CC BY", usable: true,
});
const tr = (lang: Lang) => (key: TextKey, vars?: TextVars) => text(lang, key, vars);
const fmt = (lang: Lang) => (n: number) => formatNumber(n, lang);
const progress = (p: Partial<Progress>): Progress => ({
  completed: 0, total: 0, done: false, error: null, blocked: 0, cancelled: false, preparing: false, prepared: 0, ...p,
});
const NOW = new Date(2024, 4, 1, 9, 30, 12);

describe("the request", () => {
  const albums = [album("1", 120), album("2", 30, { is_virtual: true, kind: "notinset", title: "Not in any set" }), album("3", 7)];

  it("lists the chosen albums in list order; the own view leaves out owner name and nsid", () => {
    const input: BarInput = { search: false, albums, results: [], selection: new Set(["3", "1"]), ownerName: null, ownerNsid: null };
    const req = buildRequest(input, "Large 1600", "/b", "de", NOW);
    expect(JSON.stringify(req)).toBe(JSON.stringify({
      albums: [
        { id: "1", title: "T1", is_virtual: false, kind: "set", photos: 120, videos: 0 },
        { id: "3", title: "T3", is_virtual: false, kind: "set", photos: 7, videos: 0 },
      ],
      size: "Large 1600", dest_dir: "/b", open_when_done: false, started_at: "2024-05-01 09:30:12", lang: "de",
    }));
    expect(itemCount(input)).toBe(127);
  });

  it("names another member's albums with their name and nsid", () => {
    const input: BarInput = {
      search: false, albums, results: [], selection: new Set(["2"]), ownerName: "jberg_photos", ownerNsid: "21098765@N02",
    };
    const req = buildRequest(input, "Original", "/b", "en", NOW);
    expect(Object.keys(req)).toEqual(["albums", "size", "dest_dir", "owner_name", "owner_nsid", "open_when_done", "started_at", "lang"]);
    expect(req.albums).toEqual([{ id: "2", title: "Not in any set", is_virtual: true, kind: "notinset", photos: 30, videos: 0 }]);
    expect([req.owner_name, req.owner_nsid]).toEqual(["jberg_photos", "21098765@N02"]);
  });

  it("carries each album's stamp and counts as the album list gave them, and check_all only when asked", () => {
    const listed = [album("5", 40, { videos: 2, date_update: "1714550400" }), album("6", 3), album("7", 0, { date_update: "" })];
    const input: BarInput = { search: false, albums: listed, results: [], selection: new Set(["5", "6", "7"]), ownerName: null, ownerNsid: null };
    const cases: [string, boolean | undefined, object][] = [
      ["a plain run", undefined, {}],
      ["check_all off", false, {}],
      ["check_all on", true, { check_all: true }],
    ];
    for (const [name, checkAll, extra] of cases) {
      const req = checkAll === undefined ? buildRequest(input, "Original", "/b", "en", NOW) : buildRequest(input, "Original", "/b", "en", NOW, checkAll);
      expect(JSON.stringify(req), name).toBe(JSON.stringify({
        albums: [
          { id: "5", title: "T5", is_virtual: false, kind: "set", photos: 40, videos: 2, date_update: "1714550400" },
          { id: "6", title: "T6", is_virtual: false, kind: "set", photos: 3, videos: 0 },
          { id: "7", title: "T7", is_virtual: false, kind: "set", photos: 0, videos: 0, date_update: "" },
        ],
        size: "Original", dest_dir: "/b", open_when_done: false, started_at: "2024-05-01 09:30:12", lang: "en", ...extra,
      }));
      // Try again sends the same request, check_all included.
      expect(restamp(req, NOW), name).toEqual(req);
    }
  });

  it("sends the selected search results in result order with an empty album list", () => {
    const results = [photo("a"), photo("b"), photo("c")];
    const input: BarInput = {
      search: true, albums: [], results, selection: new Set(["c", "a"]), ownerName: text("ja", "search.searchLabel", { query: "fjord" }),
      ownerNsid: null,
    };
    const req = buildRequest(input, "Small", "/s", "ja", NOW);
    expect(JSON.stringify(req)).toBe(JSON.stringify({
      albums: [], photos: [{ id: "a", title: "Pa" }, { id: "c", title: "Pc" }], size: "Small", dest_dir: "/s",
      owner_name: "検索 - fjord", open_when_done: false, started_at: "2024-05-01 09:30:12", lang: "ja",
    }));
    expect(itemCount(input)).toBe(2);
  });

  it("stamps local time zero-padded, and a restamp changes nothing else", () => {
    expect(startedAt(new Date(2026, 11, 31, 23, 5, 9))).toBe("2026-12-31 23:05:09");
    expect(startedAt(new Date(987, 0, 2, 0, 0, 0))).toBe("0987-01-02 00:00:00");
    const input: BarInput = { search: false, albums, results: [], selection: new Set(["1"]), ownerName: null, ownerNsid: null };
    const first = buildRequest(input, "Original", "/b", "en", NOW);
    const again = restamp(first, new Date(2024, 4, 1, 10, 0, 0));
    expect({ ...again, started_at: first.started_at }).toEqual(first);
    expect(again.started_at).toBe("2024-05-01 10:00:00");
  });

  it("compares selections by their sorted ids", () => {
    expect(selectionKey(new Set(["b", "a", "c"]))).toBe(selectionKey(new Set(["c", "b", "a"])));
  });
});

describe("derived states", () => {
  it.each([
    ["nothing", null, false, { form: "idle", running: false, finished: false, busy: false, preparing: false }],
    ["preparing", progress({ total: 9, preparing: true }), false, { form: "running", running: true, busy: true, preparing: true }],
    ["checking after some completed", progress({ total: 9, completed: 1, preparing: true }), false, { form: "running", preparing: false }],
    ["paused while running", progress({ total: 9, completed: 3 }), true, { form: "paused", running: false, busy: true }],
    ["paused, run ended", progress({ total: 9, done: true, cancelled: true }), true, { form: "paused", busy: true, finished: false }],
    ["finished", progress({ total: 9, completed: 9, done: true }), false, { form: "finished", finished: true, busy: false }],
    ["stopped elsewhere", progress({ total: 9, done: true, cancelled: true }), false, { form: "idle", finished: false, busy: false }],
  ] as const)("%s", (_name, p, paused, want) => {
    expect(derive(p, paused)).toMatchObject(want);
  });

  it("rounds the percentage and shows 0 for a total of 0", () => {
    expect([percent(0, 0), percent(5, 0), percent(1, 3), percent(2, 3), percent(1, 200), percent(7, 7)]).toEqual([0, 0, 33, 67, 1, 100]);
  });
});

describe("the selection's count", () => {
  const withVideos = [album("1", 501, { videos: 19 }), album("2", 30), album("3", 7)];
  const input = (ids: string[]): BarInput => ({ search: false, albums: withVideos, results: [], selection: new Set(ids), ownerName: null, ownerNsid: null });

  it.each([
    ["photos only", ["2", "3"], 37, "Run backup · 37 photos"],
    ["an album with videos counts them, in words that say so", ["1", "2"], 550, "Run backup · 550 photos & videos"],
    ["nothing chosen", [], 0, "Run backup"],
  ])("%s", (_name, ids, count, label) => {
    expect(itemCount(input(ids))).toBe(count);
    expect(runLabel(input(ids), tr("en"))).toBe(label);
  });
});

describe("outcome texts", () => {
  const reasons = [{ reason: "HTTP status 429", code: "rate_limited", count: 3 }, { reason: "network error: timeout", code: "network", count: 1 }];

  it("names the reasons of the worked example in every language", () => {
    expect(reasonsLine(reasons, tr("en"), fmt("en"))).toBe(
      "3 × Flickr rate-limited the requests — wait a minute and try again · 1 × the connection failed — check your network and try again",
    );
    expect(reasonsLine(reasons, tr("de"), fmt("de"))).toBe(
      "3 × Flickr hat die Anfragen gedrosselt — warten Sie eine Minute und versuchen Sie es erneut · "
      + "1 × Verbindung fehlgeschlagen — prüfen Sie Ihr Netzwerk und versuchen Sie es erneut",
    );
    expect(reasonsLine(reasons, tr("ja"), fmt("ja"))).toBe(
      "3 × Flickr にレート制限されました — 少し待ってから再試行してください · 1 × 接続に失敗しました — ネットワークを確認して再試行してください",
    );
  });

  it("words each reason by its code alone and adds up reasons worded alike", () => {
    const line = reasonsLine(
      [
        { reason: "HTTP status 429", code: "rate_limited", count: 1234 },
        { reason: "no downloadable size", code: "no_size", count: 2 },
        // Words that look like another kind do not make it one: the code decides.
        { reason: "Auf dem Gerät ist kein Speicherplatz mehr verfügbar", code: "disk_full", count: 1 },
        { reason: "No space left on device", code: null, count: 1 },
        { reason: "Permission denied (os error 13)", code: "not_writable", count: 1 },
        { reason: "Read-only file system (os error 30)", code: "not_writable", count: 1 },
        { reason: "HTTP status 404", code: "media_refused", count: 5 },
        { reason: "HTTP status 503", code: "media_host", count: 1 },
        { reason: "a kind of a newer core", code: "something_new", count: 1 },
      ],
      tr("de"), fmt("de"),
    );
    expect(line).toBe("1.234 × Flickr hat die Anfragen gedrosselt — warten Sie eine Minute und versuchen Sie es erneut · "
      + "8 × konnte nicht gesichert werden · "
      + "2 × Flickr bietet keine herunterladbare Größe · "
      + "2 × in den Ordner darf nicht geschrieben werden — wählen Sie einen anderen · "
      + "1 × der Datenträger ist voll — schaffen Sie Platz und versuchen Sie es erneut");
  });

  it("reads a reset connection, a 404 and a 503 as three items not saved, beside what was saved", () => {
    const failed = progress({ done: true, total: 60, completed: 60, blocked: 1, error: "3 file(s) failed (mostly: x)",
      fail_reasons: [{ reason: "Connection reset by peer", code: null, count: 1 },
        { reason: "HTTP status 404", code: "media_refused", count: 1 }, { reason: "HTTP status 503", code: "media_host", count: 1 }] });
    const texts = finishedTexts(failed, false, null, tr("en"), fmt("en"));
    expect(texts.subtitle).toBe("3 × could not be saved");
    expect(texts.counts).toBe("56 saved · 3 not saved");
    expect(finishedTexts(failed, false, null, tr("de"), fmt("de")).counts).toBe("56 gesichert · 3 nicht gesichert");
    expect(finishedTexts(failed, false, null, tr("ja"), fmt("ja")).counts).toBe("56 件を保存 · 3 件は未保存");
  });

  it.each([
    ["a connection that failed", [{ reason: "x", code: "network", count: 1 }], null, true],
    ["a busy media server beside a refused file", [{ reason: "x", code: "media_refused", count: 4 }, { reason: "y", code: "media_host", count: 1 }], null, true],
    ["a rate limit", [{ reason: "x", code: "rate_limited", count: 1 }], null, true],
    ["no downloadable size", [{ reason: "no downloadable size", code: "no_size", count: 2 }], null, false],
    ["a refused file and a folder that may not be written", [{ reason: "x", code: "media_refused", count: 1 }, { reason: "y", code: "not_writable", count: 1 }], null, false],
    ["words of a network failure without its code", [{ reason: "network error: timeout", code: null, count: 1 }], null, false],
    ["a run's error of the network", [], "network", true],
    ["a run's error of no known kind", [], null, false],
  ] as const)("offers to try again after %s: %s", (_name, failReasons, errorCode, want) => {
    expect(retryMayHelpAfter(progress({ done: true, error: "e", error_code: errorCode, fail_reasons: [...failReasons] }))).toBe(want);
  });

  it.each([
    ["reasons", progress({ done: true, total: 10, completed: 10, error: "4 file(s) failed", fail_reasons: reasons }), false,
      { ok: false, title: "Backup finished with errors",
        subtitle: "3 × Flickr rate-limited the requests — wait a minute and try again · 1 × the connection failed — check your network and try again",
        details: "4 file(s) failed\n3 × HTTP status 429\n1 × network error: timeout", counts: "6 saved · 4 not saved" }],
    ["a bare error's words decide nothing", progress({ done: true, error: "network error: refused" }), false,
      { ok: false, title: "Backup finished with an error",
        subtitle: "Something went wrong. Try again; the details say what happened.", details: "network error: refused", counts: null }],
    ["a run's error of Flickr, by its code", progress({ done: true, error: "flickr error: Photoset not found", error_code: "flickr" }), false,
      { ok: false, title: "Backup finished with an error",
        subtitle: "Flickr could not answer the request right now. Try again in a few minutes.", details: "flickr error: Photoset not found", counts: null }],
    ["a start refused with a code", progress({ done: true, error: "No space left on device (os error 28)", error_code: "disk_full" }), false,
      { ok: false, title: "Backup finished with an error",
        subtitle: "The disk is full. Free some space or choose another folder, then try again.", details: "No space left on device (os error 28)", counts: null }],
    ["items with skipped", progress({ done: true, total: 25, completed: 25, blocked: 2 }), false,
      { ok: true, title: "Backed up 25 items · 2 skipped", subtitle: "/dest", details: null, counts: null }],
    ["photos of a search", progress({ done: true, total: 1500, completed: 1500 }), true,
      { ok: true, title: "Backed up 1,500 photos", subtitle: "/dest", details: null, counts: null }],
    ["error with skipped, of no known kind", progress({ done: true, error: "x", blocked: 1 }), false,
      { ok: false, title: "Backup finished with an error · 1 skipped",
        subtitle: "Something went wrong. Try again; the details say what happened.", details: "x", counts: null }],
  ] as const)("finished bar: %s", (_name, p, search, want) => {
    expect(finishedTexts(p, search, "/dest", tr("en"), fmt("en"))).toEqual(want);
  });

  it("shares one Japanese title for one and several errors", () => {
    const one = finishedTexts(progress({ done: true, error: "x" }), false, null, tr("ja"), fmt("ja")).title;
    const many = finishedTexts(progress({ done: true, error: "x", fail_reasons: reasons }), false, null, tr("ja"), fmt("ja")).title;
    expect(one).toBe(many);
  });

  it("names the file manager the shell reports, else by platform", () => {
    expect(fileManagerName("Files", "linux", "Mozilla/5.0 (X11; Linux x86_64)")).toBe("Files");
    expect(fileManagerName(null, "macos", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)")).toBe("Finder");
    expect(fileManagerName(null, "windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)")).toBe("File Explorer");
    // A Linux shell that knows no file manager promises none.
    expect(fileManagerName(null, "linux", "Mozilla/5.0 (X11; Linux x86_64)")).toBeNull();
  });
});
