import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { lanesDoc } from "../document/testDocs";
import { PageCore } from "../document/store";
import { setCurrentLang } from "../platform/i18n";
import { Timeline } from "./timeline";
import { sliderKey, TrackControls } from "./TrackControls";

let stops: (() => void)[] = [];
afterEach(() => {
  stops.forEach((s) => s());
  stops = [];
  document.body.innerHTML = "";
});

const none = { ctrlKey: false, metaKey: false, altKey: false };

describe("keys on a focused track slider", () => {
  it.each([
    ["pan", "ArrowRight", none, 1],
    ["pan", "ArrowLeft", none, -1],
    ["pan", "ArrowUp", none, 0],
    ["fader", "ArrowUp", none, 1],
    ["fader", "ArrowDown", none, -1],
    ["fader", "ArrowRight", none, 1],
    ["fader", "ArrowLeft", { ...none, altKey: true }, 0],
    ["fader", "ArrowRight", { ...none, ctrlKey: true }, 0],
    ["pan", "z", { ...none, ctrlKey: true }, 0],
    ["fader", " ", none, 0],
    ["fader", "m", none, 0],
  ] as const)("%s: %s %o → %d", (kind, key, mods, step) => {
    expect(sliderKey(kind, { key, ...mods })).toBe(step);
  });

  it("a focused fader or pan knob keeps its arrows and lets every other key reach the page", async () => {
    setCurrentLang("en");
    const invoke = () => Promise.reject(new Error("no core"));
    const core = new PageCore({
      invoke,
      initial: lanesDoc([[]]),
      requestFrame: () => 0,
      cancelFrame: () => 0,
    });
    const tl = new Timeline(core, { invoke, requestFrame: () => 0, toast: () => undefined });
    stops.push(() => tl.dispose());
    const host = document.createElement("div");
    document.body.appendChild(host);
    const reached: string[] = [];
    const onKey = (e: KeyboardEvent) => reached.push(`${e.ctrlKey ? "Ctrl+" : ""}${e.key}`);
    window.addEventListener("keydown", onKey);
    stops.push(() => window.removeEventListener("keydown", onKey));
    const view = () => <TrackControls tl={tl} track={core.doc.value.tracks[0]!} index={0} compact={false} />;
    await act(() => render(view(), host));
    const press = (el: Element, key: string, ctrlKey = false) =>
      el.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey, bubbles: true, cancelable: true }));
    const fader = host.querySelector("[data-testid=track-fader]")!;
    const knob = host.querySelector(".trk-knob")!;
    await act(() => {
      press(fader, "ArrowDown");
      press(fader, "z", true);
      press(fader, " ");
      press(knob, "ArrowRight");
      press(knob, "ArrowUp");
      press(knob, "Escape");
    });
    expect(reached).toEqual(["Ctrl+z", " ", "ArrowUp", "Escape"]);
    const tr = core.doc.peek().tracks[0]!;
    expect(20 * Math.log10(tr.vol)).toBeCloseTo(-0.1, 6);
    expect(tr.pan).toBeCloseTo(0.01, 9);
  });
});
