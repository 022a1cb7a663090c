// The line a finished check of the archive is summed up in: the whole files always, then each
// kind of damage that was found, joined by " · " ("12,480 files whole · 3 changed · 1 missing").
import type { TextKey, TextVars } from "../i18n";
import type { CheckTotals } from "../types";

type T = (key: TextKey, vars?: TextVars) => string;

const DAMAGE: ReadonlyArray<{ kind: keyof CheckTotals; key: TextKey }> = [
  { kind: "changed", key: "check.changed" },
  { kind: "missing", key: "check.missing" },
  { kind: "unreadable", key: "check.unreadable" },
];

export function checkLine(totals: CheckTotals, t: T): string {
  // A file without a fingerprint yet has one now, read from the file as it is: it counts as whole.
  const parts = [t("check.whole", { n: totals.whole + totals.unverifiable })];
  for (const { kind, key } of DAMAGE) if (totals[kind] > 0) parts.push(t(key, { n: totals[kind] }));
  return parts.join(" · ");
}
