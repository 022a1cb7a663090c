import { describe, expect, it } from "vitest";
import { extendSelection, gridKey, gridMove, menuMove, rowsOf, type TileBox } from "../src/logic/keys";
import { GRID_GAP, justify, place } from "../src/logic/grid";

// Three justified rows of unequal tiles, as the grid lays them out (width 1000):
//   row 0: 0 1 2        (wide, narrow, wide)
//   row 1: 3 4 5 6      (four of about the same width)
//   row 2: 7 8          (the short last row)
const tiles: TileBox[] = [
  { x: 0, y: 0, width: 400 }, { x: 410, y: 0, width: 180 }, { x: 600, y: 0, width: 400 },
  { x: 0, y: 260, width: 240 }, { x: 250, y: 260, width: 240 }, { x: 500, y: 260, width: 240 }, { x: 750, y: 260, width: 250 },
  { x: 0, y: 520, width: 370 }, { x: 380, y: 520, width: 370 },
];

describe("grid keyboard model", () => {
  it("groups tiles into rows by their top", () => {
    expect(rowsOf(tiles)).toEqual([[0, 1, 2], [3, 4, 5, 6], [7, 8]]);
    // The grid's own layout gives rows the same way.
    const placed = place(justify([1.5, 0.7, 1.5, 1, 1, 1, 1, 1.4], 1000, 258, GRID_GAP)).tiles;
    expect(rowsOf(placed).flat()).toEqual(placed.map((_, i) => i));
    expect(rowsOf(placed).length).toBeGreaterThan(1);
  });

  it.each([
    // from, key, to
    [0, "ArrowRight", 1],
    [2, "ArrowRight", 3], // reading order goes on into the next row
    [3, "ArrowLeft", 2],
    [8, "ArrowRight", 8], // the last tile stays
    [0, "ArrowLeft", 0],
    [1, "ArrowDown", 5], // the narrow tile's middle (500) is nearer tile 5's (620) than tile 4's (370)
    [2, "ArrowDown", 6], // a wide tile goes to the tile under its middle
    [6, "ArrowDown", 8],
    [5, "ArrowUp", 1],
    [3, "ArrowUp", 0],
    [0, "ArrowUp", 0], // the top row stays
    [7, "ArrowDown", 7], // the bottom row stays
    [5, "Home", 3],
    [5, "End", 6],
    [0, "PageDown", 7],
    [8, "PageUp", 1],
  ] as [number, string, number][])("from %d, %s goes to %d", (from, key, to) => {
    expect(gridMove(tiles, from, { key })).toBe(to);
  });

  it("goes to the grid's ends with Ctrl+Home and Ctrl+End", () => {
    expect(gridMove(tiles, 5, { key: "Home", ctrlKey: true })).toBe(0);
    expect(gridMove(tiles, 1, { key: "End", ctrlKey: true })).toBe(8);
  });

  it("keeps within the grid when the focused index is stale (the list got shorter)", () => {
    expect(gridMove(tiles, 40, { key: "ArrowLeft" })).toBe(7);
    expect(gridMove([], 0, { key: "ArrowRight" })).toBeNull();
  });

  it("turns keys into actions: move, extend, toggle, select all, nothing", () => {
    expect(gridKey(tiles, 0, { key: "ArrowRight" })).toEqual({ kind: "move", to: 1, extend: false });
    expect(gridKey(tiles, 0, { key: "ArrowDown", shiftKey: true })).toEqual({ kind: "move", to: 3, extend: true });
    expect(gridKey(tiles, 4, { key: " " })).toEqual({ kind: "toggle", index: 4 });
    expect(gridKey(tiles, 4, { key: "Enter" })).toEqual({ kind: "toggle", index: 4 });
    expect(gridKey(tiles, 4, { key: "a", ctrlKey: true })).toEqual({ kind: "selectAll" });
    expect(gridKey(tiles, 4, { key: "A", metaKey: true })).toEqual({ kind: "selectAll" });
    // Letters, Tab and Alt+arrows are left to the page.
    for (const press of [{ key: "a" }, { key: "Tab" }, { key: "ArrowRight", altKey: true }]) {
      expect(gridKey(tiles, 4, press)).toEqual({ kind: "none" });
    }
    expect(gridKey([], 0, { key: " " })).toEqual({ kind: "none" });
  });

  it("extends a selection over a range in either direction, keeping what was chosen", () => {
    const ids = ["a", "b", "c", "d", "e"];
    expect([...extendSelection(new Set(["e"]), ids, 1, 3)].sort()).toEqual(["b", "c", "d", "e"]);
    expect([...extendSelection(new Set(), ids, 3, 1)].sort()).toEqual(["b", "c", "d"]);
    expect([...extendSelection(new Set(), ids, 2, 9)].sort()).toEqual(["c", "d", "e"]);
  });
});

describe("menu keyboard model", () => {
  const labels = ["English", "日本語", "Deutsch"];

  it.each([
    [-1, "ArrowDown", 0],
    [-1, "ArrowUp", 2],
    [0, "ArrowDown", 1],
    [2, "ArrowDown", 0], // wraps
    [0, "ArrowUp", 2],
    [1, "Home", 0],
    [1, "End", 2],
  ] as [number, string, number][])("from %d, %s goes to %d", (from, key, to) => {
    expect(menuMove(labels, from, { key })).toBe(to);
  });

  it("moves to the next item that starts with the typed letters, case aside", () => {
    expect(menuMove(labels, 0, { key: "d" }, "d")).toBe(2);
    expect(menuMove(labels, 0, { key: "日" }, "日")).toBe(1);
    expect(menuMove(labels, 0, { key: "x" }, "x")).toBeNull();
    const sizes = ["Original", "Large 2048", "Large 1600", "Large", "Medium 800"];
    // A repeated letter steps through the items it starts; a word stays while it matches.
    expect(menuMove(sizes, 1, { key: "l" }, "l")).toBe(2);
    expect(menuMove(sizes, 2, { key: "l" }, "ll")).toBe(3);
    expect(menuMove(sizes, 1, { key: "a" }, "la")).toBe(1);
    expect(menuMove(sizes, 1, { key: "e" }, "me")).toBe(4);
  });

  it("ignores other keys and empty menus", () => {
    expect(menuMove(labels, 0, { key: "Tab" })).toBeNull();
    expect(menuMove(labels, 0, { key: "d", ctrlKey: true }, "d")).toBeNull();
    expect(menuMove([], 0, { key: "ArrowDown" })).toBeNull();
  });
});
