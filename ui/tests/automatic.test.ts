import { describe, expect, it } from "vitest";
import { text, type Lang, type TextKey, type TextVars } from "../src/i18n";
import { automaticLine } from "../src/logic/automatic";
import type { AutomaticOutcome } from "../src/types";

// A local time written as the core writes it: with its offset, so the page reads it back as the
// same local moment whatever zone the tests run in.
function stamp(d: Date): string {
  const pad = (n: number) => String(Math.abs(n)).padStart(2, "0");
  const offset = -d.getTimezoneOffset();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}` +
    `${offset < 0 ? "-" : "+"}${pad(Math.floor(Math.abs(offset) / 60))}:${pad(Math.abs(offset) % 60)}`;
}

const now = new Date(2026, 11, 16, 9, 30);
const outcome = (finished: Date, rest: Partial<AutomaticOutcome>): AutomaticOutcome =>
  ({ finished_at: stamp(finished), exit: 0, saved: 0, failed: 0, report: null, ...rest });
const t = (lang: Lang) => (key: TextKey, vars?: TextVars) => text(lang, key, vars);

describe("the last automatic backup's line", () => {
  const cases: Array<{ name: string; lang: Lang; o: AutomaticOutcome; line: string | RegExp }> = [
    { name: "failures in the night", lang: "en", o: outcome(new Date(2026, 11, 16, 3, 12), { exit: 1, saved: 57, failed: 3 }),
      line: "Automatic backup this morning at 03:12 AM: items not saved: 3" },
    { name: "a clean run in the afternoon", lang: "en", o: outcome(new Date(2026, 11, 16, 15, 40), { exit: 0, saved: 1200 }),
      line: "Automatic backup today at 03:40 PM: saved or already on disk: 1,200" },
    { name: "cancelled, nothing failed", lang: "en", o: outcome(new Date(2026, 11, 15, 22, 5), { exit: 1 }),
      line: "Automatic backup yesterday at 10:05 PM: it did not finish" },
    { name: "sign-in, in German", lang: "de", o: outcome(new Date(2026, 11, 16, 3, 12), { exit: 2 }),
      line: "Automatisches Backup heute früh um 03:12: Anmeldung nötig" },
    { name: "failures, in Japanese", lang: "ja", o: outcome(new Date(2026, 11, 15, 3, 12), { exit: 1, failed: 2 }),
      line: "自動バックアップ（昨日 03:12）: 保存できなかった項目: 2 件" },
    { name: "days ago: the date", lang: "en", o: outcome(new Date(2026, 11, 9, 3, 12), { exit: 4 }),
      line: "Automatic backup on Dec 9 at 03:12 AM: another backup was running" },
    { name: "no plan", lang: "de", o: outcome(new Date(2026, 11, 16, 3, 12), { exit: 3 }),
      line: "Automatisches Backup heute früh um 03:12: kein Backup zum Wiederholen" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(automaticLine(c.o, now, c.lang, t(c.lang))).toBe(c.line);
    });
  }

  it("shows a finishing time that is no date as it was written", () => {
    const o: AutomaticOutcome = { finished_at: "sometime", exit: 2, saved: 0, failed: 0, report: null };
    expect(automaticLine(o, now, "en", t("en"))).toBe("Automatic backup sometime: sign-in needed");
  });
});
