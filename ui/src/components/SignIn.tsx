import { useRef, useState } from "preact/hooks";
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
  // The address the person opens themselves when no browser opened; null while none is needed.
  const [address, setAddress] = useState<string | null>(null);
  const addressWords = useRef<HTMLElement>(null);
  const [day] = useState(() => localDate(new Date()));

  const signIn = () => {
    if (waiting) return;
    setWaiting(true);
    setError(null);
    setAddress(null);
    const unlisten = onSignInAddress(setAddress);
    login()
      .then((s) => setSession(s))
      .catch((e) => setError(e))
      .finally(() => {
        unlisten();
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
        <h1 class="serif signin-title">{t("login.title")}</h1>
        <p class="signin-sub">{keyForm ? t("ownKey.title") : t("login.sub")}</p>
        {keyForm ? (
          <KeyForm />
        ) : (
          <>
            <button type="button" class="btn-primary btn-large" disabled={waiting} onClick={signIn}>
              {waiting ? <Spinner size={16} light /> : <IconDownload size={18} />}
              {waiting ? t("login.waiting") : t("login.cta")}
            </button>
            {waiting && !address && <p class="signin-note">{t("login.browserNote")}</p>}
            {waiting && address && (
              <div class="signin-address" role="status">
                <p>{t("login.openYourself")}</p>
                <div class="signin-address-row">
                  <code class="mono" ref={addressWords}>{address}</code>
                  <CopyButton text={address} words={addressWords} />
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
