// First, so the texts load while the rest is evaluated.
import "./shell/preloadTexts";
import { render } from "preact";
import "./styles/fonts.css";
import "./styles/base.css";
import "./styles/shell.css";
import { Root } from "./shell/App";
import { loadTexts } from "./shell/i18n";
import { startPage } from "./shell/start";

// The page-load benchmark reads these marks to tell where the time before the first frame goes.
performance.mark("morvane-main");
const lang = startPage();
// Without its texts the page still draws, with the keys in their place.
void loadTexts(lang)
  .catch((e: unknown) => console.error("[morvane] the texts failed to load", e))
  .then(() => {
    performance.mark("morvane-started");
    render(<Root />, document.getElementById("root")!);
    performance.mark("morvane-rendered");
  });
