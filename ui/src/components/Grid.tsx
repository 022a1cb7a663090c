// The justified grid, its tiles and the loading placeholder.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { nextFrame } from "../frame";
import { useLang } from "../lang";
import { formatNumber } from "../i18n";
import { extendSelection, gridKey } from "../logic/keys";
import {
  DEFAULT_WIDTH, GRID_GAP, justify, place, keepRatios, RATIO_ALBUM, RATIO_PHOTO, ROW_HEIGHT_ALBUMS, ROW_HEIGHT_PHOTOS,
  storeRatio,
} from "../logic/grid";
import { licenceName, placeholderUrl, thumbToN } from "../logic/misc";
import { IconCheck } from "./icons";

const PLACEHOLDER_BASE = import.meta.env.TESSARY_PLACEHOLDER_URL as string | undefined;

export type GridItem =
  | { kind: "album"; id: string; picture: string | null; title: string; count: number; videos: number; virtual: boolean }
  | { kind: "photo"; id: string; picture: string | null; title: string; license: string; licenseId: number; usable: boolean };

/** Width of the element, measured now and again on every resize. */
function useWidth(ref: { current: HTMLElement | null }): number {
  const [width, setWidth] = useState(DEFAULT_WIDTH);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const w = el.clientWidth;
      if (w > 0) setWidth(w);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return width;
}

// Large grids keep only the tiles near the visible part of their scroller in the document: a
// member with thousands of albums would otherwise have tens of thousands of elements laid out
// again on every resize, selection and measured picture. Smaller grids keep every tile, so that
// the whole list stays reachable by keyboard and assistive technology.
const WINDOW_FROM = 200;
// How far beyond the visible part tiles are kept, and the step in which the kept band moves.
const WINDOW_MARGIN = 1000;
const WINDOW_STEP = 250;

/** The scrolling element around `el`: the nearest ancestor that scrolls vertically. */
function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

/**
 * The band of the grid, in its own pixels, that is visible in its scroller, in steps of
 * WINDOW_STEP (a scroll within a step renders nothing), or null while off (small grids).
 */
function useVisibleBand(ref: { current: HTMLElement | null }, on: boolean): { top: number; height: number } | null {
  const [band, setBand] = useState<{ top: number; height: number } | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!on || !el) {
      setBand(null);
      return;
    }
    const scroller = scrollParent(el);
    const measure = () => {
      const view = scroller ? scroller.getBoundingClientRect() : { top: 0, height: window.innerHeight };
      const visibleTop = view.top - el.getBoundingClientRect().top;
      const top = Math.floor(visibleTop / WINDOW_STEP) * WINDOW_STEP;
      const height = Math.ceil(view.height / WINDOW_STEP) * WINDOW_STEP;
      setBand((b) => (b && b.top === top && b.height === height ? b : { top, height }));
    };
    measure();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", measure, { passive: true });
    const ro = new ResizeObserver(measure);
    if (scroller) ro.observe(scroller);
    return () => {
      target.removeEventListener("scroll", measure);
      ro.disconnect();
    };
  }, [on]);
  return on ? band : null;
}

// The count line's room: the caption's side padding, and the width of one character of its
// monospaced face (11.5px; 0.6em a character, a full-width one 1em).
const TILE_CAPTION_PADDING = 24;
const MONO_CHAR = 11.5 * 0.6;
const WIDE_CHAR = 11.5;

function textWidth(s: string): number {
  let w = 0;
  for (const ch of s) w += ch.codePointAt(0)! >= 0x2e80 ? WIDE_CHAR : MONO_CHAR;
  return w;
}

/**
 * The count line of an album tile: the full words while they fit, else the short form (the
 * number of photos without its word, "28 · 3 videos"), so a narrow tile loses a word rather
 * than the number of videos. The full words stay the line's label.
 */
export function tileCountText(full: string, short: string, room: number): string {
  return textWidth(full) <= room ? full : short;
}

export interface GridProps {
  items: GridItem[];
  selection: ReadonlySet<string>;
  onToggle: (id: string) => void;
  /** The whole selection replaced (Shift+arrows, Ctrl+A). */
  onSelect: (selection: Set<string>) => void;
  /** The grid's name for assistive technology. */
  label: string;
}

