// The placeholder page: shows that the bridge answers (one immediate command, one task command
// that fails before sign-in) and the progress events, and offers the shell's own services.
const bridge = window.__TESSARY__;

function show(id, promise) {
  const el = document.getElementById(id);
  promise.then(
    (value) => { el.textContent = JSON.stringify(value); },
    (error) => { el.textContent = String(error); el.className = "error"; },
  );
}

if (!bridge) {
  document.getElementById("consent").textContent = "no bridge: not running inside Tessary";
} else {
  show("consent", bridge.invoke("get_consent"));
  show("portable", bridge.invoke("portable_mode"));
  show("albums", bridge.invoke("list_albums"));
  document.getElementById("pick").addEventListener("click", () =>
    show("shell-answer", bridge.shell.pickFolder()));
  document.getElementById("message").addEventListener("click", () =>
    show("shell-answer", bridge.shell.message({
      title: "Tessary",
      text: "A message box with its own button labels.",
      kind: "info",
      okLabel: "Sounds good",
      cancelLabel: "Not now",
    })));
  document.getElementById("quit").addEventListener("click", () => bridge.invoke("quit_app"));

  const events = document.getElementById("events");
  let first = true;
  bridge.listen("download://progress", (progress) => {
    if (first) { events.textContent = ""; first = false; }
    const item = document.createElement("li");
    item.textContent = JSON.stringify(progress);
    events.appendChild(item);
  });
}
