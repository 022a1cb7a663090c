import { describe, expect, it } from "vitest";
import { justify, keepRatios, place, storeRatio } from "../src/logic/grid";
import { initials, memberColour, recentColour } from "../src/logic/people";
import { albumTitle, displayText, licenceName, placeholderUrl, pushRecentSearch, signOutDelay, thumbToN } from "../src/logic/misc";
import { text, type Lang, type TextKey } from "../src/i18n";
import { tileCountText } from "../src/components/Grid";
import { checkKeyFields, keyMenuItem, needsKeyForm } from "../src/logic/ownkey";

describe("justified grid", () => {
  it("closes a row once the target height would overflow the width", () => {
    const rows = justify([1.5, 1.5, 1.5], 1000, 258, 10);
    expect(rows).toHaveLength(1);
    expect(rows[0].height).toBeCloseTo(980 / 4.5, 6);
    expect(rows[0].tiles.map((t) => [t.width, t.height])).toEqual([[327, 218], [327, 218], [327, 218]]);
  });

  it("never stretches a short last row", () => {
    const [row] = justify([1.45], 1100, 258, 10);
    expect(row.height).toBe(258);
    expect(row.tiles[0]).toEqual({ index: 0, width: 374, height: 258 });
  });

  it("fills every closed row to the width and keeps input order across rows", () => {
    const ratios = [1.5, 0.67, 1.78, 1, 1.33, 0.75, 1.5, 2.4, 1, 1.2];
    const W = 1044;
    const rows = justify(ratios, W, 232, 10);
    expect(rows.flatMap((r) => r.tiles.map((t) => t.index))).toEqual(ratios.map((_, i) => i));
    for (const row of rows.slice(0, -1)) {
      const exact = row.tiles.reduce((sum, t) => sum + row.height * ratios[t.index], 0) + 10 * (row.tiles.length - 1);
      expect(exact).toBeCloseTo(W, 6);
      expect(row.height).toBeLessThanOrEqual(232);
    }
  });

  it("shrinks a last row that would overflow on its own", () => {
    // One very wide item is taller than the width allows at the target height.
    const [row] = justify([10], 1000, 258, 10);
    expect(row.height).toBe(100);
  });

  it("places tiles row after row with the gap between them", () => {
    const placed = place(justify([1.5, 1.5, 1.5, 1], 1000, 258, 10), 10);
    expect(placed.tiles.map((t) => [t.index, t.x, t.y])).toEqual([[0, 0, 0], [1, 337, 0], [2, 674, 0], [3, 0, 228]]);
    expect(placed.height).toBe(228 + 258);
    expect(place([]).height).toBe(0);
  });

  it("keeps a measured ratio until a measurement differs by 0.01 or more, and drops unlisted ids", () => {
    let m = storeRatio(new Map(), "a", 1.5);
    const same = storeRatio(m, "a", 1.505);
    expect(same).toBe(m);
    m = storeRatio(m, "a", 1.52);
    expect(m.get("a")).toBe(1.52);
    expect(storeRatio(m, "b", 0)).toBe(m);
    m = storeRatio(m, "b", 0.75);
    expect([...keepRatios(m, ["b", "c"]).keys()]).toEqual(["b"]);
    expect(keepRatios(m, ["a", "b"])).toBe(m);
  });
});

describe("people", () => {
  it.each([
    ["Ana María de la Cruz", "AC"],
    ["ananda", "AN"],
    ["", "?"],
    ["   ", "?"],
    ["  élodie\t martin ", "ÉM"],
    ["x", "X"],
  ])("initials of %j are %j", (name, want) => {
    expect(initials(name)).toBe(want);
  });

  it("picks a member colour from a 32-bit rolling hash of the id", () => {
    // h("a") = 97 → 97 mod 6 = 1; h("ab") = 97·31 + 98 = 3105 → 3 .
    expect(memberColour("a")).toBe("#7C9CFF");
    expect(memberColour("ab")).toBe("#FFB454");
    expect(memberColour("")).toBe("#FF7AB6");
    // Long ids wrap at 2^32 instead of growing into imprecise floating point.
    const id = "98765432@N07-with-a-long-tail";
    let h = 0n;
    for (const c of id) h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
    const palette = ["#FF7AB6", "#7C9CFF", "#52CFA6", "#FFB454", "#C792EA", "#FF8A65"];
    expect(memberColour(id)).toBe(palette[Number(h % 6n)]);
  });

  it("colours recent people by position in a palette of five", () => {
    expect([0, 1, 4, 5, 7].map(recentColour)).toEqual(["#FF7AB6", "#7C9CFF", "#C792EA", "#FF7AB6", "#52CFA6"]);
  });
});