export function JustifiedGrid(props: GridProps) {
  const { items, selection, onToggle, onSelect, label } = props;
  const ref = useRef<HTMLDivElement>(null);
  const width = useWidth(ref);
  const [ratios, setRatios] = useState<ReadonlyMap<string, number>>(new Map());
  const ids = useMemo(() => items.map((i) => i.id), [items]);
  useEffect(() => setRatios((m) => keepRatios(m, ids)), [ids]);
  const windowed = items.length > WINDOW_FROM;
  // Before the first measurement, the top of the grid as tall as the window.
  const visible = useVisibleBand(ref, windowed);
  const band = windowed ? (visible ?? { top: 0, height: window.innerHeight }) : null;

  const photoGrid = items.length > 0 && items[0].kind === "photo";
  const rowHeight = photoGrid ? ROW_HEIGHT_PHOTOS : ROW_HEIGHT_ALBUMS;
  const placed = useMemo(
    () =>
      place(
        justify(
          items.map((i) => ratios.get(i.id) ?? (i.kind === "photo" ? RATIO_PHOTO : RATIO_ALBUM)),
          width, rowHeight, GRID_GAP,
        ),
      ),
    [items, ratios, width, rowHeight],
  );
  // Pictures measured in the same frame are stored together: one layout for all of them.
  const pending = useRef<Map<string, number> | null>(null);
  const measured = (id: string, img: HTMLImageElement) => {
    if (!(img.naturalWidth > 0 && img.naturalHeight > 0)) return;
    if (!pending.current) {
      pending.current = new Map();
      nextFrame(() => {
        const batch = pending.current!;
        pending.current = null;
        setRatios((m) => {
          let next = m;
          for (const [key, ratio] of batch) next = storeRatio(next, key, ratio);
          return next;
        });
      });
    }
    pending.current.set(id, img.naturalWidth / img.naturalHeight);
  };

  // One Tab stop: the tile last moved to (the first one at the start) takes the focus; the arrows
  // move it. The anchor is where a Shift+arrow selection starts from.
  const [focusId, setFocusId] = useState<string | null>(null);
  const anchor = useRef(0);
  const wantFocus = useRef(false);
  // The tile moved to stays in the document wherever the list is scrolled; before any move (or
  // once its item is gone) the first tile drawn is the grid's Tab stop.
  const chosen = focusId === null ? -1 : ids.indexOf(focusId);
  const shown = band
    ? placed.tiles.filter(
      (t) => t.index === chosen || (t.y + t.height >= band.top - WINDOW_MARGIN && t.y <= band.top + band.height + WINDOW_MARGIN),
    )
    : placed.tiles;
  const focusIndex = chosen >= 0 ? chosen : (shown[0]?.index ?? 0);
  const rowsOnScreen = Math.max(1, Math.floor((band?.height ?? window.innerHeight) / (rowHeight + GRID_GAP)));
  const onKeyDown = (e: KeyboardEvent) => {
    // The key belongs to the tile that has the focus, however it got there.
    const at = Number((e.target as HTMLElement).closest<HTMLElement>("[data-index]")?.dataset.index ?? focusIndex);
    const action = gridKey(placed.tiles, at, e, rowsOnScreen);
    if (action.kind === "none") return;
    e.preventDefault();
    if (action.kind === "selectAll") onSelect(new Set(ids));
    else if (action.kind === "toggle") {
      anchor.current = action.index;
      onToggle(ids[action.index]);
    } else {
      if (action.extend) onSelect(extendSelection(selection, ids, anchor.current, action.to));
      else anchor.current = action.to;
      wantFocus.current = true;
      setFocusId(ids[action.to]);
    }
  };
  // The tile moved to is drawn by now (the focused tile is always kept): it takes the focus and
  // is scrolled into view.
  useLayoutEffect(() => {
    if (!wantFocus.current) return;
    wantFocus.current = false;
    const el = ref.current?.querySelector<HTMLElement>(`[data-index="${focusIndex}"]`);
    if (el) {
      el.focus({ preventScroll: true });
      el.scrollIntoView({ block: "nearest" });
    }
  }, [focusId]);

  // Tiles are placed absolutely and keyed by id, so a resize that moves a tile to another row
  // keeps its element (and its loaded picture) instead of building it again.
  return (
    <div class="grid" ref={ref} style={{ height: `${placed.height}px` }} role="group" aria-label={label} onKeyDown={onKeyDown}>
      {shown.map((tile) => {
        const item = items[tile.index];
        return (
          <Tile key={item.id} item={item} index={tile.index} x={tile.x} y={tile.y} width={tile.width}
            height={tile.height} selected={selection.has(item.id)} current={tile.index === focusIndex}
            onToggle={(id) => {
              anchor.current = tile.index;
              setFocusId(id);
              onToggle(id);
            }}
            onFocus={(id) => {
              if (id !== focusId) {
                anchor.current = tile.index;
                setFocusId(id);
              }
            }}
            onMeasure={measured} />
        );
      })}
    </div>
  );
}

