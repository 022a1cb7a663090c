// Pieces shared by the consent, sign-in and main screens.
import { useEffect, useRef, useState } from "preact/hooks";
import { shell } from "../bridge";
import { LANGUAGES, setLanguage } from "../i18n";
import { useLang } from "../lang";
import { usePlatform } from "../platform";
import { IconCheck, IconClose, IconGlobe, IconMaximize, IconMinimize } from "./icons";

export function Mark({ size, alt = "" }: { size: number; alt?: string }) {
  return <img class="mark" src="/mark.svg" width={size} height={size} alt={alt} draggable={false} />;
}

export function Spinner({ size = 16, light = false }: { size?: number; light?: boolean }) {
  return <span class={light ? "spinner light" : "spinner"} style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true" />;
}

/** Closes a popup on Escape and on a press anywhere outside `ref`. */
export function useDismiss(open: boolean, close: () => void, ref: { current: HTMLElement | null }): void {
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", down);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", down);
      document.removeEventListener("keydown", key);
    };
  }, [open]);
}

export function LanguageMenu() {
  const { lang, t } = useLang();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(open, () => setOpen(false), ref);
  const label = t("common.language");
  return (
    <div class="menu-anchor" ref={ref}>
      <button type="button" class="icon-btn" title={label} aria-label={label} aria-haspopup="menu"
        aria-expanded={open} onClick={() => setOpen(!open)}>
        <IconGlobe size={17} />
      </button>
      {open && (
        <div class="menu lang-menu" role="menu" aria-label={label}>
          <div class="menu-title">{label}</div>
          {LANGUAGES.map((l) => (
            <button type="button" role="menuitemradio" aria-checked={l.code === lang} class="menu-item" lang={l.code}
              key={l.code} onClick={() => { setLanguage(l.code); setOpen(false); }}>
              <span class="menu-item-label">{l.label}</span>
              {l.code === lang && <IconCheck size={15} class="menu-check" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** Minimise, maximise and close, drawn only where the window has no system title bar. */
export function WindowButtons({ topBar = false }: { topBar?: boolean }) {
  const p = usePlatform();
  if (p.systemTitleBar || (topBar && p.os !== "windows")) return null;
  const ignore = () => {};
  return (
    <div class="window-buttons" data-no-drag>
      <button type="button" class="win-btn" title="Minimize" aria-label="Minimize"
        onClick={() => shell.window.minimize().catch(ignore)}><IconMinimize size={16} /></button>
      <button type="button" class="win-btn" title="Maximize" aria-label="Maximize"
        onClick={() => shell.window.toggleMaximize().catch(ignore)}><IconMaximize size={16} /></button>
      <button type="button" class="win-btn close" title="Close" aria-label="Close"
        onClick={() => shell.window.close().catch(ignore)}><IconClose size={16} /></button>
    </div>
  );
}

/** Renders a text whose only markup is <strong>…</strong> without handing it to the HTML parser. */
export function Rich({ text }: { text: string }) {
  const parts = text.split(/<strong>|<\/strong>/);
  return <>{parts.map((p, i) => (i % 2 ? <strong key={i}>{p}</strong> : p))}</>;
}
