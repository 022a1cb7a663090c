import { describe, expect, it } from "vitest";
import { DICTIONARIES, detectLanguage, fill, sizeLabel, SIZES, text, type Lang } from "../src/i18n";
import { errorSentenceKey, PERSON_CODES } from "../src/errors";

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("dictionaries", () => {
  it("have the same keys and the same placeholders per key in every language", () => {
    const keys = Object.keys(DICTIONARIES.en).sort();
    for (const lang of ["ja", "de"] as Lang[]) {
      expect(Object.keys(DICTIONARIES[lang]).sort()).toEqual(keys);
      for (const key of keys) {
        const k = key as keyof typeof DICTIONARIES.en;
        // Japanese has no plural forms, so it alone may leave out {s}.
        const want = placeholders(DICTIONARIES.en[k]).filter((p) => lang !== "ja" || p !== "s");
        expect({ key, got: placeholders(DICTIONARIES[lang][k]).filter((p) => lang !== "ja" || p !== "s") })
          .toEqual({ key, got: want });
        if (lang === "ja") expect(DICTIONARIES.ja[k]).not.toContain("{s}");
        expect(DICTIONARIES[lang][k].trim()).not.toBe("");
      }
    }
  });

  it("keep the typographic characters as written", () => {
    expect(DICTIONARIES.en["boot.loading"]).toBe("Loading\u2026");
    expect(DICTIONARIES.en["consent.point2"]).toContain("photo\u2019s licence");
    expect(DICTIONARIES.de["login.browserNote"]).toContain(" \u2014 ");
    expect(DICTIONARIES.ja["resume.title"]).toBe("前回のバックアップを再開しますか？");
    expect(DICTIONARIES.en["updater.portableBody"]).toContain("available.\n\nYou're");
  });
});

describe("templates", () => {
  it.each([
    ["en", 1, "1 photo"],
    ["en", 0, "0 photos"],
    ["en", 1234, "1,234 photos"],
    ["de", 1, "1 Foto"],
    ["de", 1234, "1.234 Fotos"],
    ["ja", 1234, "1,234 枚"],
  ] as [Lang, number, string][])("gallery.tileCount in %s for %d", (lang, n, want) => {
    expect(text(lang, "gallery.tileCount", { n })).toBe(want);
  });

  it("has no singular for the run label of items", () => {
    expect(text("en", "download.runBackupItems", { n: 1 })).toBe("Run backup · 1 photos");
  });

  it("shares one Japanese text between the two finished-with-error titles", () => {
    expect(text("ja", "download.doneFinishedErrors")).toBe(text("ja", "download.doneFinishedError"));
  });

  it("inserts texts as they are, without reading them as templates", () => {
    expect(text("en", "topbar.lookupFailed", { text: "bad {n} input" })).toBe("Lookup failed: bad {n} input");
    expect(text("de", "band.photosets", { n: "—" })).toBe("— Fotosets");
    expect(fill("{done} / {total} saved", "de", { done: 12000, total: 1000000 })).toBe("12.000 / 1.000.000 saved");
  });

  it("falls back to English for an unknown language code", () => {
    expect(text("fr" as Lang, "consent.quit")).toBe("Quit");
  });
});

describe("language detection", () => {
  it.each([
    [null, ["de-AT", "en"], "de"],
    ["fr", ["de-AT", "en"], "de"],
    ["ja", ["de-AT", "en"], "ja"],
    [null, ["fr-FR", "JA-jp"], "ja"],
    [null, ["fr-FR", "pt"], "en"],
    [null, [], "en"],
    ["", ["en-GB"], "en"],
  ] as [string | null, string[], Lang][])("stored %j, browser %j → %s", (stored, preferred, want) => {
    expect(detectLanguage(stored, preferred)).toBe(want);
  });
});

describe("size labels", () => {
  it("translates the first word and keeps the rest", () => {
    expect(SIZES.map((s) => sizeLabel(s, "ja"))).toEqual(["オリジナル", "大 2048", "大 1600", "大", "中 800", "中 640", "中", "小"]);
    expect(SIZES.map((s) => sizeLabel(s, "de"))).toEqual(["Original", "Groß 2048", "Groß 1600", "Groß", "Mittel 800", "Mittel 640", "Mittel", "Klein"]);
    expect(sizeLabel("Medium 640", "en")).toBe("Medium 640");
  });
});

describe("error sentences", () => {
  it("every code a person can meet has its own sentence, translated, and unknown codes the generic one", () => {
    for (const code of PERSON_CODES) {
      const key = errorSentenceKey(code);
      expect(key).toBe(`errors.${code}`);
      expect(DICTIONARIES.en[key]).toBeTruthy();
      expect(DICTIONARIES.de[key]).not.toBe(DICTIONARIES.en[key]);
      expect(DICTIONARIES.ja[key]).not.toBe(DICTIONARIES.en[key]);
    }
    for (const code of [null, undefined, "", "reauth_required", "something_new"]) expect(errorSentenceKey(code)).toBe("errors.generic");
  });
});
