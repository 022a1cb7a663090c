// What the page does for people who use it by keyboard or through a screen reader: the one
// polite status region (present from the first paint, so that what is put in it is read), the
// focus of a screen that changes, dialogs that hold the focus, and a safety net for a focused
// control that goes away. Runs on the page's single script thread.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";

// ---- spoken status ----

let message = "";
let serial = 0;
const listeners = new Set<() => void>();

/**
 * Puts `text` in the page's status region. The same words twice are read twice: the region is
 * emptied first and filled on the next turn.
 */
export function announce(text: string): void {
  const mine = ++serial;
  message = "";
  for (const l of [...listeners]) l();
  setTimeout(() => {
    if (mine !== serial) return;
    message = text;
    for (const l of [...listeners]) l();
  }, 50);
}

/** The region's current words (for the region itself). */
export function useAnnouncement(): string {
  const [, bump] = useState(0);
  useEffect(() => {
    const l = () => bump((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return message;
}

// ---- focus ----

export const FOCUSABLE =
  "a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex='-1'])";

/** The controls inside `root` that Tab reaches, in order, leaving out those not drawn. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest("[inert]") && el.getClientRects().length > 0,
  );
}

/** Focuses `el` when it is still in the page; answers whether the focus is there now. */
export function focusOn(el: HTMLElement | null | undefined): boolean {
  if (!el || !el.isConnected) return false;
  el.focus();
  return document.activeElement === el;
}

/** True when nothing holds the focus: it fell to the document. */
export function focusLost(): boolean {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement;
}

// The open dialogs, innermost last; what lies behind the top one is inert.
const modals: HTMLElement[] = [];
let inerted: HTMLElement[] = [];

function applyInert(): void {
  for (const el of inerted) el.removeAttribute("inert");
  inerted = [];
  const top = modals[modals.length - 1];
  if (!top) return;
  // Every sibling of the dialog and of each of its ancestors, up to the body, leaves the focus
  // order and the accessibility tree while the dialog is open.
  for (let el: HTMLElement | null = top; el && el !== document.body; el = el.parentElement) {
    const parent: HTMLElement | null = el.parentElement;
    if (!parent) break;
    for (const sibling of Array.from(parent.children)) {
      // The status region stays: what it says while a dialog is open is still heard.
      if (sibling !== el && sibling instanceof HTMLElement && !sibling.hasAttribute("inert") && !sibling.hasAttribute("data-live-region")) {
        sibling.setAttribute("inert", "");
        inerted.push(sibling);
      }
    }
  }
}

export interface ModalOptions {
  /** Escape pressed anywhere while the dialog is the top one; none: Escape does nothing. */
  onEscape?: () => void;
  /** Where the focus goes when the dialog opens: the dialog itself when absent. */
  initial?: () => HTMLElement | null;
  /** Where the focus returns when it closes, when the control it came from is gone. */
  fallback?: () => HTMLElement | null;
}

/**
 * Makes the element in `ref` a modal dialog while mounted: the rest of the page is inert, Tab
 * stays inside, Escape from anywhere closes it, and on closing the focus goes back where it
 * came from. Set up before the first paint, so that a key pressed the moment it shows reaches it.
 */
export function useModal(ref: { current: HTMLElement | null }, options: ModalOptions): void {
  useLayoutEffect(() => {
    const card = ref.current;
    if (!card) return;
    const from = document.activeElement as HTMLElement | null;
    modals.push(card);
    applyInert();
    if (!focusOn(options.initial?.()) && !card.contains(document.activeElement)) {
      if (!card.hasAttribute("tabindex")) card.setAttribute("tabindex", "-1");
      card.focus();
    }
    const key = (e: KeyboardEvent) => {
      if (modals[modals.length - 1] !== card) return;
      if (e.key === "Escape" && options.onEscape) {
        e.preventDefault();
        e.stopPropagation();
        options.onEscape();
        return;
      }
      if (e.key !== "Tab") return;
      const items = tabbables(card);
      if (items.length === 0) {
        e.preventDefault();
        card.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement as HTMLElement | null;
      const inside = !!active && card.contains(active);
      if (e.shiftKey && (active === first || active === card || !inside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    // Captured before anything else on the page hears the key.
    document.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("keydown", key, true);
      const i = modals.indexOf(card);
      if (i >= 0) modals.splice(i, 1);
      applyInert();
      const back = from && from.isConnected && from !== document.body ? from : options.fallback?.();
      // Only when the focus was in the dialog or fell with it: a click elsewhere is not undone.
      if (card.contains(document.activeElement) || focusLost()) focusOn(back);
    };
  }, []);
}

/** Whether a dialog is open (its veil covers the page). */
export function modalOpen(): boolean {
  return modals.length > 0;
}

// ---- the safety net ----

/**
 * Where the focus goes when the control `lost` that held it is removed or disabled under it: the
 * open dialog; for a control disabled in place, its nearest neighbour that can take the focus;
 * else the first of the screen's marked places (`data-focus-home`, best first).
 */
function rescueTarget(lost: HTMLElement): HTMLElement | null {
  const top = modals[modals.length - 1];
  if (top) return tabbables(top)[0] ?? top;
  if (lost.isConnected) {
    let group = lost.parentElement;
    for (let level = 0; group && level < 3; level++, group = group.parentElement) {
      const near = tabbables(group);
      if (near.length > 0) return near[0];
    }
  }
  const homes = Array.from(document.querySelectorAll<HTMLElement>("[data-focus-home]"))
    .filter((el) => !el.closest("[inert]") && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0)
    .sort((a, b) => Number(b.dataset.focusHome || 0) - Number(a.dataset.focusHome || 0));
  return homes[0] ?? null;
}

let installed = false;

/**
 * Watches the focused control: when it leaves the document or becomes disabled, which drops the
 * focus to the document, the focus goes to the nearest sensible place instead of being lost.
 */
export function keepFocus(): void {
  if (installed) return;
  installed = true;
  let last: HTMLElement | null = null;
  document.addEventListener("focusin", (e) => {
    last = e.target as HTMLElement;
  });
  const check = () => {
    if (!last || !focusLost()) return;
    const gone = !last.isConnected || (last as HTMLButtonElement).disabled === true || !!last.closest("[inert]");
    if (!gone) return;
    const lost = last;
    last = null;
    focusOn(rescueTarget(lost));
  };
  new MutationObserver(check).observe(document.body, {
    subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "inert"],
  });
}
