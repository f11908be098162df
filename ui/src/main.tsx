import { render } from "preact";
import "@fontsource/geist-mono";
import "@fontsource/schibsted-grotesk";
import "./styles/base.css";
import { App } from "./shell/App";

render(<App />, document.getElementById("root")!);
