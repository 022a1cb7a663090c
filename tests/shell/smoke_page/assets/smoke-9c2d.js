// Exercises the bridge from the page's side and reports what it saw through a real command:
// the findings go into the recent searches as "smoke:" + JSON, which the test reads from
// settings.json. The page then waits until the test adds "smoke:quit" and ends with quit_app.
const bridge = window.__TESSARY__;
const list = document.getElementById("checks");
const state = document.getElementById("state");

// Settles a promise into {ok} or {err}, so every outcome can be reported.
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function show(name, outcome) {
  const item = document.createElement("li");
  item.textContent = name + ": " + JSON.stringify(outcome);
  item.className = "err" in outcome ? "rejected" : "resolved";
  list.appendChild(item);
}

async function main() {
  const results = { bridge: typeof bridge };
  if (!bridge) return results;

  // A restart re-executes the application; the marker tells the second run that it happened.
  const before = await bridge.invoke("get_recent_searches");
  results.restarted = before.includes("smoke-restarted");
  if (!results.restarted) {
    await bridge.invoke("add_recent_search", { query: "smoke-restarted" });
    state.textContent = "restarting…";
    results.restart = await settle(bridge.shell.restart());
    return results;  // only reached when the restart failed
  }

  const checks = {
    immediate: bridge.invoke("add_recent_search", { query: "bridge-smoke" }),
    task: bridge.invoke("list_albums"),
    unknown: bridge.invoke("no_such_command"),
    badArgs: bridge.invoke("set_last_dir", { dir: 5 }),
    updater: bridge.shell.update.check(),
    unknownShell: window.webkit.messageHandlers.tessary
      .postMessage(JSON.stringify({ call: "shell", name: "nope" }))
      .then((answer) => JSON.parse(answer)),
    malformed: window.webkit.messageHandlers.tessary.postMessage("{")
      .then((answer) => JSON.parse(answer)),
  };
  for (const [name, promise] of Object.entries(checks)) {
    results[name] = await settle(promise);
    show(name, results[name]);
  }

  // The bridge object cannot be replaced by page code.
  try { window.__TESSARY__ = null; } catch (e) { /* strict mode throws; either way it stays */ }
  results.frozen = window.__TESSARY__ === bridge && Object.isFrozen(bridge);

  // Events: a listener gets payloads until it unlistens. Delivered the way the shell does.
  const got = [];
  const unlisten = bridge.listen("download://progress", (p) => got.push(p.done));
  bridge.__emit("download://progress", { done: 1 });
  unlisten();
  bridge.__emit("download://progress", { done: 2 });
  results.events = got;

  // A followed link leaves for the system browser; the window stays on the page.
  document.getElementById("outside").click();
  await sleep(300);
  results.location = window.location.href;

  return results;
}

async function waitForQuit() {
  state.textContent = "done; waiting for the test";
  for (;;) {
    const searches = await bridge.invoke("get_recent_searches");
    if (searches.includes("smoke:quit")) break;
    await sleep(100);
  }
  await bridge.invoke("quit_app");
}

main().then(async (results) => {
  if (!bridge || results.restart) {
    state.textContent = "failed: " + JSON.stringify(results);
    if (bridge) await bridge.invoke("add_recent_search", { query: "smoke:" + JSON.stringify(results) });
    return;
  }
  await bridge.invoke("add_recent_search", { query: "smoke:" + JSON.stringify(results) });
  await waitForQuit();
}, (error) => {
  state.textContent = "failed: " + String(error);
  if (bridge) bridge.invoke("add_recent_search", { query: "smoke:" + JSON.stringify({ thrown: String(error) }) });
});
