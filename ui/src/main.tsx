import { render } from "preact";
import { keepFocus } from "./a11y";
import { App } from "./app";
import { initLanguage } from "./i18n";
import { loadPlatform } from "./platform";
import { start } from "./state";
import "./fonts.css";
import "./styles.css";

async function boot() {
  // Development only: a stand-in for the application when the page runs under Vite's server.
  if (import.meta.env.DEV && !window.__TESSARY__) await import("./dev/fake-bridge");
  initLanguage();
  loadPlatform();
  start();
  render(<App />, document.getElementById("app")!);
  keepFocus();
}

void boot();
