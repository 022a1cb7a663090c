// "Check my backup": the account menu starts a check of the last backup's folder; this strip above
// the backup bar shows its progress, then the summary in the page's language with the report and,
// when something is damaged, "Repair". One check at a time; it outlives the menu that started it.
import { useEffect, useState } from "preact/hooks";
import * as core from "../commands";
import { toCommandError } from "../errors";
import { useLang } from "../lang";
import { checkLine } from "../logic/check";
import type { CheckProgress, CheckResult } from "../types";
import { IconClose } from "./icons";

type Check =
  | { kind: "idle" }
  | { kind: "running"; repair: boolean; progress: CheckProgress | null }
  | { kind: "done"; result: CheckResult }
  | { kind: "failed"; error: string };

let current: Check = { kind: "idle" };
const listeners = new Set<(c: Check) => void>();
function update(c: Check) {
  current = c;
  for (const l of listeners) l(c);
}

/** Starts a check (or a repair) unless one is running. */
export async function startCheck(repair: boolean): Promise<void> {
  if (current.kind === "running") return;
  update({ kind: "running", repair, progress: null });
  const unlisten = core.onCheckProgress((progress) => {
    if (current.kind === "running") update({ ...current, progress });
  });
  try {
    update({ kind: "done", result: await core.verifyBackup(repair) });
  } catch (e) {
    update({ kind: "failed", error: toCommandError(e).message });
  } finally {
    unlisten();
  }
}

function useCheck(): Check {
  const [c, setC] = useState(current);
  useEffect(() => {
    listeners.add(setC);
    return () => void listeners.delete(setC);
  }, []);
  return c;
}

export function CheckNote() {
  const { t } = useLang();
  const c = useCheck();
  if (c.kind === "idle") return null;
  const dismiss = (
    <button type="button" class="btn-text automatic-dismiss" aria-label={t("automatic.dismiss")} title={t("automatic.dismiss")}
      onClick={() => update({ kind: "idle" })}>
      <IconClose size={14} />
    </button>
  );
  if (c.kind === "running") {
    const p = c.progress;
    const percent = p && p.total > 0 ? Math.round((p.checked / p.total) * 100) : 0;
    return (
      <div class="automatic-note check-note" role="status">
        <span class="automatic-text">
          {c.repair ? t("check.repairing") : t("check.running", { done: p?.checked ?? 0, total: p?.total ?? 0 })}
        </span>
        <div class="check-progress" role="progressbar" aria-label={t("check.menu")} aria-valuemin={0} aria-valuemax={100}
          aria-valuenow={percent}>
          <div class="check-progress-fill" style={{ width: `${percent}%` }} />
        </div>
      </div>
    );
  }
  if (c.kind === "failed") {
    return (
      <div class="automatic-note check-note bad" role="alert">
        <span class="automatic-text">{t("check.failed", { error: c.error })}</span>
        {dismiss}
      </div>
    );
  }
  const r = c.result;
  const bad = r.damaged || r.cancelled;
  return (
    <div class={bad ? "automatic-note check-note bad" : "automatic-note check-note"} role="status">
      <span class="automatic-text check-summary">
        {r.cancelled ? `${t("check.stopped")}: ` : ""}
        {checkLine(r.totals, t)}
      </span>
      {r.damaged && !r.cancelled && (
        <button type="button" class="btn-text check-repair" onClick={() => void startCheck(true)}>
          {t("check.repair")}
        </button>
      )}
      {r.report && (
        <button type="button" class="btn-text" onClick={() => core.revealDir(r.report!).catch(() => {})}>
          {t("automatic.showReport")}
        </button>
      )}
      {dismiss}
    </div>
  );
}
