// The last automatic backup's outcome, above the idle bar: when it ran and how it ended, its
// report, and a button that dismisses it. The core forgets it by itself once a backup runs.
import { useEffect, useState } from "preact/hooks";
import * as core from "../commands";
import { useLang } from "../lang";
import { automaticLine } from "../logic/automatic";
import type { AutomaticOutcome } from "../types";
import { IconClose } from "./icons";

export function AutomaticNote() {
  const { lang, t } = useLang();
  const [outcome, setOutcome] = useState<AutomaticOutcome | null>(null);
  useEffect(() => {
    core.getAutomaticOutcome().then(setOutcome, () => setOutcome(null));
  }, []);
  if (!outcome) return null;
  const bad = outcome.exit !== 0;
  const dismiss = () => {
    setOutcome(null);
    core.dismissAutomaticOutcome().catch(() => {});
  };
  return (
    <div class={bad ? "automatic-note bad" : "automatic-note"} role="status">
      <span class="automatic-text">{automaticLine(outcome, new Date(), lang, t)}</span>
      {outcome.report && (
        <button type="button" class="btn-text" onClick={() => core.revealDir(outcome.report!).catch(() => {})}>
          {t("automatic.showReport")}
        </button>
      )}
      <button type="button" class="btn-text automatic-dismiss" aria-label={t("automatic.dismiss")} title={t("automatic.dismiss")} onClick={dismiss}>
        <IconClose size={14} />
      </button>
    </div>
  );
}
