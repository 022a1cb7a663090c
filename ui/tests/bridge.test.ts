// The HTTP transport's reading of an answer: a failure that names its kind keeps that name, every
// other failure stays a plain text, as the page's callers expect.
import { afterEach, describe, expect, it, vi } from "vitest";
import { httpTransport } from "../src/bridge";
import { CommandError } from "../src/errors";

afterEach(() => vi.unstubAllGlobals());

function answering(status: number, body: unknown) {
  vi.stubGlobal("fetch", async () => new Response(JSON.stringify(body), { status }));
}

describe("answers of tessary-headless", () => {
  it.each([
    ["a result", 200, { ok: { required: true } }, { ok: { required: true } }],
    ["a failure", 200, { err: "network error" }, { text: "network error" }],
    ["a failure naming its kind", 200, { err: "oauth_problem=consumer_key_unknown", code: "key_refused" },
      { text: "oauth_problem=consumer_key_unknown", code: "key_refused" }],
    ["a failure with an empty kind", 200, { err: "x", code: "" }, { text: "x" }],
    ["a call refused before it ran", 400, { rejected: "missing argument `secret`" }, { text: "missing argument `secret`" }],
  ])("%s", async (_, status, body, want) => {
    answering(status, body);
    const got = await httpTransport("t", "http://127.0.0.1:1").invoke("set_own_key", {}).then(
      (ok) => ({ ok }),
      (e: unknown) => (e instanceof CommandError ? { text: e.message, code: e.code } : { text: e }),
    );
    expect(got).toEqual(want);
  });
});
