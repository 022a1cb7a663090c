// The page's typed commands against the core's own command table (read from its source): every
// command there has a function here, and each function sends exactly the argument names the
// core's handler decodes, all the required ones among them. Failures reach callers as a
// CommandError carrying the core's text unchanged.
import { beforeEach, describe, expect, it, vi } from "vitest";

const sent: { name: string; args: Record<string, unknown> }[] = [];
let answer: (name: string) => Promise<unknown> = () => Promise.resolve(null);

vi.mock("../src/bridge", () => ({
  invoke: (name: string, args: Record<string, unknown>) => {
    sent.push({ name, args });
    return answer(name);
  },
}));

// The core's table itself, as text.
import source from "../../src/app/commands.cpp?raw";
import * as core from "../src/commands";
import { isReauth } from "../src/logic/misc";
import type { DownloadRequest } from "../src/types";

interface CoreCommand {
  required: string[];
  optional: string[];
}

// Each row of the table and the argument names its handler reads: `args.string("nsid")` is
// required, `args.optional_u32("page")` is not.
function coreTable(): Map<string, CoreCommand> {
  const table = new Map<string, CoreCommand>();
  for (const [, name, handler] of source.matchAll(/\{"(\w+)", k(?:Task|Immediate), (\w+)\}/g)) {
    const start = source.indexOf(`Result<Thunk> ${handler}(App&`);
    expect(start, `handler ${handler}`).toBeGreaterThanOrEqual(0);
    const body = source.slice(start, source.indexOf("return Thunk(", start));
    const cmd: CoreCommand = { required: [], optional: [] };
    for (const [, method, key] of body.matchAll(/args\.(\w+)(?:<[^(]*>)?\(\s*"(\w+)"/g)) {
      (method.startsWith("optional_") ? cmd.optional : cmd.required).push(key);
    }
    table.set(name, cmd);
  }
  return table;
}

const job: DownloadRequest = { albums: [], size: "Original", dest_dir: "/b" };
const user = { nsid: "1@N01", username: "ana", realname: "Ana" };

// Every function of the module with arguments that fill every parameter it has.
const CALLS: [string, () => Promise<unknown>][] = [
  ["login", () => core.login()],
  ["restoreSession", () => core.restoreSession()],
  ["logout", () => core.logout()],
  ["ownKeyStatus", () => core.ownKeyStatus()],
  ["setOwnKey", () => core.setOwnKey("0123456789abcdef0123456789abcdef", "0123456789abcdef")],
  ["forgetOwnKey", () => core.forgetOwnKey()],
  ["scheduleStatus", () => core.scheduleStatus()],
  ["setSchedule", () => core.setSchedule("weekly")],
  ["getAutomaticOutcome", () => core.getAutomaticOutcome()],
  ["dismissAutomaticOutcome", () => core.dismissAutomaticOutcome()],
  ["verifyBackup", () => core.verifyBackup(true)],
  ["listAlbums", () => core.listAlbums()],
  ["listUserAlbums", () => core.listUserAlbums("1@N01")],
  ["resolveUser", () => core.resolveUser("ana")],
  ["searchPhotos", () => core.searchPhotos("fjord", 2)],
  ["getAvatar", () => core.getAvatar()],
  ["downloadAlbums", () => core.downloadAlbums(job)],
  ["cancelDownload", () => core.cancelDownload()],
  ["getPendingJob", () => core.getPendingJob()],
  ["clearPendingJob", () => core.clearPendingJob()],
  ["estimateBackup", () => core.estimateBackup("/b", [{ id: "a", title: "A", count: 3 }], "ana")],
  ["getLastDir", () => core.getLastDir()],
  ["setLastDir", () => core.setLastDir("/b")],
  ["getRecentUsers", () => core.getRecentUsers()],
  ["addRecentUser", () => core.addRecentUser(user)],
  ["getRecentSearches", () => core.getRecentSearches()],
  ["addRecentSearch", () => core.addRecentSearch("fjord")],
  ["getConsent", () => core.getConsent()],
  ["acceptTerms", () => core.acceptTerms("2026-06-29")],
  ["revealDir", () => core.revealDir("/b")],
  ["checkDirWritable", () => core.checkDirWritable("/b")],
  ["openLegal", () => core.openLegal("terms")],
  ["quitApp", () => core.quitApp()],
  ["portableMode", () => core.portableMode()],
  ["openPortableDownload", () => core.openPortableDownload()],
];

beforeEach(() => {
  sent.length = 0;
  answer = () => Promise.resolve(null);
});

describe("the command surface", () => {
  it("has one function for every command of the core's table, and no other", async () => {
    const functions = Object.entries(core).filter(([k, v]) => typeof v === "function" && k !== "CommandError" && k !== "onProgress" && k !== "onCheckProgress" && k !== "onSignInAddress" && k !== "KEY_REFUSED");
    expect(CALLS.map(([k]) => k).sort()).toEqual(functions.map(([k]) => k).sort());
    for (const [, f] of CALLS) await f();
    expect(sent.map((c) => c.name).sort()).toEqual([...coreTable().keys()].sort());
  });

  it.each(CALLS)("%s sends the argument names its handler decodes", async (_, f) => {
    await f();
    const [{ name, args }] = sent;
    const cmd = coreTable().get(name)!;
    expect(Object.keys(args).sort()).toEqual([...cmd.required, ...cmd.optional].sort());
  });

  it.each([
    ["searchPhotos without a page", () => core.searchPhotos("fjord"), { query: "fjord" }],
    ["estimateBackup without an owner", () => core.estimateBackup("/b", []), { destDir: "/b", albums: [] }],
    ["estimateBackup with an empty owner", () => core.estimateBackup("/b", [], ""), { destDir: "/b", albums: [] }],
    ["addRecentUser with a wider record", () => core.addRecentUser({ ...user, extra: 1 } as typeof user), { user }],
  ])("%s leaves out what the core would refuse or misread", async (_, f, args) => {
    await f();
    expect(sent[0].args).toEqual(args);
  });
});

describe("errors", () => {
  it.each([
    ["a text", "network error: connection refused", "network error: connection refused"],
    ["an Error", new Error("no answer from the application: x"), "no answer from the application: x"],
    ["anything else", 42, "42"],
    ["a failure naming its kind", { message: "oauth_problem=signature_invalid", code: "key_refused" }, "oauth_problem=signature_invalid", "key_refused"],
    ["an empty kind", { message: "x", code: "" }, "x", null],
  ])("a rejection with %s becomes a CommandError with its text", async (_, thrown, text, code = null) => {
    answer = () => Promise.reject(thrown);
    const e = await core.setOwnKey("k", "s").catch((x: unknown) => x);
    expect(e).toBeInstanceOf(core.CommandError);
    expect([(e as core.CommandError).message, (e as core.CommandError).code]).toEqual([text, code]);
  });

  it("keeps the sign-in-again failure recognisable by its code, not its words", async () => {
    answer = () => Promise.reject({ message: "the service refused the session", code: "reauth_required" });
    const e = await core.getAvatar().catch((x: unknown) => x);
    expect(isReauth(e)).toBe(true);
    answer = () => Promise.reject("an album titled reauth_required");
    expect(isReauth(await core.getAvatar().catch((x: unknown) => x))).toBe(false);
  });
});
