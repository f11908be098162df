import { render } from "preact";
import "./styles/fonts.css";
import "./styles/base.css";
import "./styles/shell.css";
import { Root } from "./shell/App";
import { startPage } from "./shell/start";

// The page-load benchmark reads these marks to tell where the time before the first frame goes.
performance.mark("morvane-main");
startPage();
performance.mark("morvane-started");
render(<Root />, document.getElementById("root")!);
performance.mark("morvane-rendered");
