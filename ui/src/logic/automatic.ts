// The bar's line about the last automatic backup: when it ran, said against the present day,
// and how it ended.
import { localeOf, type Lang, type TextKey, type TextVars } from "../i18n";
import type { AutomaticOutcome } from "../types";

type T = (key: TextKey, vars?: TextVars) => string;

const DAY_MS = 24 * 60 * 60 * 1000;

function dayNumber(d: Date): number {
  // Local midnight, so that a day is the person's day, whatever the offset.
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / DAY_MS);
}

/** "this morning at 03:12", "today at 15:40", "yesterday at 03:12" or "on Dec 14 at 03:12". */
export function automaticWhen(finished: Date, now: Date, lang: Lang, t: T): string {
  const locale = localeOf(lang);
  const time = finished.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  const days = dayNumber(now) - dayNumber(finished);
  if (days === 0) return t(finished.getHours() < 12 ? "automatic.whenMorning" : "automatic.whenToday", { time });
  if (days === 1) return t("automatic.whenYesterday", { time });
  const date = finished.toLocaleDateString(locale, { month: "short", day: "numeric" });
  return t("automatic.whenDate", { date, time });
}

/** How the run ended, by the command's exit status. */
export function automaticStatus(o: AutomaticOutcome, t: T): string {
  switch (o.exit) {
    case 0:
      return t("automatic.saved", { n: o.saved });
    case 1:
      return o.failed > 0 ? t("automatic.failed", { n: o.failed }) : t("automatic.unfinished");
    case 2:
      return t("automatic.signIn");
    case 4:
      return t("automatic.busy");
    default:
      return t("automatic.noPlan");
  }
}

/** The whole line; a finishing time that does not read as a date is shown as it was written. */
export function automaticLine(o: AutomaticOutcome, now: Date, lang: Lang, t: T): string {
  const finished = new Date(o.finished_at);
  const when = Number.isNaN(finished.getTime()) ? o.finished_at : automaticWhen(finished, now, lang, t);
  return t("automatic.line", { when, status: automaticStatus(o, t) });
}
