// The person's own Flickr key, in a real browser against tessary-headless serving its own relay
// and the simulator playing Flickr with one consumer key: the form on first start, a refused
// secret, the right pair signing in to the own albums, and removing the key again. The form and
// its refusal are kept as screenshots in English, German and Japanese at both window sizes.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { test } from "node:test";

import { launchOwnKey, ownAlbumsShown, shootAll, texts, tiles, waitFor } from "../support/page.mjs";

const GROUP = "own-key";
const en = texts.en;
const hex = (bytes) => randomBytes(bytes).toString("hex");

async function fillKey(page, key, secret) {
  await page.locator("input[name=flickr-key]").fill(key);
  await page.locator("input[name=flickr-secret]").fill(secret);
  await page.getByRole("button", { name: en["ownKey.save"] }).click();
}

test("own key: the form on first start, a refused secret, signing in, removing the key", async (t) => {
  const pair = { key: hex(16), secret: hex(8) };
  const { sim, app, page, problems } = await launchOwnKey(t, pair);
  const status = await app.invoke("own_key_status");
  if (status.err?.includes("own_key_status")) {
    t.skip(`this tessary-headless has no own-key commands: ${status.err}`);
    return;
  }
  assert.deepEqual(status, { ok: { required: true, configured: false, hint: null } });

  // First start with nothing stored: the form instead of the sign-in button.
  await page.locator("input[name=flickr-key]").waitFor();
  assert.equal(await page.getByRole("button", { name: en["login.cta"] }).count(), 0);
  await shootAll(page, GROUP, "form");

  // Flickr's key page opens through the core's opener.
  await page.getByRole("button", { name: en["ownKey.getKey"] }).click();
  await waitFor(async () => (await app.calls()).opened.includes("https://www.flickr.com/services/apps/create/"));

  // A malformed secret is refused by the page before any call.
  await sim.clearLog();
  await fillKey(page, pair.key, "not-a-secret");
  await page.getByText(en["ownKey.secretForm"]).waitFor();
  assert.equal((await app.calls()).calls.filter((c) => c.name === "set_own_key").length, 0);

  // A wrong secret: Flickr refuses, its reason is shown, nothing is kept.
  let wrong = hex(8);
  while (wrong === pair.secret) wrong = hex(8);
  await fillKey(page, pair.key, wrong);
  await page.getByText(en["ownKey.refused"]).waitFor();
  const reason = await page.locator(".key-reason").textContent();
  assert.ok(reason.startsWith(en["ownKey.flickrSaid"].replace("{text}", "")) && reason.length > 20, reason);
  assert.ok((await sim.log({ path: "/services/oauth/request_token" })).length >= 1);
  assert.deepEqual((await app.invoke("own_key_status")).ok, { required: true, configured: false, hint: null });
  await shootAll(page, GROUP, "refused");

  // The right pair: the sign-in button replaces the form, and signing in lists the own albums.
  await page.locator("input[name=flickr-secret]").fill(pair.secret);
  await page.getByRole("button", { name: en["ownKey.save"] }).click();
  await page.getByRole("button", { name: en["login.cta"] }).click();
  await ownAlbumsShown(page);
  const me = await sim.member("me");
  assert.equal(await tiles(page).count(), me.sets.length + (me.not_in_set > 0 ? 1 : 0));
  assert.deepEqual((await app.invoke("own_key_status")).ok, { required: true, configured: true, hint: pair.key.slice(-4) });

  // The account menu changes or removes the key; removing it returns to the form.
  await page.locator(".topbar-user").click();
  await page.getByRole("menuitem", { name: en["ownKey.change"] }).click();
  await page.getByText(en["ownKey.inUse"].replace("{hint}", pair.key.slice(-4))).waitFor();
  await page.getByRole("button", { name: en["ownKey.forget"] }).click();
  // The dialog holds a key form of its own: the sign-in screen's form shows once it has closed.
  await page.locator(".key-veil").waitFor({ state: "detached" });
  await page.locator("input[name=flickr-key]").waitFor();
  assert.deepEqual((await app.invoke("own_key_status")).ok, { required: true, configured: false, hint: null });
  assert.equal((await app.invoke("restore_session")).ok, null);

  assert.deepEqual(problems, []);
});
