// First, so the texts load while the rest is evaluated.
import "./platform/preloadTexts";
import { render } from "preact";
import "./styles/fonts.css";
import "./styles/base.css";
import "./styles/shell.css";
import { Root } from "./app/App";
import { startPage } from "./app/start";

// The page-load benchmark reads these marks to tell where the time before the first frame goes.
performance.mark("morvane-main");
startPage();
performance.mark("morvane-started");
// The first frame draws at once, from its own texts; the regions drawn after it wait for the
// current language's table, which started loading before this code was evaluated.
render(<Root />, document.getElementById("root")!);
performance.mark("morvane-rendered");
