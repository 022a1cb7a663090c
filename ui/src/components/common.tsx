// Pieces shared by the consent, sign-in and main screens.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { shell } from "../bridge";
import { LANGUAGES, setLanguage } from "../i18n";
import { menuMove, TYPEAHEAD_MS } from "../logic/keys";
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

/** The items of an open menu that can be chosen, in order. */
function menuItems(menu: HTMLElement): HTMLElement[] {
  return Array.from(menu.querySelectorAll<HTMLElement>("[role^=menuitem]")).filter((el) => !(el as HTMLButtonElement).disabled);
}

/**
 * A menu button and its menu, as people know them: Enter, Space or Down opens it on its first
 * (or checked) item, Up on its last; in it the arrows, Home, End and typed letters move, Escape
 * closes it and gives the focus back to the button, Tab closes it and goes on.
 */
export function useMenu() {
  const [open, setOpenState] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const start = useRef<"checked" | "last">("checked");
  const typed = useRef({ text: "", at: 0 });
  const close = (refocus: boolean) => {
    setOpenState(false);
    if (refocus) button.current?.focus();
  };
  useDismiss(open, () => close(!!menu.current?.contains(document.activeElement)), anchor);
  useLayoutEffect(() => {
    if (!open || !menu.current) return;
    // Letters typed in an earlier opening do not carry over into this one.
    typed.current = { text: "", at: 0 };
    const items = menuItems(menu.current);
    const checked = items.findIndex((el) => el.getAttribute("aria-checked") === "true");
    const at = start.current === "last" ? items.length - 1 : Math.max(checked, 0);
    items[at]?.focus();
    start.current = "checked";
  }, [open]);
  const toggle = () => setOpenState(!open);
  const onButtonKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    start.current = e.key === "ArrowUp" ? "last" : "checked";
    if (open && menu.current) {
      const items = menuItems(menu.current);
      items[e.key === "ArrowUp" ? items.length - 1 : 0]?.focus();
    } else setOpenState(true);
  };
  const onMenuKeyDown = (e: KeyboardEvent) => {
    if (!menu.current) return;
    if (e.key === "Tab") {
      setOpenState(false);
      return;
    }
    const items = menuItems(menu.current);
    const current = items.indexOf(document.activeElement as HTMLElement);
    let text = "";
    if (e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const now = e.timeStamp;
      text = (now - typed.current.at < TYPEAHEAD_MS ? typed.current.text : "") + e.key;
      typed.current = { text, at: now };
    }
    const labels = items.map((el) => el.textContent ?? "");
    const to = menuMove(labels, current, e, text);
    if (to === null) return;
    e.preventDefault();
    items[to].focus();
  };
  return { open, close, toggle, anchor, button, menu, onButtonKeyDown, onMenuKeyDown };
}

export function LanguageMenu() {
  const { lang, t } = useLang();
  const m = useMenu();
  const label = t("common.language");
  return (
    <div class="menu-anchor" ref={m.anchor}>
      <button type="button" class="icon-btn" title={label} aria-label={label} aria-haspopup="menu" ref={m.button}
        aria-expanded={m.open} onClick={m.toggle} onKeyDown={m.onButtonKeyDown}>
        <IconGlobe size={17} />
      </button>
      {m.open && (
        <div class="menu lang-menu" role="menu" aria-label={label} ref={m.menu} onKeyDown={m.onMenuKeyDown}>
          <div class="menu-title" aria-hidden="true">{label}</div>
          {LANGUAGES.map((l) => (
            <button type="button" role="menuitemradio" aria-checked={l.code === lang} class="menu-item" lang={l.code} tabIndex={-1}
              key={l.code} onClick={() => { setLanguage(l.code); m.close(true); }}>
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
