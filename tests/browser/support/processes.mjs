// Child processes of a test: tessary-sim and tessary-headless from the build directory, each on a
// free loopback port, ended when the test ends (or, at the latest, when the runner exits).

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoDir = path.resolve(here, "../../..");

/** The CMake build whose binaries the tests run: TESSARY_BUILD_DIR, else build/default. */
export const buildDir = path.resolve(process.env.TESSARY_BUILD_DIR ?? path.join(repoDir, "build/default"));

export const binaries = {
  sim: path.join(buildDir, "tools/sim/tessary-sim"),
  headless: path.join(buildDir, "tessary-headless"),
};

// Each child leads its own process group, so that ending it also ends what it started (the window
// under WebDriver, its web processes, an opener): a grandchild left behind would keep this
// process's pipes open and the runner waiting.
const running = new Set();
function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}
process.on("exit", () => {
  for (const child of running) killGroup(child, "SIGKILL");
});

const cleanups = new WeakMap();

/**
 * Runs `fn` when test `t` ends, after everything registered later has been undone: a browser
 * closes before its profile directory goes, a process stops before its directory goes.
 */
export function onCleanup(t, fn) {
  let stack = cleanups.get(t);
  if (!stack) {
    stack = [];
    cleanups.set(t, stack);
    t.after(async () => {
      while (stack.length) {
        try {
          await stack.pop()();
        } catch (e) {
          console.error("cleanup failed:", e);
        }
      }
    });
  }
  stack.push(fn);
}

/** A fresh temporary directory, removed when `t` ends (kept with TESSARY_KEEP_TEMP=1). */
export function tempDir(t, prefix = "tessary-browser-") {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  onCleanup(t, () => {
    if (!process.env.TESSARY_KEEP_TEMP) rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

/**
 * Starts `program` and waits for the first line it prints on standard output (the address these
 * servers print once they listen). Standard error is kept for the failure message.
 */
export function startProcess(program, args, { env, readyTimeoutMs = 30_000, waitForLine = true } = {}) {
  if (!existsSync(program)) {
    throw new Error(`${program} is not built (build the default preset, or set TESSARY_BUILD_DIR)`);
  }
  const child = spawn(program, args, {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
    detached: true,
  });
  running.add(child);
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => {
    stderr += d;
    if (stderr.length > 64_000) stderr = stderr.slice(-32_000);
  });
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    }),
  );
  const firstLine = !waitForLine ? Promise.resolve("") : new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(
      () => reject(new Error(`${path.basename(program)} printed no address in time:\n${stderr}`)),
      readyTimeoutMs,
    );
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(program)} ended (${code ?? signal}) before it was ready:\n${stderr}`));
    });
  });
  return {
    child,
    firstLine,
    exited,
    stderr: () => stderr,
    /**
     * Ends the process (SIGTERM, then SIGKILL after 5 s) and waits for it; whatever it started
     * and left behind in its process group is killed too.
     */
    async stop(signal = "SIGTERM") {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill(signal);
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      killGroup(child, "SIGKILL");
      child.stdout.destroy();
      child.stderr.destroy();
      return exited;
    },
  };
}

/** A simulator: the Tessary service, Flickr and its media hosts on loopback. */
export async function startSim(t, { args = [] } = {}) {
  const adminToken = randomBytes(16).toString("hex");
  const proc = startProcess(binaries.sim, ["--port", "0", "--admin-token", adminToken, ...args]);
  onCleanup(t, () => proc.stop());
  const base = await proc.firstLine;

  async function admin(method, route, body) {
    const res = await fetch(`${base}/_sim/${route}`, {
      method,
      // A connection kept open for reuse would hold up the simulator's exit at the end of the test
      // until its keep-alive time runs out (seconds per test).
      headers: { "X-Sim-Admin": adminToken, "Content-Type": "application/json", Connection: "close" },
      body: method === "GET" || method === "DELETE" ? undefined : JSON.stringify(body ?? {}),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`sim ${method} /_sim/${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  return {
    base,
    adminToken,
    process: proc,
    admin,
    /** The catalogue: members, their sets and the special items (see tools/sim/README.md). */
    catalogue: () => admin("GET", "catalogue"),
    /** A member of the catalogue by role ("me", "rich", "quiet", ...). */
    async member(role) {
      const c = await admin("GET", "catalogue");
      return c.members.find((m) => m.role === role);
    },
    /**
     * Request-log entries in arrival order, filtered by the sim's own query members, e.g.
     * log({ flickr_method: "flickr.photosets.getList" }) or log({ path: "/api" }).
     */
    async log(filter = {}) {
      const q = new URLSearchParams(filter).toString();
      return (await admin("GET", `log${q ? `?${q}` : ""}`)).entries;
    },
    clearLog: () => admin("DELETE", "log"),
  };
}

