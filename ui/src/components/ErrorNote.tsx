// The one way the page shows a failure: a sentence in the person's language saying what happened
// and what to do, chosen by the failure's code, and the core's own words behind a "Details"
// disclosure that can be copied (for a support request). A failure without a code a person can
// meet gets the generic sentence; its words are still one click away.
import { useRef, useState } from "preact/hooks";
import { errorSentenceKey, toCommandError } from "../errors";
import { useLang } from "../lang";

/**
 * Copies `text`; where the clipboard cannot be written (no secure context, no permission) it
 * selects the words in `words` instead, for the person to copy with the keyboard.
 */
export function CopyButton({ text, words }: { text: string; words: { current: HTMLElement | null } }) {
  const { t } = useLang();
  const [copied, setCopied] = useState(false);
  const select = () => {
    if (!words.current) return;
    const range = document.createRange();
    range.selectNodeContents(words.current);
    const sel = window.getSelection();
    sel?.removeAllRanges();
    sel?.addRange(range);
  };
  const copy = () => {
    if (navigator.clipboard?.writeText) navigator.clipboard.writeText(text).then(() => setCopied(true), select);
    else select();
  };
  return <button type="button" class="btn-text copy-btn" onClick={copy}>{copied ? t("errors.copied") : t("errors.copy")}</button>;
}

/** The original words behind a "Details" disclosure, with a button that copies them. */
export function ErrorDetails({ text }: { text: string }) {
  const { t } = useLang();
  const words = useRef<HTMLElement>(null);
  return (
    <details class="error-details">
      <summary>{t("errors.details")}</summary>
      <div class="error-details-body">
        <code class="error-details-text mono" ref={words}>{text}</code>
        <CopyButton text={text} words={words} />
      </div>
    </details>
  );
}

interface Props {
  error: unknown;
  /** Puts the sentence into a template of the place (for example "Failed to load: {text}"). */
  frame?: (sentence: string) => string;
  class?: string;
}

export function ErrorNote({ error, frame, class: cls }: Props) {
  const { t } = useLang();
  const e = toCommandError(error);
  const sentence = t(errorSentenceKey(e.code));
  return (
    <div class={cls ? `error-note ${cls}` : "error-note"} role="alert">
      <p class="error-text">{frame ? frame(sentence) : sentence}</p>
      {e.message && <ErrorDetails text={e.message} />}
    </div>
  );
}
