import { describe, expect, it } from "vitest";
import { text, type Lang, type TextKey, type TextVars } from "../src/i18n";
import { checkLine } from "../src/logic/check";
import type { CheckTotals } from "../src/types";

const t = (lang: Lang) => (key: TextKey, vars?: TextVars) => text(lang, key, vars);
const totals = (rest: Partial<CheckTotals>): CheckTotals =>
  ({ whole: 0, changed: 0, missing: 0, unreadable: 0, unverifiable: 0, unnamed: 0, ...rest });

describe("a finished check's line", () => {
  it("names the whole files and each kind of damage found, in the page's language", () => {
    const cases: Array<{ lang: Lang; t: CheckTotals; line: string }> = [
      { lang: "en", t: totals({ whole: 12480, changed: 3, missing: 1 }), line: "12,480 files whole · 3 changed · 1 missing" },
      { lang: "de", t: totals({ whole: 12480, changed: 3, missing: 1 }), line: "12.480 Datei(en) unversehrt · 3 verändert · 1 fehlend" },
      { lang: "ja", t: totals({ whole: 12480, changed: 3, missing: 1 }), line: "12,480 件は正常 · 3 件が変更 · 1 件が欠落" },
      // Files that had no fingerprint have one now, taken from them: whole. Unnamed files are no damage.
      { lang: "en", t: totals({ whole: 5, unverifiable: 2, unnamed: 4 }), line: "7 files whole" },
      { lang: "en", t: totals({ whole: 1, unreadable: 1 }), line: "1 files whole · 1 unreadable" },
    ];
    for (const c of cases) expect(checkLine(c.t, t(c.lang))).toBe(c.line);
  });
});
