// The update offer, run once per page load when the root view is first shown. Every failure
// before the restart ends the flow quietly with one console warning; only a failed restart
// after a successful install is shown to the user.
import { shell } from "./bridge";
import { openPortableDownload, portableMode } from "./commands";

export interface UpdaterTexts {
  available: string;
  installedTitle: string;
  /** `os` as `shell.info()` names it: the portable archive and executable differ by platform. */
  portableBody: (version: string, os: string) => string;
  downloadLabel: string;
  laterLabel: string;
  updateBody: (version: string, notes: string) => string;
  updateNowLabel: string;
  installedBody: string;
}

/** The answer of the shell's update check: null when no newer release exists. */
export interface UpdateOffer {
  version: string;
  notes?: string | null;
  pub_date?: string | null;
}

export const WARNING_PREFIX = "[updater] check/install skipped:";

let started = false;

/** Notes as shown in the prompt: an empty line and the trimmed notes, or nothing. */
export function formatNotes(notes: string | null | undefined): string {
  const trimmed = (notes ?? "").trim();
  return trimmed ? `\n\n${trimmed}` : "";
}

/**
 * Offers a newer release: the portable edition the download of its new archive, the installed
 * edition an install and a restart. `texts` gives the "updater" texts of the current language.
 * Later calls within the same page load return at once.
 */
export async function runUpdateFlowOnce(texts: () => UpdaterTexts): Promise<void> {
  if (started) return;
  started = true;
  const t = texts();
  try {
    const offer = (await shell.update.check()) as UpdateOffer | null;
    if (offer == null) return;
    if (typeof offer.version !== "string" || offer.version === "") {
      throw "the update check answered no version";
    }
    if ((await portableMode()) === true) {
      // Without the platform's answer the text names this build's own archive, the Linux one.
      const os = await shell.info().then(
        (i) => i.os,
        () => "linux",
      );
      const download = await shell.message({
        kind: "info",
        title: t.available,
        text: t.portableBody(offer.version, os),
        okLabel: t.downloadLabel,
        cancelLabel: t.laterLabel,
      });
      if (download === true) await openPortableDownload();
      return;
    }
    const accepted = await shell.message({
      kind: "info",
      title: t.available,
      text: t.updateBody(offer.version, formatNotes(offer.notes)),
      okLabel: t.updateNowLabel,
      cancelLabel: t.laterLabel,
    });
    if (accepted !== true) return;
    await shell.update.install();
  } catch (e) {
    console.warn(`${WARNING_PREFIX} ${errorText(e)}`);
    return;
  }
  try {
    // On success the application is replaced by the new version and this never settles.
    await shell.restart();
  } catch {
    await shell
      .message({ kind: "info", title: t.installedTitle, text: t.installedBody })
      .catch(() => undefined);
  }
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
