// The backup bar at the bottom of the main screen and its review dialog: folder, size, selection,
// start, progress, pause, resume, cancel and the outcome of a run. They draw the page's backup
// run (backup-run.ts) and hand it what the person does; what was drawn goes with the bar, and a
// run that goes on while it was hidden shows again from its next progress event.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { backupRun, useBackupRun } from "../backup-run";
import * as core from "../commands";
import { formatNumber, sizeLabel, SIZES } from "../i18n";
import { useLang } from "../lang";
import { chosenAlbums, derive, fileManagerName, finishedTexts, itemCount, percent, reasonLines, retryMayHelpAfter, runLabel, selectionKey, type BarInput } from "../logic/backup";
import { albumTitle } from "../logic/misc";
import { usePlatform } from "../platform";
import { clearSelection, selectAll } from "../state";
import type { Progress } from "../types";
import { AutomaticNote } from "./AutomaticNote";
import { CheckNote } from "./CheckNote";
import { Spinner, useMenu } from "./common";
import { announce, focusLost, focusOn, useModal } from "../a11y";
import { ErrorDetails } from "./ErrorNote";
import { IconCheck, IconChevron, IconClose, IconDownload, IconFolder } from "./icons";

export function BackupBar({ input }: { input: BarInput }) {
  const { lang, t } = useLang();
  const platform = usePlatform();
  const { folder, progress, paused, request, estimates } = useBackupRun();
  const [size, setSize] = useState<string>("Original");
  const sizeMenu = useMenu();
  const [review, setReview] = useState(false);
  const runButton = useRef<HTMLButtonElement>(null);
  const barRef = useRef<HTMLElement>(null);

  // Sorting thousands of ids is not free: once per selection, not on every progress event.
  const key = useMemo(() => selectionKey(input.selection), [input.selection]);
  useEffect(() => backupRun.estimate(input), [folder, input.ownerName, input.search, key]);

  const d = derive(progress, paused);
  useRunHeard(d.form, barRef, progress, input.search, folder);
  const count = itemCount(input);
  const selected = input.selection.size > 0;
  const n = (v: number) => formatNumber(v, lang);

  const chooseFolder = () => void backupRun.chooseFolder(t("download.chooseFolder"));
  async function run() {
    if (!(await backupRun.prepare(input, t("download.chooseFolder")))) return;
    sizeMenu.close(false);
    setReview(true);
  }
  function startBackup(checkAll: boolean) {
    setReview(false);
    backupRun.start(input, size, lang, new Date(), checkAll);
  }
  const resume = () => backupRun.resume(count, new Date());
  const pause = () => backupRun.pause();
  const cancel = () => void backupRun.cancel();

  let body;
  if (d.busy && progress) body = <BusyBar {...{ progress, paused, preparing: d.preparing, folder, pause, resume, cancel }} />;
  else if (d.finished && progress) {
    body = (
      <FinishedBar progress={progress} search={input.search} folder={folder} canRetry={!!request && retryMayHelpAfter(progress)}
        fileManager={fileManagerName(platform.fileManager, platform.os, navigator.userAgent)} onRetry={resume} onDone={() => backupRun.done()} />
    );
  } else {
    body = (
      <div class="bar-idle">
        {/* Named by what it shows, the folder and "Select Folder", as a person using voice control says it. */}
        <button type="button" class={folder ? "folder-chip chosen" : "folder-chip"} title={t("download.chooseFolder")} onClick={chooseFolder}>
          <IconFolder size={17} class="folder-icon" />
          {/* A long path gives way at its start: its end is the part a person recognises. */}
          {folder
            ? <span class="folder-path mono" dir="rtl" title={folder}><bdi dir="ltr">{folder}</bdi></span>
            : <span class="folder-path none">{t("download.noFolder")}</span>}
          <span class="folder-action">{t("download.selectFolder")}</span>
        </button>
        {selected ? (
          <div class="selected-box">
            <span class="selected-caption">{t("download.selectedItems")}</span>
            <span class="selected-count mono">{n(count)}</span>
          </div>
        ) : (
          <p class="bar-hint">{input.search ? t("download.selectPhotosHint") : t("download.selectPhotosetsHint")}</p>
        )}
        <div class="bar-spacer" />
        <div class="bar-actions">
          <button type="button" class="btn-text" onClick={selectAll}>{t("download.selectAll")}</button>
          <button type="button" class="btn-text" disabled={!selected} onClick={clearSelection}>{t("download.clear")}</button>
          <div class="menu-anchor" ref={sizeMenu.anchor}>
            <button type="button" class="size-btn" aria-haspopup="menu" aria-expanded={sizeMenu.open} ref={sizeMenu.button}
              onClick={sizeMenu.toggle} onKeyDown={sizeMenu.onButtonKeyDown}>
              <span class="size-caption">{t("download.size")}</span>
              <span class="size-value">{sizeLabel(size, lang)}</span>
              <IconChevron size={14} />
            </button>
            {sizeMenu.open && (
              <div class="menu size-menu" role="menu" aria-label={t("download.size")} ref={sizeMenu.menu} onKeyDown={sizeMenu.onMenuKeyDown}>
                {SIZES.map((sz) => (
                  <button type="button" role="menuitemradio" aria-checked={sz === size} class="menu-item" key={sz} tabIndex={-1}
                    onClick={() => { setSize(sz); sizeMenu.close(true); }}>
                    <span class="menu-item-label">{sizeLabel(sz, lang)}</span>
                    {sz === size && <IconCheck size={15} class="menu-check" />}
                  </button>
                ))}
              </div>
            )}
          </div>
          <button type="button" class="btn-primary run-btn" ref={runButton} disabled={!selected} onClick={() => void run()}>
            <IconDownload size={16} stroke-width={2.4} />
            {runLabel(input, t)}
          </button>
        </div>
      </div>
    );
  }

  return (
    <footer class="backup-bar" aria-label={t("download.reviewTitle")} ref={barRef}>
      {!d.busy && !d.finished && <AutomaticNote />}
      {!d.busy && <CheckNote />}
      {body}
      {review && (
        <ReviewDialog input={input} folder={folder ?? ""} estimates={estimates} onClose={() => setReview(false)} onStart={startBackup} />
      )}
    </footer>
  );
}

