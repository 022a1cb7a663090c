// "Check my backup" from the account menu, against tessary-headless and the simulator: a backup
// saved on disk and damaged by hand, the check's summary in English, German and Japanese, and
// Repair fetching the damaged files again while the edited copy stays beside its name.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { onCleanup, tempDir } from "../support/index.mjs";
import { chooseLanguage, launchPage, ownAlbumsShown, shootAll, signedIn, texts } from "../support/page.mjs";

const GROUP = "check";
const LOCALES = { en: "en-US", de: "de-DE", ja: "ja-JP" };

/** The summary line as the page writes it in `lang`: whole files, then each damage found. */
function line(lang, counts) {
  const fill = (key, n) => texts[lang][key].replace("{n}", n.toLocaleString(LOCALES[lang]));
  const parts = [fill("check.whole", counts.whole)];
  for (const kind of ["changed", "missing"]) if (counts[kind]) parts.push(fill(`check.${kind}`, counts[kind]));
  return parts.join(" · ");
}

async function runCheck(page, lang) {
  await page.locator(".topbar-user").click();
  await page.getByRole("menuitem", { name: texts[lang]["check.menu"] }).click();
  const summary = page.locator(".check-note .check-summary");
  await summary.waitFor({ timeout: 60_000 });
  return summary;
}

test("Check my backup: the summary in three languages, then Repair restores the files and keeps the edited copy", async (t) => {
  const dest = tempDir(t, "tessary-dest-");
  const { sim, app, page, problems } = await launchPage(t, {
    simArgs: ["--items", "60"],
    before: async (s, a) => {
      await signedIn(s, a);
      assert.deepEqual(await a.invoke("set_last_dir", { dir: dest }), { ok: null });
    },
  });
  onCleanup(t, () => app.invoke("logout"));
  await ownAlbumsShown(page);

  // A backup of one small set of photos, which becomes the last plan.
  const me = await sim.member("me");
  const set = me.sets.filter((s) => s.videos === 0 && s.photos >= 2 && s.photos <= 8)[0];
  const req = {
    albums: [{ id: set.id, title: set.title, is_virtual: false, kind: "set" }],
    size: "Original", dest_dir: dest, started_at: "2026-12-18 09:00:00", lang: "en",
  };
  assert.deepEqual(await app.invoke("download_albums", { req }), { ok: null });
  const folder = readdirSync(dest).map((f) => path.join(dest, f)).find((f) => statSync(f).isDirectory());
  const manifest = JSON.parse(readFileSync(path.join(folder, ".tessary-manifest.json"), "utf8"));
  const files = Object.values(manifest.photos).map((e) => e.file).sort();
  assert.equal(files.length, set.photos);

  // One file edited, one removed.
  const edited = path.join(folder, files[0]);
  const bytes = readFileSync(edited);
  bytes[bytes.length >> 1] ^= 0x40;
  writeFileSync(edited, bytes);
  unlinkSync(path.join(folder, files[1]));
  const damaged = { whole: files.length - 2, changed: 1, missing: 1 };

  for (const lang of ["en", "de", "ja"]) {
    await chooseLanguage(page, lang);
    const summary = await runCheck(page, lang);
    assert.equal(await summary.textContent(), line(lang, damaged), lang);
    await page.getByRole("button", { name: texts[lang]["check.repair"] }).waitFor();
    await shootAll(page, GROUP, `damaged-${lang}`, { languages: [lang] });
    // The screenshots end in English.
    await chooseLanguage(page, lang);
    await page.locator(".check-note").getByRole("button", { name: texts[lang]["automatic.dismiss"] }).click();
    await page.locator(".check-note").waitFor({ state: "detached" });
  }

  await chooseLanguage(page, "en");
  await runCheck(page, "en");
  await page.getByRole("button", { name: texts.en["check.repair"] }).click();
  const summary = page.locator(".check-note .check-summary");
  await page.waitForFunction(
    (expected) => document.querySelector(".check-note .check-summary")?.textContent === expected,
    line("en", { whole: files.length }), { timeout: 120_000 });
  assert.equal(await summary.textContent(), line("en", { whole: files.length }));
  assert.equal(await page.getByRole("button", { name: texts.en["check.repair"] }).count(), 0);
  assert.ok(existsSync(path.join(folder, files[1])), "the removed file is back");
  const kept = readdirSync(folder).filter((f) => f.startsWith(`${files[0]}.changed-`));
  assert.equal(kept.length, 1);
  assert.deepEqual(readFileSync(path.join(folder, kept[0])), bytes);
  await shootAll(page, GROUP, "repaired");
  // The reports are beside the run reports.
  assert.ok(readdirSync(dest).some((f) => f.startsWith("Tessary-verify-")));
  assert.deepEqual(problems, []);
});
