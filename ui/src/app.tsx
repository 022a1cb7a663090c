// The root view: the screen gate, the sign-out overlay and the once-per-load update offer.
import { useEffect } from "preact/hooks";
import { text } from "./i18n";
import { useLang } from "./lang";
import { currentLang } from "./i18n";
import { runUpdateFlowOnce, type UpdaterTexts } from "./update";
import { useAppState } from "./state";
import { ConsentScreen } from "./components/Consent";
import { SignInScreen } from "./components/SignIn";
import { MainScreen } from "./components/Main";
import { Spinner } from "./components/common";

function updaterTexts(): UpdaterTexts {
  const lang = currentLang();
  return {
    available: text(lang, "updater.available"),
    installedTitle: text(lang, "updater.installedTitle"),
    portableBody: (version, os) =>
      text(lang, os === "windows" ? "updater.portableBody" : "updater.portableBodyLinux", { version }),
    downloadLabel: text(lang, "updater.downloadLabel"),
    laterLabel: text(lang, "updater.laterLabel"),
    updateBody: (version, notes) => text(lang, "updater.updateBody", { version, notes }),
    updateNowLabel: text(lang, "updater.updateNowLabel"),
    installedBody: text(lang, "updater.installedBody"),
  };
}

export function App() {
  const s = useAppState();
  const { t } = useLang();
  useEffect(() => void runUpdateFlowOnce(updaterTexts), []);

  let screen;
  // The sign-in screen's form depends on the own-key status, so it waits for that answer too.
  if (s.booting || s.consent === "unknown" || (!s.session && s.ownKey === null)) screen = <div class="boot">{t("boot.loading")}</div>;
  else if (s.consent === "no") screen = <ConsentScreen />;
  else if (!s.session) screen = <SignInScreen />;
  else screen = <MainScreen />;

  return (
    <>
      {screen}
      {s.signOutDelay !== null && (
        <div class="overlay" role="alertdialog" aria-live="assertive" aria-label={t("topbar.deletingCredentials")}>
          <div class="overlay-card">
            <Spinner size={22} />
            <div>{t("topbar.deletingCredentials")}</div>
            <div class="overlay-track">
              <div class="overlay-fill" style={{ animationDuration: `${s.signOutDelay}ms` }} />
            </div>
          </div>
        </div>
      )}
    </>
  );
}
