// What the shell says about the platform: whether the window has the system's title bar (then
// the page draws no window buttons and leaves dragging to the system).
import { useEffect, useState } from "preact/hooks";
import { shell, type ShellInfo } from "./bridge";

let info: ShellInfo = { os: "linux", systemTitleBar: true, fileManager: null };
const listeners = new Set<(i: ShellInfo) => void>();

export function loadPlatform(): void {
  shell
    .info()
    .then((i) => {
      info = i;
      for (const l of [...listeners]) l(i);
    })
    .catch(() => {});
}

export function usePlatform(): ShellInfo {
  const [i, setI] = useState(info);
  useEffect(() => {
    listeners.add(setI);
    setI(info);
    return () => void listeners.delete(setI);
  }, []);
  return i;
}

/** Mouse-down on a drag region moves the window, unless it lands on something to click. */
export function dragRegionDown(e: MouseEvent): void {
  if (info.systemTitleBar || e.button !== 0) return;
  const target = e.target as HTMLElement | null;
  if (target?.closest("button, a, input, label, select, textarea, [role=menu], [data-no-drag]")) return;
  shell.window.startDrag().catch(() => {});
}
