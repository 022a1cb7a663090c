// Keyboard models of the page's composite widgets, without a screen: the album grid (one Tab
// stop, arrows that follow the justified rows, Space, Shift+arrows, Ctrl+A) and the menus
// (arrows, Home/End, type-ahead). The components hand them the key and the layout and apply
// what they answer.

/** What a key needs to be understood; a KeyboardEvent has all of it. */
export interface KeyPress {
  key: string;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
}

/** A tile's place in the grid, in the order of the items. */
export interface TileBox {
  x: number;
  y: number;
  width: number;
}

/** Indexes of the tiles per row, top to bottom, each row left to right (tiles of a row share their y). */
export function rowsOf(tiles: readonly TileBox[]): number[][] {
  const rows: number[][] = [];
  let lastY: number | null = null;
  tiles.forEach((t, i) => {
    if (lastY === null || t.y !== lastY) rows.push([]);
    rows[rows.length - 1].push(i);
    lastY = t.y;
  });
  return rows;
}

/** The tile of `row` whose middle is nearest the middle of `from`: Up and Down keep their column. */
function nearestInRow(tiles: readonly TileBox[], row: readonly number[], from: TileBox): number {
  const mid = from.x + from.width / 2;
  let best = row[0];
  let bestDistance = Infinity;
  for (const i of row) {
    const d = Math.abs(tiles[i].x + tiles[i].width / 2 - mid);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

/**
 * The tile a navigation key moves to from `current`, or null when the key does not move in a
 * grid. Left and Right go in reading order across rows; Up and Down to the nearest tile of the
 * row above or below; Home and End to the row's ends, with Ctrl to the grid's; Page keys by
 * `pageRows` rows. At an edge the focus stays.
 */
export function gridMove(tiles: readonly TileBox[], current: number, press: KeyPress, pageRows = 3): number | null {
  const n = tiles.length;
  if (n === 0) return null;
  const at = Math.min(Math.max(current, 0), n - 1);
  const rows = rowsOf(tiles);
  const r = rows.findIndex((row) => row.includes(at));
  const ctrl = !!(press.ctrlKey || press.metaKey);
  const toRow = (target: number) => nearestInRow(tiles, rows[Math.min(Math.max(target, 0), rows.length - 1)], tiles[at]);
  switch (press.key) {
    case "ArrowRight":
      return Math.min(at + 1, n - 1);
    case "ArrowLeft":
      return Math.max(at - 1, 0);
    case "ArrowDown":
      return toRow(r + 1);
    case "ArrowUp":
      return toRow(r - 1);
    case "PageDown":
      return toRow(r + pageRows);
    case "PageUp":
      return toRow(r - pageRows);
    case "Home":
      return ctrl ? 0 : rows[r][0];
    case "End":
      return ctrl ? n - 1 : rows[r][rows[r].length - 1];
    default:
      return null;
  }
}

export type GridAction =
  | { kind: "none" }
  /** Focus moves; with `extend`, every item from the anchor to the new place is selected too. */
  | { kind: "move"; to: number; extend: boolean }
  | { kind: "toggle"; index: number }
  | { kind: "selectAll" };

/** What a key does in the grid whose focused tile is `current`. */
export function gridKey(tiles: readonly TileBox[], current: number, press: KeyPress, pageRows = 3): GridAction {
  const ctrl = !!(press.ctrlKey || press.metaKey);
  if (press.altKey) return { kind: "none" };
  if (ctrl && (press.key === "a" || press.key === "A")) return { kind: "selectAll" };
  if ((press.key === " " || press.key === "Enter") && !ctrl) return tiles.length ? { kind: "toggle", index: current } : { kind: "none" };
  const to = gridMove(tiles, current, press, pageRows);
  if (to === null) return { kind: "none" };
  return { kind: "move", to, extend: !!press.shiftKey };
}

/** The ids from index `from` to `to` (either order), added to `selection`. */
export function extendSelection(selection: ReadonlySet<string>, ids: readonly string[], from: number, to: number): Set<string> {
  const next = new Set(selection);
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  for (let i = Math.max(lo, 0); i <= Math.min(hi, ids.length - 1); i++) next.add(ids[i]);
  return next;
}

/** How long typed letters add up to one search in a menu. */
export const TYPEAHEAD_MS = 700;

/**
 * The item of a menu of `labels` a key moves to from `current` (-1: none yet), or null when the
 * key does not move. Arrows wrap around; a printable character moves to the next item after the
 * current one whose label starts with the letters typed so far (`typed` already holds them).
 */
export function menuMove(labels: readonly string[], current: number, press: KeyPress, typed = ""): number | null {
  const n = labels.length;
  if (n === 0) return null;
  switch (press.key) {
    case "ArrowDown":
      return current < 0 ? 0 : (current + 1) % n;
    case "ArrowUp":
      return current < 0 ? n - 1 : (current - 1 + n) % n;
    case "Home":
    case "PageUp":
      return 0;
    case "End":
    case "PageDown":
      return n - 1;
  }
  if (!typed || press.ctrlKey || press.metaKey || press.altKey) return null;
  const want = typed.toLocaleLowerCase();
  // A repeated single letter steps through the items that start with it; a longer word stays
  // on the current item while it still matches.
  const same = want.length > 1 && [...want].every((c) => c === want[0]);
  const prefix = same ? want[0] : want;
  const start = want.length > 1 && !same ? Math.max(current, 0) : current + 1;
  for (let k = 0; k < n; k++) {
    const i = (start + k) % n;
    if (labels[i].trim().toLocaleLowerCase().startsWith(prefix)) return i;
  }
  return null;
}