/**
 * An opener that follows the sign-in address the way a browser would (the sim signs in at once).
 * Only loopback addresses are followed: a page of the outside world (Flickr's key page) is only
 * recorded by the core as opened.
 */
export function writeOpener(dir) {
  const file = path.join(dir, "open.sh");
  writeFileSync(
    file,
    '#!/bin/sh\ncase "$1" in\n  http://127.0.0.1:*|http://\\[::1\\]:*) exec curl -s -L -o /dev/null --max-time 30 "$1" ;;\nesac\n',
  );
  chmodSync(file, 0o755);
  return file;
}

/**
 * tessary-headless against `sim`, with its configuration in a fresh directory (or `configDir`, to
 * start again on what an earlier one left). Everything the core opens is followed with curl.
 * `program` runs another copy of the binary (e.g. one with a PORTABLE marker beside it).
 * `service: false` leaves out the service address: the core then serves its own relay, whose
 * Flickr addresses come with `args`.
 */
export async function startHeadless(t, sim, { configDir, args = [], env, program = binaries.headless, service = true } = {}) {
  const dir = tempDir(t);
  const config = configDir ?? path.join(dir, "config");
  const opener = writeOpener(dir);
  const argv = [
    "--config-dir", config,
    ...(service ? ["--service-url", sim.base] : []),
    "--site-url", sim.base,
    "--update-url", sim.base,
    "--open-with", opener,
    ...args,
  ];

  let proc;
  let url, base, token;
  async function start() {
    proc = startProcess(program, argv, { env });
    url = await proc.firstLine;
    const u = new URL(url);
    base = u.origin;
    token = u.searchParams.get("token");
  }
  await start();
  // Reads `proc` when the test ends, so a restarted process is the one stopped.
  onCleanup(t, () => proc.stop());

  async function request(method, route, body) {
    const res = await fetch(`${base}${route}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: body === undefined ? (method === "POST" ? "" : undefined) : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  }

  const app = {
    configDir: config,
    /** "http://127.0.0.1:PORT/?token=T": where the page lives. */
    get url() {
      return url;
    },
    get base() {
      return base;
    },
    get token() {
      return token;
    },
    get process() {
      return proc;
    },
    /** A command straight over HTTP (not through the page): {"ok": ...} or {"err": ...}. */
    async invoke(name, args = {}) {
      return (await request("POST", `/invoke/${encodeURIComponent(name)}`, args)).body;
    },
    /**
     * Queues what the dialogs answer: { folders: [path | null, ...], messages: [bool, ...] },
     * and what shell.info() tells: { info: { os, systemTitleBar, fileManager } }.
     */
    async answers(body) {
      const r = await request("POST", "/test/answers", body);
      if (r.status !== 200) throw new Error(`answers refused: ${JSON.stringify(r.body)}`);
    },
    /** { calls: [{ name, args }], opened: [target] } so far. */
    async calls() {
      return (await request("GET", "/test/calls")).body;
    },
    async clearCalls() {
      await request("DELETE", "/test/calls");
    },
    /** Every message box the page asked for: [{ title, text, kind, okLabel, cancelLabel }]. */
    async messages() {
      return (await app.calls()).calls.filter((c) => c.name === "dialog.message").map((c) => c.args);
    },
    /** Ends the process at once, as a crash or a closed window would (SIGKILL by default). */
    async kill(signal = "SIGKILL") {
      return proc.stop(signal);
    },
    /**
     * Starts it again on the same configuration directory. The port and token change: open the
     * page again at `app.url`.
     */
    async restart() {
      await proc.stop();
      await start();
    },
  };
  return app;
}
