// "Back up automatically" in the account menu: Off, Daily or Weekly, the next run's time, and a
// sentence when the system has no systemd user session to run it. The core writes the timer.
import { useEffect, useState } from "preact/hooks";
import { useLang } from "../lang";
import { scheduleStatus, setSchedule } from "../commands";
import { toCommandError } from "../errors";
import type { Schedule, ScheduleStatus } from "../types";
import { IconCheck } from "./icons";

const CHOICES: ReadonlyArray<{ value: Schedule; key: "schedule.off" | "schedule.daily" | "schedule.weekly" }> = [
  { value: "off", key: "schedule.off" },
  { value: "daily", key: "schedule.daily" },
  { value: "weekly", key: "schedule.weekly" },
];

export function ScheduleChoice() {
  const { t } = useLang();
  const [status, setStatus] = useState<ScheduleStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const refresh = () => scheduleStatus().then(setStatus, (e: unknown) => setProblem(toCommandError(e).message));
  useEffect(() => { void refresh(); }, []);
  const choose = async (value: Schedule) => {
    setBusy(true);
    setProblem(null);
    try {
      await setSchedule(value);
    } catch (e) {
      setProblem(toCommandError(e).message);
    }
    await refresh();
    setBusy(false);
  };
  return (
    <div class="schedule-choice" role="group" aria-label={t("schedule.title")}>
      <div class="menu-title" aria-hidden="true">{t("schedule.title")}</div>
      {CHOICES.map(({ value, key }) => (
        <button type="button" role="menuitemradio" class="menu-item" key={value} tabIndex={-1} aria-checked={status?.schedule === value}
          disabled={busy || !status?.available} onClick={() => void choose(value)}>
          <span class="menu-item-label">{t(key)}</span>
          {status?.schedule === value && <IconCheck size={15} class="menu-check" />}
        </button>
      ))}
      {status && !status.available && <p class="menu-note">{t("schedule.unavailable")}</p>}
      {status?.next && <p class="menu-note">{t("schedule.next", { when: status.next })}</p>}
      {problem && <p class="menu-note" role="alert">{problem}</p>}
    </div>
  );
}
