// The own-key form: on the sign-in screen when the build needs a key and none is kept, and in a
// dialog over the main screen from the account menu. The secret is only ever in the field and in
// the one set_own_key call; nothing of it is logged or kept by the page.
import { useEffect, useRef, useState } from "preact/hooks";
import { KEY_REFUSED, openLegal, type CommandError } from "../commands";
import { toCommandError } from "../errors";
import { useLang } from "../lang";
import { checkKeyFields, type FieldProblem, type KeyFields } from "../logic/ownkey";
import { forgetOwnKey, openKeyDialog, saveOwnKey, useAppState } from "../state";
import { Spinner } from "./common";
import { useModal } from "../a11y";
import { ErrorNote } from "./ErrorNote";
import { IconClose } from "./icons";

/** Shown under the field it belongs to: a form problem, or Flickr's refusal under the secret. */
type Shown = { kind: "field"; problem: FieldProblem } | { kind: "refused"; reason: string } | { kind: "failed"; error: CommandError };

function shownFor(e: CommandError): Shown {
  // The core's text opens with the kind of error ("key_refused: …"), which the code already says:
  // the person is shown Flickr's own words.
  return e.code === KEY_REFUSED
    ? { kind: "refused", reason: e.message.replace(/^key_refused:\s*/, "") }
    : { kind: "failed", error: e };
}

export function KeyForm({ onCancel, hint }: { onCancel?: () => void; hint?: string | null }) {
  const { t } = useLang();
  const [fields, setFields] = useState<KeyFields>({ key: "", secret: "" });
  const [busy, setBusy] = useState(false);
  const [shown, setShown] = useState<Shown | null>(null);
  const keyInput = useRef<HTMLInputElement>(null);
  const secretInput = useRef<HTMLInputElement>(null);
  // After a refusal the secret field takes the focus back, once the form can be edited again.
  const refocus = useRef(false);
  useEffect(() => {
    if (!busy && refocus.current) {
      refocus.current = false;
      secretInput.current?.focus();
    }
  }, [busy]);

  const edit = (field: keyof KeyFields) => (e: Event) => {
    setFields({ ...fields, [field]: (e.currentTarget as HTMLInputElement).value });
    if (shown?.kind !== "failed") setShown(null);
  };

  const save = (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const { pair, problem } = checkKeyFields(fields);
    if (problem) {
      setShown({ kind: "field", problem });
      (problem.field === "key" ? keyInput : secretInput).current?.focus();
      return;
    }
    setBusy(true);
    setShown(null);
    saveOwnKey(pair.key, pair.secret)
      .catch((err) => {
        setShown(shownFor(toCommandError(err)));
        refocus.current = true;
      })
      .finally(() => setBusy(false));
  };

  const fieldError = (field: keyof KeyFields) => {
    if (shown?.kind === "field" && shown.problem.field === field) return <p class="error-text key-error" id={`key-${field}-error`} role="alert">{t(shown.problem.text)}</p>;
    if (shown?.kind === "refused" && field === "secret") {
      return (
        <div class="error-text key-error" id="key-secret-error" role="alert">
          <p>{t("ownKey.refused")}</p>
          {shown.reason && <p class="key-reason">{t("ownKey.flickrSaid", { text: shown.reason })}</p>}
        </div>
      );
    }
    return null;
  };
  const invalid = (field: keyof KeyFields) =>
    (shown?.kind === "field" && shown.problem.field === field) || (shown?.kind === "refused" && field === "secret");

  return (
    <form class="key-form" data-no-drag onSubmit={save} noValidate>
      <p class="key-why">{t("ownKey.why")}</p>
      <button type="button" class="link key-get" onClick={() => openLegal("flickr_key").catch(() => {})}>
        {t("ownKey.getKey")} ↗
      </button>
      {hint && <p class="key-in-use">{t("ownKey.inUse", { hint })}</p>}
      <label class="key-field">
        <span class="key-label">{t("ownKey.key")}</span>
        <input ref={keyInput} class="key-input mono" type="text" name="flickr-key" value={fields.key} readOnly={busy}
          autocomplete="off" spellcheck={false} autocapitalize="off" maxLength={200}
          aria-invalid={invalid("key")} aria-describedby={invalid("key") ? "key-key-error" : undefined} onInput={edit("key")} />
      </label>
      {fieldError("key")}
      <label class="key-field">
        <span class="key-label">{t("ownKey.secret")}</span>
        <input ref={secretInput} class="key-input mono" type="password" name="flickr-secret" value={fields.secret} readOnly={busy}
          autocomplete="off" spellcheck={false} autocapitalize="off" maxLength={200}
          aria-invalid={invalid("secret")} aria-describedby={invalid("secret") ? "key-secret-error" : undefined} onInput={edit("secret")} />
      </label>
      {fieldError("secret")}
      {shown?.kind === "failed" && <ErrorNote class="key-error" error={shown.error} frame={(text) => t("ownKey.failed", { text })} />}
      <div class="key-actions">
        {onCancel && <button type="button" class="btn-text" disabled={busy} onClick={onCancel}>{t("ownKey.cancel")}</button>}
        {/* Not disabled while it checks: a disabled button would drop the focus to the page. */}
        <button type="submit" class="btn-primary key-save" aria-disabled={busy}>
          {busy && <Spinner size={15} light />}
          {busy ? t("ownKey.saving") : t("ownKey.save")}
        </button>
      </div>
    </form>
  );
}

/** The form over the main screen, opened from the account menu. */
export function KeyDialog() {
  const s = useAppState();
  return s.keyDialog ? <KeyDialogCard configured={!!s.ownKey?.configured} hint={s.ownKey?.hint ?? null} /> : null;
}

function KeyDialogCard({ configured, hint }: { configured: boolean; hint: string | null }) {
  const { t } = useLang();
  const [forgetting, setForgetting] = useState(false);
  const [forgetError, setForgetError] = useState<CommandError | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const close = () => openKeyDialog(false);
  // The key field takes the focus, so that typing reaches the form at once; on closing the
  // focus goes back to the account button the dialog was opened from.
  useModal(card, {
    onEscape: close,
    initial: () => card.current?.querySelector<HTMLElement>(".key-input") ?? null,
    fallback: () => document.querySelector<HTMLElement>(".topbar-user"),
  });
  const forget = () => {
    setForgetting(true);
    setForgetError(null);
    forgetOwnKey()
      .then(close)
      .catch((e) => setForgetError(toCommandError(e)))
      .finally(() => setForgetting(false));
  };
  const title = configured ? t("ownKey.change") : t("ownKey.useOwn");
  return (
    <div class="overlay key-veil">
      <div class="key-card" role="dialog" aria-modal="true" aria-labelledby="key-dialog-title" ref={card} tabIndex={-1}>
        <div class="key-card-head">
          <h2 class="serif key-card-title" id="key-dialog-title">{title}</h2>
          <button type="button" class="icon-btn" title={t("common.close")} aria-label={t("common.close")} onClick={close}>
            <IconClose size={16} />
          </button>
        </div>
        {configured && <p class="key-note">{t("ownKey.changeNote")}</p>}
        <KeyForm onCancel={close} hint={hint} />
        {configured && (
          <div class="key-forget">
            <button type="button" class="link" aria-disabled={forgetting} onClick={() => { if (!forgetting) forget(); }}>{t("ownKey.forget")}</button>
            {forgetError && <ErrorNote error={forgetError} />}
          </div>
        )}
      </div>
    </div>
  );
}