/**
 * The run as it is heard and where the focus goes when the bar changes form: the start, a pause
 * and the end (with its failures) go to the page's status region, once each; the focus, when it
 * was in the bar or fell with a control that went, moves to the new form's main place: the
 * run's title while it runs, Done at its end, the grid when the bar is idle again.
 */
function useRunHeard(form: string, bar: { current: HTMLElement | null }, progress: Progress | null, search: boolean,
  folder: string | null) {
  const { lang, t } = useLang();
  const previous = useRef(form);
  useLayoutEffect(() => {
    const from = previous.current;
    previous.current = form;
    if (from === form) return;
    if (form === "running" && from !== "paused") announce(t("download.started"));
    else if (form === "paused") announce(t("download.pausedNote"));
    else if (form === "finished" && progress) {
      const { ok, title, subtitle } = finishedTexts(progress, search, folder, t, (v) => formatNumber(v, lang));
      announce(ok ? title : `${title} ${subtitle}`);
    }
    const el = bar.current;
    if (!el || !(focusLost() || el.contains(document.activeElement))) return;
    if (form === "finished") focusOn(el.querySelector<HTMLElement>(".done-btn"));
    else if (form === "running" || form === "paused") focusOn(el.querySelector<HTMLElement>(".bar-title"));
    else focusOn(document.querySelector<HTMLElement>(".grid [tabindex='0']") ?? el.querySelector<HTMLElement>(".folder-chip"));
  }, [form]);
}

interface BusyProps {
  progress: Progress;
  paused: boolean;
  preparing: boolean;
  folder: string | null;
  pause: () => void;
  resume: () => void;
  cancel: () => void;
}

