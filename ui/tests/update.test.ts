// The update offer against a mocked bridge: which message boxes appear with which labels, what is
// called after each answer, and the one console warning for every failure before the restart.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({
  invoke: vi.fn(),
  shell: {
    info: vi.fn(),
    message: vi.fn(),
    restart: vi.fn(),
    update: { check: vi.fn(), install: vi.fn() },
  },
}));
vi.mock("../src/bridge", () => bridge);

import type { UpdaterTexts } from "../src/update";

const texts: UpdaterTexts = {
  available: "Update available",
  installedTitle: "Update installed",
  portableBody: (v, os) => `Tessary ${v} is available.\n\nPortable (${os}): download it.`,
  downloadLabel: "Download",
  laterLabel: "Later",
  updateBody: (v, notes) => `Tessary ${v} is available.${notes}\n\nInstall now?`,
  updateNowLabel: "Update now",
  installedBody: "Update installed. Please reopen Tessary to finish.",
};

const offer = { version: "1.0.1", notes: "Faster backups.", pub_date: "2026-12-01T10:00:00Z" };

// A fresh module per test: the once-per-page-load flag starts cleared, as after a page load.
async function freshFlow() {
  vi.resetModules();
  return (await import("../src/update")).runUpdateFlowOnce;
}

// Answers of the bridge for one run; anything not given succeeds.
function answers(a: {
  check?: () => Promise<unknown>;
  portable?: boolean;
  confirm?: boolean[];
  install?: () => Promise<unknown>;
  restart?: () => Promise<void>;
  openDownload?: () => Promise<unknown>;
  info?: () => Promise<unknown>;
}) {
  bridge.shell.info.mockImplementation(
    a.info ?? (() => Promise.resolve({ os: "windows", systemTitleBar: true, fileManager: null })),
  );
  bridge.shell.update.check.mockImplementation(a.check ?? (() => Promise.resolve(offer)));
  bridge.shell.update.install.mockImplementation(a.install ?? (() => Promise.resolve(null)));
  bridge.shell.restart.mockImplementation(a.restart ?? (() => new Promise<void>(() => {})));
  const confirms = [...(a.confirm ?? [])];
  bridge.shell.message.mockImplementation(() => Promise.resolve(confirms.shift() ?? false));
  bridge.invoke.mockImplementation((name: string) => {
    if (name === "portable_mode") return Promise.resolve(a.portable ?? false);
    if (name === "open_portable_download")
      return (a.openDownload ?? (() => Promise.resolve(null)))();
    return Promise.reject(`unexpected command ${name}`);
  });
}

let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.clearAllMocks();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

function commands(): string[] {
  return bridge.invoke.mock.calls.map((c) => c[0] as string);
}

describe("the installed edition", () => {
  it("offers the release with its notes and stops when declined", async () => {
    answers({ confirm: [false] });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message).toHaveBeenCalledTimes(1);
    expect(bridge.shell.message).toHaveBeenCalledWith({
      kind: "info",
      title: "Update available",
      text: "Tessary 1.0.1 is available.\n\nFaster backups.\n\nInstall now?",
      okLabel: "Update now",
      cancelLabel: "Later",
    });
    expect(bridge.shell.update.install).not.toHaveBeenCalled();
    expect(bridge.shell.restart).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });

  it("installs and restarts when accepted", async () => {
    answers({ confirm: [true] });
    // A successful restart replaces the page, so the flow never ends here.
    void (await freshFlow())(() => texts);
    await vi.waitFor(() => expect(bridge.shell.restart).toHaveBeenCalledTimes(1));
    expect(bridge.shell.update.install).toHaveBeenCalledTimes(1);
    expect(bridge.shell.update.install.mock.invocationCallOrder[0]).toBeLessThan(
      bridge.shell.restart.mock.invocationCallOrder[0],
    );
    expect(commands()).toEqual(["portable_mode"]);
    expect(bridge.shell.message).toHaveBeenCalledTimes(1);
    expect(warn).not.toHaveBeenCalled();
  });

  it("tells the user to reopen the application when the restart fails", async () => {
    answers({ confirm: [true], restart: () => Promise.reject("restart failed: gone") });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message).toHaveBeenCalledTimes(2);
    expect(bridge.shell.message).toHaveBeenLastCalledWith({
      kind: "info",
      title: "Update installed",
      text: "Update installed. Please reopen Tessary to finish.",
    });
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    ["white space only", " \n\t "],
    ["null", null],
    ["absent", undefined],
  ])("shows no notes and no extra empty line when the notes are %s", async (_, notes) => {
    answers({ check: () => Promise.resolve({ version: "1.0.1", notes }), confirm: [false] });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message.mock.calls[0][0].text).toBe(
      "Tessary 1.0.1 is available.\n\nInstall now?",
    );
  });

  it("trims the notes it shows", async () => {
    answers({ check: () => Promise.resolve({ version: "2.0.0", notes: "\n  Fixes.\n" }) });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message.mock.calls[0][0].text).toBe(
      "Tessary 2.0.0 is available.\n\nFixes.\n\nInstall now?",
    );
  });
});

describe("the portable edition", () => {
  it.each([
    [true, ["portable_mode", "open_portable_download"]],
    [false, ["portable_mode"]],
  ])("offers the download (chosen: %s) and never installs", async (chosen, expected) => {
    answers({ portable: true, confirm: [chosen] });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message).toHaveBeenCalledWith({
      kind: "info",
      title: "Update available",
      text: "Tessary 1.0.1 is available.\n\nPortable (windows): download it.",
      okLabel: "Download",
      cancelLabel: "Later",
    });
    expect(commands()).toEqual(expected);
    expect(bridge.shell.update.install).not.toHaveBeenCalled();
    expect(bridge.shell.restart).not.toHaveBeenCalled();
  });

  it("names this build's own archive when the platform cannot be asked", async () => {
    answers({ portable: true, confirm: [false], info: () => Promise.reject("no shell") });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message.mock.calls[0][0].text).toBe(
      "Tessary 1.0.1 is available.\n\nPortable (linux): download it.",
    );
    expect(warn).not.toHaveBeenCalled();
  });
});

describe("failures", () => {
  const failing = () => Promise.reject("boom");
  it.each([
    ["the check", { check: failing }],
    ["the check with an Error", { check: () => Promise.reject(new Error("boom")) }],
    ["the install", { confirm: [true], install: failing }],
    ["the portable download", { portable: true, confirm: [true], openDownload: failing }],
  ])("a failure of %s gives exactly one warning and nothing else", async (_, a) => {
    answers(a);
    await (await freshFlow())(() => texts);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[updater] check/install skipped: boom");
    expect(bridge.shell.restart).not.toHaveBeenCalled();
  });

  it("warns without a dialog when the check fails", async () => {
    answers({ check: () => Promise.reject("network error: Could not connect to server") });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith(
      "[updater] check/install skipped: network error: Could not connect to server",
    );
  });

  it("treats an answer without a version as a failure", async () => {
    answers({ check: () => Promise.resolve({ notes: "x" }) });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it("says nothing when there is no newer release", async () => {
    answers({ check: () => Promise.resolve(null) });
    await (await freshFlow())(() => texts);
    expect(bridge.shell.message).not.toHaveBeenCalled();
    expect(commands()).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
  });
});

it("runs once per page load", async () => {
  answers({ confirm: [false, false] });
  const run = await freshFlow();
  await Promise.all([run(() => texts), run(() => texts)]);
  await run(() => texts);
  expect(bridge.shell.update.check).toHaveBeenCalledTimes(1);
  expect(bridge.shell.message).toHaveBeenCalledTimes(1);
});
