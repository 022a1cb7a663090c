import { useState } from "preact/hooks";
import { acceptTerms, openLegal, quitApp } from "../commands";
import { useLang } from "../lang";
import { ErrorNote } from "./ErrorNote";
import { dragRegionDown } from "../platform";
import { setConsent, TERMS_VERSION } from "../state";
import { LanguageMenu, Mark, Rich, Spinner, WindowButtons } from "./common";

export function ConsentScreen() {
  const { t } = useLang();
  const [ticked, setTicked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const agree = () => {
    if (!ticked || busy) return;
    setBusy(true);
    setError(null);
    acceptTerms(TERMS_VERSION)
      .then(() => setConsent("yes"))
      .catch((e) => {
        setError(e);
        setBusy(false);
      });
  };
  const legal = (page: string) => openLegal(page).catch(() => {});

  return (
    <div class="gate-screen consent-screen" onMouseDown={dragRegionDown}>
      <div class="gate-corner">
        <LanguageMenu />
        <WindowButtons />
      </div>
      <div class="consent-card">
        <Mark size={52} alt="Tessary" />
        <h1 class="serif consent-title focus-target" tabIndex={-1} data-screen-heading data-focus-home="0">{t("consent.title")}</h1>
        <p class="consent-sub">{t("consent.sub")}</p>
        <ul class="consent-points">
          <li><Rich text={t("consent.point1")} /></li>
          <li><Rich text={t("consent.point2")} /></li>
        </ul>
        <div class="consent-links">
          <button type="button" class="link" onClick={() => legal("terms")}>{t("consent.linkTerms")}</button>
          <span aria-hidden="true">·</span>
          <button type="button" class="link" onClick={() => legal("privacy")}>{t("consent.linkPrivacy")}</button>
          <span aria-hidden="true">·</span>
          <button type="button" class="link" onClick={() => legal("copyright")}>{t("consent.linkCopyright")}</button>
        </div>
        <label class={busy ? "consent-check disabled" : "consent-check"}>
          <input type="checkbox" checked={ticked} disabled={busy}
            onChange={(e) => setTicked((e.currentTarget as HTMLInputElement).checked)} />
          <span>{t("consent.checkbox")}</span>
        </label>
        {error !== null && <ErrorNote error={error} />}
        <div class="consent-actions">
          <button type="button" class="btn-text" disabled={busy} onClick={() => quitApp().catch(() => {})}>
            {t("consent.quit")}
          </button>
          <button type="button" class="btn-primary" disabled={!ticked || busy} onClick={agree}>
            {busy && <Spinner size={14} light />}
            {t("consent.agree")}
          </button>
        </div>
      </div>
    </div>
  );
}
