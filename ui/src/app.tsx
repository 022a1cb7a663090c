// The root view: the screen gate, the sign-out overlay and the once-per-load update offer.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { announce, focusOn, useAnnouncement, useModal } from "./a11y";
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
  let kind: string;
  // The sign-in screen's form depends on the own-key status, so it waits for that answer too.
  if (s.booting || s.consent === "unknown" || (!s.session && s.ownKey === null)) {
    kind = "boot";
    screen = <div class="boot">{t("boot.loading")}</div>;
  } else if (s.consent === "no") {
    kind = "consent";
    screen = <ConsentScreen />;
  } else if (!s.session) {
    kind = "signin";
    screen = <SignInScreen />;
  } else {
    kind = "main";
    screen = <MainScreen />;
  }
  useScreenFocus(kind);

  return (
    <>
      {screen}
      {s.signOutDelay !== null && <SignOutVeil delay={s.signOutDelay} />}
      <LiveRegion />
    </>
  );
}

/**
 * A new screen takes the focus to its heading and says its name: the control that held the
 * focus went with the old screen, and a person who cannot see the change would not know of it.
 */
function useScreenFocus(kind: string) {
  const shown = useRef("boot");
  useLayoutEffect(() => {
    if (kind === shown.current || kind === "boot") return;
    shown.current = kind;
    const heading = document.querySelector<HTMLElement>("[data-screen-heading]");
    if (focusOn(heading) && heading) announce(heading.textContent ?? "");
  }, [kind]);
}

/** The page's one polite status region, there from the start so that what is put in it is read. */
function LiveRegion() {
  const message = useAnnouncement();
  return <div class="sr-only" role="status" aria-live="polite" aria-atomic="true" data-live-region>{message}</div>;
}

function SignOutVeil({ delay }: { delay: number }) {
  const { t } = useLang();
  const card = useRef<HTMLDivElement>(null);
  // Nothing behind it can be used while the credentials go; the focus waits on the card.
  useModal(card, {});
  return (
    <div class="overlay">
      <div class="overlay-card" role="alertdialog" aria-modal="true" aria-label={t("topbar.deletingCredentials")} ref={card} tabIndex={-1}>
        <Spinner size={22} />
        <div>{t("topbar.deletingCredentials")}</div>
        <div class="overlay-track">
          <div class="overlay-fill" style={{ animationDuration: `${delay}ms` }} />
        </div>
      </div>
    </div>
  );
}