function Tile(props: {
  item: GridItem; index: number; x: number; y: number; width: number; height: number; selected: boolean;
  current: boolean; onToggle: (id: string) => void; onFocus: (id: string) => void;
  onMeasure: (id: string, img: HTMLImageElement) => void;
}) {
  const { item, index, x, y, width, height, selected, current, onToggle, onFocus, onMeasure } = props;
  const { lang, t } = useLang();
  const picture = item.kind === "photo" ? thumbToN(item.picture) : item.picture;
  const [failed, setFailed] = useState(false);
  const licence = item.kind === "photo" ? licenceName(item.licenseId, item.license, lang, t) : "";
  const label = item.kind === "album" ? item.title || t("gallery.untitled") : item.title || licence;
  let caption: ComponentChildren;
  if (item.kind === "album") {
    const videos = item.videos > 0 ? t("gallery.tileVideos", { n: item.videos }) : "";
    const full = t("gallery.tileCount", { n: item.count }) + videos + (item.virtual ? t("gallery.tileVirtual") : "");
    const count = tileCountText(full, formatNumber(item.count, lang) + videos, width - TILE_CAPTION_PADDING);
    caption = (
      <div class="tile-caption">
        <div class="tile-title" title={label}>{label}</div>
        <div class="tile-count mono" id={`tile-count-${index}`} title={count === full ? undefined : full}>{count}</div>
      </div>
    );
  } else {
    caption = (
      <div class="tile-licence" title={licence}>
        <span class={item.usable ? "dot usable" : "dot reserved"} />
        <span class="tile-licence-name">{licence}</span>
      </div>
    );
  }
  return (
    <div class={`tile${selected ? " selected" : ""}${picture && !failed ? "" : " no-picture"}`} data-index={index}
      style={{ transform: `translate(${x}px, ${y}px)`, width: `${width}px`, height: `${height}px` }} role="checkbox"
      aria-checked={selected} aria-label={label} tabIndex={current ? 0 : -1}
      aria-describedby={item.kind === "album" ? `tile-count-${index}` : undefined}
      onClick={() => onToggle(item.id)} onFocus={() => onFocus(item.id)}>
      {picture && !failed && (
        <img src={picture} alt="" draggable={false} loading="lazy"
          onLoad={(e) => onMeasure(item.id, e.currentTarget)} onError={() => setFailed(true)} />
      )}
      {caption}
      <span class="tile-check" aria-hidden="true">{selected && <IconCheck size={15} stroke-width={3} />}</span>
    </div>
  );
}

const PLACEHOLDER_RATIOS = [1.5, 1.3, 1, 1.6, 1.2, 1.45, 0.92, 1.5, 1.35, 1.15, 1.4, 1.25];
const PLACEHOLDER_TILES = 10;

/** Ten faded tiles shaped like a result, with the loading card over them. */
export function LoadingGrid({ message }: { message: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const width = useWidth(ref);
  const [round] = useState(() => Math.floor(Math.random() * 1_000_000_000));
  const ratios = Array.from({ length: PLACEHOLDER_TILES }, (_, i) => PLACEHOLDER_RATIOS[i % PLACEHOLDER_RATIOS.length]);
  const placed = place(justify(ratios, width, ROW_HEIGHT_ALBUMS, GRID_GAP));
  return (
    <div class="loading-wrap">
      <div class="grid" ref={ref} aria-hidden="true" style={{ height: `${placed.height}px` }}>
        {placed.tiles.map((tile) => {
          const i = tile.index;
          const url = placeholderUrl(PLACEHOLDER_BASE, `tessary-ph-${round}-${i}`, tile.width, tile.height);
          return (
            <div class={`ph-tile ph-gradient-${i % 6}`} key={i}
              style={{ transform: `translate(${tile.x}px, ${tile.y}px)`, width: `${tile.width}px`, height: `${tile.height}px`,
                animationDelay: `${(i % 5) * 0.12}s` }}>
              {url && <img src={url} alt="" draggable={false} onError={(e) => (e.currentTarget.style.display = "none")} />}
              <div class="ph-bars"><span class="ph-bar" /><span class="ph-bar short" /></div>
            </div>
          );
        })}
      </div>
      <div class="loading-card" role="status">
        <span class="spinner" aria-hidden="true" style={{ width: "18px", height: "18px" }} />
        <span>{message}</span>
      </div>
    </div>
  );
}