function BusyBar({ progress, paused, preparing, folder, pause, resume, cancel }: BusyProps) {
  const { lang, t } = useLang();
  const n = (v: number) => formatNumber(v, lang);
  const pct = percent(progress.completed, progress.total);
  const title = paused ? t("download.paused") : preparing ? t("download.preparing") : t("download.backingUp");
  const subtitle = paused
    ? t("download.savedOf", { done: progress.completed, total: progress.total })
    : preparing
      ? t("download.checkingLinks", { done: progress.prepared ?? 0, total: progress.total })
      : (folder ?? "");
  // While links are checked the line below the title counts them; the numbers beside the bar,
  // which count saved items, would only disagree with it, so they wait for the first item.
  return (
    <div class="bar-busy">
      <span class="bar-indicator">{paused ? <span class="paused-dot" aria-hidden="true" /> : <Spinner size={22} />}</span>
      <div class="bar-text">
        <div class="bar-title focus-target" tabIndex={-1} data-focus-home="1">{title}</div>
        <div class="bar-sub mono" title={subtitle}>{subtitle}</div>
      </div>
      <div class="progress-block">
        <div class="progress-numbers mono" aria-hidden="true">
          {!preparing && <span class="progress-count">{n(progress.completed)} / {n(progress.total)}</span>}
          {!preparing && <span class="progress-pct">{pct}%</span>}
        </div>
        <div class="progress-track" role="progressbar" aria-label={t("download.progressLabel")} aria-valuemin={0} aria-valuemax={100}
          aria-valuenow={pct} aria-valuetext={t("download.progressValue", { done: progress.completed, total: progress.total })}>
          <div class="progress-fill" style={{ width: `${pct}%` }} />
        </div>
      </div>
      <div class="bar-actions">
        {paused ? (
          <button type="button" class="btn-secondary" disabled={!progress.done} onClick={resume}>{t("download.resume")}</button>
        ) : (
          <button type="button" class="btn-secondary" onClick={pause}>{t("download.pause")}</button>
        )}
        <button type="button" class="btn-secondary" onClick={cancel}>{t("download.cancel")}</button>
      </div>
    </div>
  );
}

interface FinishedProps {
  progress: Progress;
  search: boolean;
  folder: string | null;
  canRetry: boolean;
  fileManager: string | null;
  onRetry: () => void;
  onDone: () => void;
}

function FinishedBar({ progress, search, folder, canRetry, fileManager, onRetry, onDone }: FinishedProps) {
  const { lang, t } = useLang();
  const fmt = (v: number) => formatNumber(v, lang);
  const { ok, title, subtitle, details, counts } = finishedTexts(progress, search, folder, t, fmt);
  const reasons = progress.fail_reasons ?? [];
  return (
    <div class="bar-finished">
      <span class={ok ? "badge ok" : "badge bad"} aria-hidden="true">{ok ? <IconCheck size={18} stroke-width={2.6} /> : "!"}</span>
      <div class="bar-text">
        <div class="bar-title">{title}</div>
        {counts && <div class="bar-sub">{counts}</div>}
        {ok ? (
          <div class="bar-sub mono" title={subtitle}>{subtitle}</div>
        ) : reasons.length > 0 ? (
          // Every reason in full, one a line; past a few lines the list scrolls.
          <ul class="bar-reasons">
            {reasonLines(reasons, t, fmt).map((line, i) => <li key={i}>{line}</li>)}
          </ul>
        ) : (
          <div class="bar-reasons">{subtitle}</div>
        )}
        {details && <ErrorDetails text={details} />}
      </div>
      <div class="bar-actions">
        {folder && (
          <button type="button" class="btn-secondary" onClick={() => core.revealDir(folder).catch(() => {})}>
            {fileManager ? t("download.revealIn", { app: fileManager }) : t("download.showInFolder")}
          </button>
        )}
        {!ok && canRetry && (
          <button type="button" class="btn-secondary" title={t("download.tryAgainTitle")} onClick={onRetry}>{t("download.tryAgain")}</button>
        )}
        <button type="button" class="btn-primary done-btn" data-focus-home="2" onClick={onDone}>{t("download.done")}</button>
      </div>
    </div>
  );
}

interface ReviewProps {
  input: BarInput;
  folder: string;
  estimates: ReadonlyMap<string, number>;
  onClose: () => void;
  /** `checkAll`: list every album in full, even one the folder shows unchanged since the last run. */
  onStart: (checkAll: boolean) => void;
}

// Long reviews (select all on thousands of albums) keep only the rows near the visible part of
// their list in the document, with empty items of the same height standing in for the rest:
// building and laying out thousands of rows held the dialog back for a second or more. Shorter
// lists keep every row.
const ROWS_WINDOW_FROM = 200;
// Rows kept beyond each end of the visible part, and the height assumed before a row is measured.
const ROWS_OVERSCAN = 8;
const ROW_HEIGHT_GUESS = 57;

/** The rows of a list of `count` rows to keep in the document: all, or a band around the view. */
function useRowWindow(list: { current: HTMLUListElement | null }, count: number) {
  const on = count > ROWS_WINDOW_FROM;
  const [view, setView] = useState({ top: 0, height: 0 });
  const [rowHeight, setRowHeight] = useState(ROW_HEIGHT_GUESS);
  useLayoutEffect(() => {
    const el = list.current;
    if (!on || !el) return;
    const row = el.querySelector<HTMLElement>(".review-row");
    if (row && row.offsetHeight > 0 && row.offsetHeight !== rowHeight) setRowHeight(row.offsetHeight);
    if (el.clientHeight !== view.height) setView({ top: el.scrollTop, height: el.clientHeight });
  });
  if (!on) return { on, start: 0, end: count, rowHeight, onScroll: undefined };
  const first = Math.floor(view.top / rowHeight);
  const start = Math.max(0, first - ROWS_OVERSCAN);
  const end = Math.min(count, first + Math.ceil((view.height || 400) / rowHeight) + ROWS_OVERSCAN);
  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLElement;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };
  return { on, start, end, rowHeight, onScroll };
}