describe("thumb address", () => {
  it.each([
    ["https://live.example/1/2_abc_m.JPG", "https://live.example/1/2_abc_n.JPG"],
    ["https://live.example/1/2_abc_q.jpg", "https://live.example/1/2_abc_n.jpg"],
    ["https://live.example/1/2_abc_B.png", "https://live.example/1/2_abc_n.png"],
    ["https://live.example/1/2_abc_o.jpg", "https://live.example/1/2_abc_o.jpg"],
    ["https://live.example/1/2_abc_q.webp", "https://live.example/1/2_abc_q.webp"],
    ["https://live.example/1/2_abc.jpg", "https://live.example/1/2_abc.jpg"],
  ])("%s → %s", (from, to) => {
    expect(thumbToN(from)).toBe(to);
  });

  it("gives no picture for a missing address", () => {
    expect(thumbToN(null)).toBeNull();
    expect(thumbToN("")).toBeNull();
  });
});

describe("recent searches kept by the page", () => {
  it("puts the newest first without duplicates and keeps six", () => {
    const list = ["a", "b", "c", "d", "e", "f"];
    expect(pushRecentSearch(list, "g")).toEqual(["g", "a", "b", "c", "d", "e"]);
    expect(pushRecentSearch(list, "d")).toEqual(["d", "a", "b", "c", "e", "f"]);
    expect(pushRecentSearch([], "x")).toEqual(["x"]);
  });
});

describe("sign-out delay", () => {
  it("lies between 500 and 2,800 whole milliseconds", () => {
    expect(signOutDelay(0)).toBe(500);
    expect(signOutDelay(0.5)).toBe(1650);
    expect(signOutDelay(0.9999999)).toBe(2800);
    for (let i = 0; i < 200; i++) {
      const d = signOutDelay();
      expect(Number.isInteger(d) && d >= 500 && d <= 2800).toBe(true);
    }
  });
});

describe("placeholder pictures", () => {
  it("appends the seed path in whole pixels to the configured base", () => {
    expect(placeholderUrl("http://127.0.0.1:9/ph/", "tessary-ph-7-3", 326.6, 0.2)).toBe("http://127.0.0.1:9/ph/seed/tessary-ph-7-3/327/1");
    expect(placeholderUrl("", "x", 10, 10)).toBeNull();
    expect(placeholderUrl(undefined, "x", 10, 10)).toBeNull();
  });
});

