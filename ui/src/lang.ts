// Hook that re-renders a component when the interface language changes.
import { useEffect, useState } from "preact/hooks";
import { currentLang, onLanguageChange, text, type Lang, type TextKey, type TextVars } from "./i18n";

export type T = (key: TextKey, vars?: TextVars) => string;

export function useLang(): { lang: Lang; t: T } {
  const [lang, setLang] = useState<Lang>(currentLang());
  useEffect(() => {
    const off = onLanguageChange(setLang);
    setLang(currentLang());
    return off;
  }, []);
  return { lang, t: (key, vars) => text(lang, key, vars) };
}
