// The justified grid: rows of tiles that fill the container's width exactly, except the last
// row, which keeps the target height instead of being stretched.

export interface GridTile {
  /** Index of the item in the input order. */
  index: number;
  width: number;
  height: number;
}

export interface GridRow {
  /** Exact (unrounded) row height. */
  height: number;
  tiles: GridTile[];
}

export const ROW_HEIGHT_ALBUMS = 258;
export const ROW_HEIGHT_PHOTOS = 232;
export const GRID_GAP = 10;
export const RATIO_ALBUM = 1.45;
export const RATIO_PHOTO = 1.5;
export const DEFAULT_WIDTH = 1100;

export function justify(ratios: readonly number[], width: number, rowHeight: number, gap: number): GridRow[] {
  const rows: GridRow[] = [];
  let row: number[] = [];
  let sum = 0;
  const close = (height: number) => {
    rows.push({
      height,
      tiles: row.map((index) => ({ index, width: Math.round(height * ratios[index]), height: Math.round(height) })),
    });
    row = [];
    sum = 0;
  };
  ratios.forEach((ratio, index) => {
    row.push(index);
    sum += ratio;
    const gaps = gap * (row.length - 1);
    if (sum * rowHeight + gaps >= width) close((width - gaps) / sum);
  });
  if (row.length) {
    const gaps = gap * (row.length - 1);
    close(sum * rowHeight + gaps > width ? (width - gaps) / sum : rowHeight);
  }
  return rows;
}

/**
 * Keeps measured aspect ratios per item id: a new measurement replaces the stored one only when
 * it differs by 0.01 or more. Returns the same map when nothing changed, so callers can skip a render.
 */
export function storeRatio(map: ReadonlyMap<string, number>, id: string, ratio: number): ReadonlyMap<string, number> {
  if (!Number.isFinite(ratio) || ratio <= 0) return map;
  const old = map.get(id);
  if (old !== undefined && Math.abs(old - ratio) < 0.01) return map;
  const next = new Map(map);
  next.set(id, ratio);
  return next;
}

/** Drops the ratios of ids that are no longer listed. */
export function keepRatios(map: ReadonlyMap<string, number>, ids: readonly string[]): ReadonlyMap<string, number> {
  const wanted = new Set(ids);
  if ([...map.keys()].every((id) => wanted.has(id))) return map;
  return new Map([...map].filter(([id]) => wanted.has(id)));
}

export interface PlacedTile extends GridTile {
  x: number;
  y: number;
}

/** Positions of the tiles of `rows` inside the grid, and the grid's height, in whole pixels. */
export function place(rows: readonly GridRow[], gap: number = GRID_GAP): { tiles: PlacedTile[]; height: number } {
  const tiles: PlacedTile[] = [];
  let y = 0;
  rows.forEach((row, r) => {
    if (r > 0) y += gap;
    let x = 0;
    for (const tile of row.tiles) {
      tiles.push({ ...tile, x, y });
      x += tile.width + gap;
    }
    y += Math.round(row.height);
  });
  return { tiles, height: y };
}