describe("own-key form", () => {
  const KEY = "0123456789abcdef0123456789abcdef";
  const SECRET = "0123456789abcdef";

  it.each([
    ["a pair of Flickr's form", KEY, SECRET, null],
    ["space around pasted values", `  ${KEY}\n`, `\t${SECRET} `, null],
    ["an empty key", "", SECRET, { field: "key", text: "ownKey.keyMissing" }],
    ["a key of spaces", "   ", SECRET, { field: "key", text: "ownKey.keyMissing" }],
    ["a key one short", KEY.slice(1), SECRET, { field: "key", text: "ownKey.keyForm" }],
    ["a key in capitals", KEY.toUpperCase(), SECRET, { field: "key", text: "ownKey.keyForm" }],
    ["a key with a space inside", `${KEY.slice(0, 16)} ${KEY.slice(16)}`, SECRET, { field: "key", text: "ownKey.keyForm" }],
    ["key and secret swapped", SECRET, KEY, { field: "key", text: "ownKey.keyForm" }],
    ["an empty secret", KEY, "", { field: "secret", text: "ownKey.secretMissing" }],
    ["a secret one long", KEY, `${SECRET}0`, { field: "secret", text: "ownKey.secretForm" }],
    ["a secret with a letter past f", KEY, "0123456789abcdeg", { field: "secret", text: "ownKey.secretForm" }],
  ])("%s", (_, key, secret, problem) => {
    const checked = checkKeyFields({ key, secret });
    expect(checked.problem).toEqual(problem);
    if (!problem) expect(checked.pair).toEqual({ key: KEY, secret: SECRET });
  });

  it.each([
    ["not known yet", null, false, null],
    ["no service, no key", { required: true, configured: false, hint: null }, true, "change"],
    ["no service, a key kept", { required: true, configured: true, hint: "cdef" }, false, "change"],
    ["a service, no key", { required: false, configured: false, hint: null }, false, "useOwn"],
    ["a service and a key kept", { required: false, configured: true, hint: "cdef" }, false, "change"],
  ])("which screen and menu entry the status gives: %s", (_, status, form, item) => {
    expect(needsKeyForm(status)).toBe(form);
    expect(keyMenuItem(status)).toBe(item);
  });
});

describe("titles and licences as drawn", () => {
  it.each([
    ["control characters left out", "Trip | 5 \u0001\u0002\u007f", "Trip | 5 "],
    ["line breaks and tabs become one space", "a\r\nb\tc", "a b c"],
    ["C1 controls left out, letters kept", "Caf\u0085é 東京", "Café 東京"],
    ["a plain title unchanged", "Summer 2024", "Summer 2024"],
  ])("%s", (_name, raw, shown) => {
    expect(displayText(raw)).toBe(shown);
  });

  const t = (lang: Lang) => (key: TextKey) => text(lang, key);
  it.each([
    ["the core's list of photos in no album, in German", { title: "Not in any set", is_virtual: true, kind: "notinset" }, "de", "In keinem Album"],
    ["a member's photostream, in Japanese", { title: "Photostream (all public)", is_virtual: true, kind: "photostream" }, "ja", "フォトストリーム（公開中のすべて）"],
    ["a real album titled like the virtual one keeps its title", { title: "Not in any set", is_virtual: false, kind: "set" }, "de", "Not in any set"],
    ["a virtual list of a kind the page has no words for keeps the core's title", { title: "Gallery\n1", is_virtual: true, kind: "gallery" }, "ja", "Gallery 1"],
  ] as [string, { title: string; is_virtual: boolean; kind: string }, Lang, string][])("%s", (_name, album, lang, shown) => {
    expect(albumTitle(album, t(lang))).toBe(shown);
  });

  it.each([
    ["English keeps Flickr's name", 4, "Attribution License", "en", "Attribution License"],
    ["German names all rights reserved", 0, "All Rights Reserved", "de", "Alle Rechte vorbehalten"],
    ["Japanese names a government work", 8, "United States Government Work", "ja", "米国政府の著作物"],
    ["an id without a name keeps Flickr's", 14, "Attribution-NonCommercial 4.0", "de", "Attribution-NonCommercial 4.0"],
  ] as const)("%s", (_name, id, flickr, lang, shown) => {
    expect(licenceName(id, flickr, lang, t(lang))).toBe(shown);
  });
});

describe("an album tile's count line", () => {
  it.each([
    ["the full words while they fit", "1,234 photos · 3 videos · virtual", "1,234 · 3 videos", 240, "1,234 photos · 3 videos · virtual"],
    ["the number without its word on a narrow tile", "1,234 photos · 3 videos · virtual", "1,234 · 3 videos", 150, "1,234 · 3 videos"],
    // 16 characters, four of them full-width: too wide for 120 pixels, though 16 narrow ones fit.
    ["full-width characters count as wide", "1,234 枚 · 動画 3 本", "1,234 · 動画 3 本", 120, "1,234 · 動画 3 本"],
  ])("%s", (_name, full, short, room, shown) => {
    expect(tileCountText(full, short, room)).toBe(shown);
  });
});
