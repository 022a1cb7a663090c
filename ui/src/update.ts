// The update offer, run once per page load when the root view is first shown. Every failure
// before the restart ends the flow quietly with one console warning; only a failed restart
// after a successful install is shown to the user.
import { invoke, shell } from "./bridge";

export interface UpdaterTexts {
  available: string;
  installedTitle: string;
  portableBody: (version: string) => string;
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

let started = false;

/** Notes as shown in the prompt: an empty line and the trimmed notes, or nothing. */
export function formatNotes(notes: string | null | undefined): string {
  const trimmed = (notes ?? "").trim();
  return trimmed ? `\n\n${trimmed}` : "";
}

export async function runUpdateFlowOnce(texts: () => UpdaterTexts): Promise<void> {
  if (started) return;
  started = true;
  const t = texts();
  let offer: UpdateOffer | null;
  try {
    offer = (await shell.update.check()) as UpdateOffer | null;
    if (!offer) return;
    if (await invoke<boolean>("portable_mode")) {
      const yes = await shell.message({
        kind: "info",
        title: t.available,
        text: t.portableBody(offer.version),
        okLabel: t.downloadLabel,
        cancelLabel: t.laterLabel,
      });
      if (yes) await invoke("open_portable_download");
      return;
    }
    const yes = await shell.message({
      kind: "info",
      title: t.available,
      text: t.updateBody(offer.version, formatNotes(offer.notes)),
      okLabel: t.updateNowLabel,
      cancelLabel: t.laterLabel,
    });
    if (!yes) return;
    await shell.update.install();
  } catch (e) {
    console.warn("[updater] check/install skipped:", errorText(e));
    return;
  }
  try {
    await shell.restart();
  } catch {
    await shell.message({ kind: "info", title: t.installedTitle, text: t.installedBody }).catch(() => {});
  }
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
