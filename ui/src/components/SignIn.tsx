import { useEffect, useRef, useState } from "preact/hooks";
import { announce } from "../a11y";
import { login, onSignInAddress } from "../commands";
import { useLang } from "../lang";
import { localDate, placeholderUrl } from "../logic/misc";
import { dragRegionDown } from "../platform";
import { needsKeyForm } from "../logic/ownkey";
import { setSession, useAppState } from "../state";
import { LanguageMenu, Mark, Spinner, WindowButtons } from "./common";
import { IconDownload } from "./icons";
import { CopyButton, ErrorNote } from "./ErrorNote";
import { KeyForm } from "./OwnKey";

const PLACEHOLDER_BASE = import.meta.env.TESSARY_PLACEHOLDER_URL as string | undefined;

/** How long a browser asked to open the sign-in has to show itself before the address is offered. */
const ADDRESS_OFFER_MS = 4000;

/** The wait before the address is offered; a page setting (`tessary-signin-offer-ms`) shortens it for tests. */
function addressOfferDelay(): number {
  try {
    const stored = window.localStorage.getItem("tessary-signin-offer-ms");
    const v = stored === null ? NaN : Number(stored);
    if (Number.isFinite(v) && v >= 0) return v;
  } catch {
    // Storage that cannot be read: the usual wait.
  }
  return ADDRESS_OFFER_MS;
}

/** The six pictures along the bottom: natural size and share of the row. */
const STRIP = [
  { w: 420, h: 300, weight: 1.4 },
  { w: 300, h: 320, weight: 0.9 },
  { w: 440, h: 300, weight: 1.5 },
  { w: 360, h: 300, weight: 1.1 },
  { w: 300, h: 320, weight: 0.95 },
  { w: 420, h: 300, weight: 1.3 },
];

export function SignInScreen() {
  const { t } = useLang();
  const s = useAppState();
  // A build without a service signs in through the person's own key: until one is kept, the
  // form takes the place of the sign-in button.
  const keyForm = needsKeyForm(s.ownKey);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<unknown>(null);
  // The address the person can open themselves, once offered: at once when no browser could be
  // started, a few seconds after one was asked to (it may never have shown a window, and that
  // cannot be told from here); null while none is offered.
  const [address, setAddress] = useState<{ url: string; opened: boolean } | null>(null);
  const addressWords = useRef<HTMLElement>(null);
  const offerTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(offerTimer.current), []);
  const [day] = useState(() => localDate(new Date()));

  const signIn = () => {
    if (waiting) return;
    setWaiting(true);
    setError(null);
    setAddress(null);
    const unlisten = onSignInAddress((url, opened) => {
      window.clearTimeout(offerTimer.current);
      if (!opened) {
        setAddress({ url, opened });
        announce(t("login.openYourself"));
      } else {
        offerTimer.current = window.setTimeout(() => {
          setAddress({ url, opened });
          announce(t("login.noWindow"));
        }, addressOfferDelay());
      }
    });
    login()
      .then((s) => setSession(s))
      .catch((e) => setError(e))
      .finally(() => {
        unlisten();
        window.clearTimeout(offerTimer.current);
        setAddress(null);
        setWaiting(false);
      });
  };

  return (
    <div class={keyForm ? "gate-screen signin-screen with-key-form" : "gate-screen signin-screen"} onMouseDown={dragRegionDown}>
      <div class="gate-corner">
        <LanguageMenu />
        <WindowButtons />
      </div>
      <div class="signin-hero">
        <Mark size={62} alt="Tessary" />
        <h1 class="serif signin-title focus-target" tabIndex={-1} data-screen-heading data-focus-home="0">{t("login.title")}</h1>
        <p class="signin-sub">{keyForm ? t("ownKey.title") : t("login.sub")}</p>
        {keyForm ? (
          <KeyForm />
        ) : (
          <>
            <button type="button" class="btn-primary btn-large" disabled={waiting} onClick={signIn}>
              {waiting ? <Spinner size={16} light /> : <IconDownload size={18} />}
              {waiting ? t("login.waiting") : t("login.cta")}
            </button>
            {waiting && (!address || address.opened) && <p class="signin-note">{t("login.browserNote")}</p>}
            {waiting && address && (
              <div class={address.opened ? "signin-address later" : "signin-address"}>
                <p>{address.opened ? t("login.noWindow") : t("login.openYourself")}</p>
                <div class="signin-address-row">
                  <code class="mono" ref={addressWords}>{address.url}</code>
                  <CopyButton text={address.url} words={addressWords} />
                </div>
              </div>
            )}
            {error !== null && <ErrorNote error={error} />}
          </>
        )}
      </div>
      <div class="signin-foot">
        <p class="signin-features">{t("login.features")}</p>
        <div class="strip" aria-hidden="true">
          {STRIP.map((p, i) => {
            const url = placeholderUrl(PLACEHOLDER_BASE, `tessary-login-${i + 1}-${day}`, p.w, p.h);
            return (
              <div class={`strip-item ph-gradient-${i % 6}`} style={{ flexGrow: p.weight }} key={i}>
                {url && <img src={url} alt="" draggable={false} onError={(e) => (e.currentTarget.style.display = "none")} />}
              </div>
            );
          })}
          <div class="strip-fade" />
        </div>
      </div>
    </div>
  );
}