function ReviewDialog({ input, folder, estimates, onClose, onStart }: ReviewProps) {
  const { lang, t } = useLang();
  const card = useRef<HTMLDivElement>(null);
  const startRef = useRef<HTMLButtonElement>(null);
  useModal(card, { onEscape: onClose, initial: () => startRef.current });
  const rows = useMemo(() => {
    if (input.search) {
      const name = input.ownerName ? t("download.ownerFlickrSearch", { name: input.ownerName }) : t("download.flickrSearch");
      return [{ id: "search", name, count: input.selection.size, saved: 0 }];
    }
    return chosenAlbums(input).map((a) => ({ id: a.id, name: albumTitle(a, t), count: a.photos, saved: estimates.get(a.id) ?? 0 }));
  }, [input, estimates, lang]);
  const what = input.search
    ? t("download.setsPhotos", { n: input.selection.size })
    : t("download.setsPhotosets", { n: rows.length });
  const list = useRef<HTMLUListElement>(null);
  const band = useRowWindow(list, rows.length);
  const [checkAll, setCheckAll] = useState(false);

  return (
    <div class="overlay review-veil" onMouseDown={(e) => { if (e.target === e.currentTarget) card.current?.focus(); }}>
      <div class="review-card" role="dialog" aria-modal="true" aria-labelledby="review-title" ref={card} tabIndex={-1}>
        <div class="review-head">
          <span class="review-icon"><IconDownload size={20} /></span>
          <div class="review-titles">
            <h2 id="review-title" class="serif review-title">{t("download.reviewTitle")}</h2>
            <div class="review-sub">
              <span>{what}</span>
              <span>{" → "}</span>
              <span class="mono review-folder" dir="rtl" title={folder}><bdi dir="ltr">{folder}</bdi></span>
            </div>
          </div>
          <button type="button" class="icon-btn" aria-label={t("common.close")} title={t("common.close")} onClick={onClose}>
            <IconClose size={18} />
          </button>
        </div>
        <div class="review-cols">
          <span>{t("download.colPhotoset")}</span>
          <span>{t("download.colAlreadySaved")}</span>
        </div>
        <ul class="review-rows" ref={list} onScroll={band.onScroll}>
          {band.start > 0 && <li key="gap-before" class="review-gap" aria-hidden="true" style={{ height: `${band.start * band.rowHeight}px` }} />}
          {rows.slice(band.start, band.end).map((r, i) => (
            <li class="review-row" key={r.id} aria-posinset={band.on ? band.start + i + 1 : undefined} aria-setsize={band.on ? rows.length : undefined}>
              <div class="review-name">
                <div class="review-row-title" title={r.name}>{r.name}</div>
                <div class="review-row-count mono">{t("download.photosUnit", { n: r.count })}</div>
              </div>
              <div class="review-saved">
                {r.saved > 0 && (
                  <>
                    <IconCheck size={15} stroke-width={2.6} class="saved-check" />
                    {r.saved >= r.count ? t("download.allAlreadySaved", { n: r.count }) : t("download.someAlreadySaved", { n: r.saved })}
                  </>
                )}
              </div>
            </li>
          ))}
          {band.end < rows.length && <li key="gap-after" class="review-gap" aria-hidden="true" style={{ height: `${(rows.length - band.end) * band.rowHeight}px` }} />}
        </ul>
        {!input.search && (
          <label class="consent-check review-check-all">
            <input type="checkbox" checked={checkAll} onChange={(e) => setCheckAll((e.currentTarget as HTMLInputElement).checked)} />
            <span>{t("download.checkAll")}</span>
          </label>
        )}
        <div class="review-actions">
          <button type="button" class="btn-secondary" onClick={onClose}>{t("download.cancelBtn")}</button>
          <button type="button" class="btn-primary" ref={startRef} onClick={() => onStart(checkAll)}>
            <IconDownload size={16} stroke-width={2.4} />
            {t("download.startBackup")}
          </button>
        </div>
      </div>
    </div>
  );
}
