// Gestures and keys on the live timeline: a real document core and timeline, the page's keyboard
// handler on the window, presses through the hit test and the interaction.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installKeyboard } from "../commands/keys";
import { selectedSpan } from "../djfx/flow";
import { lanesDoc, makeClip, makeSource } from "../document/testDocs";
import type { Clip, Doc } from "../document/model";
import { PageCore } from "../document/store";
import { setCurrentLang } from "../shell/i18n";
import { prefs } from "../shell/prefs";
import { registerTimelineCommands } from "./commands";
import { registerEditCommands } from "./editCommands";
import { hitTest } from "./hitTest";
import type { PointerInput } from "./interaction";
import { Timeline } from "./timeline";

const stops: (() => void)[] = [];
beforeEach(() => setCurrentLang("en"));
afterEach(() => {
  stops.splice(0).forEach((s) => s());
  selectedSpan.value = null;
  document.body.innerHTML = "";
});

const span = { id: "fx1", kind: "echo" as const, start: 2, dur: 1, amount: 0.7 };

/** t1 = [a 0–2 s, b 4–6 s], t2 = [c 0–5 s with an echo span]; 100 px/s, 1000 × 400 px, lanes 100 px high. */
function fixture(): Doc {
  const clip = (id: string, start: number, dur: number, over: Partial<Clip> = {}) =>
    makeClip(id, { start, dur, ...over });
  return lanesDoc([[clip("a", 0, 2), clip("b", 4, 2)], [clip("c", 0, 5, { fx: [span] })]], {
    sources: { s1: makeSource("s1", "/a.wav", 100) },
    track: (d) => ({ ...d.tracks[0]!, height: 100 }),
  });
}

/** The page's timeline over the fixture, with its commands and the keyboard handler installed. */
function page(doc: Doc = fixture()) {
  const invoke = () => Promise.reject(new Error("no core"));
  const core = new PageCore({ invoke, initial: doc, requestFrame: () => 0, cancelFrame: () => 0 });
  const tl = new Timeline(core, { invoke, requestFrame: () => 0, toast: () => undefined });
  tl.view.measure(1000, 400);
  tl.view.setZoom(100, null);
  stops.push(
    () => tl.dispose(),
    registerTimelineCommands(tl),
    registerEditCommands(tl, invoke),
    installKeyboard({
      quit: () => undefined,
      toggleMaximize: () => undefined,
      toggleHelp: () => undefined,
      overlayOpen: () => false,
      trackCount: () => core.doc.peek().tracks.length,
    }),
  );
  const ia = tl.interaction;
  const pt = (x: number, y: number, mods: Partial<PointerInput> = {}): PointerInput => ({
    x,
    y,
    shift: false,
    command: false,
    alt: false,
    ...mods,
  });
  const hit = (x: number, y: number) =>
    hitTest(
      { laid: tl.currentLaid(), tracks: core.doc.peek().tracks, tool: ia.tool.peek(), selPx: null },
      x,
      y,
    );
  /** A click (press and release without movement) at (x, y). */
  const click = (x: number, y: number, mods: Partial<PointerInput> = {}) => {
    ia.press(hit(x, y), pt(x, y, mods));
    ia.pointerUp(pt(x, y, mods));
  };
  const key = (k: string, over: KeyboardEventInit = {}) =>
    window.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...over }));
  const ids = () => core.doc.peek().tracks.map((t) => t.clips.map((c) => c.id));
  const spans = () => core.doc.peek().tracks[1]!.clips[0]!.fx?.map((s) => s.id) ?? [];
  return { core, tl, ia, pt, hit, click, key, ids, spans };
}

describe("the selected DJ span", () => {
  it.each([
    ["a press on a lane's empty part", (p: ReturnType<typeof page>) => p.click(900, 50)],
    ["a press on a clip", (p: ReturnType<typeof page>) => p.click(450, 50)],
    ["Escape", (p: ReturnType<typeof page>) => p.key("Escape")],
  ])("is deselected by %s; Delete then deletes the selected clips, not the span", (_, act) => {
    prefs.ripple.value = false;
    const p = page();
    p.ia.selection.value = ["b"];
    selectedSpan.value = { clipId: "c", spanId: "fx1" };
    act(p);
    expect(selectedSpan.value).toBeNull();
    p.ia.selection.value = ["b"];
    p.key("Delete");
    expect(p.ids()).toEqual([["a"], ["c"]]);
    expect(p.spans()).toEqual(["fx1"]);
  });

  it("while selected, Delete removes the span before the clips", () => {
    const p = page();
    p.ia.selection.value = ["b"];
    selectedSpan.value = { clipId: "c", spanId: "fx1" };
    p.key("Delete");
    expect(p.spans()).toEqual([]);
    expect(p.ids()).toEqual([["a", "b"], ["c"]]);
  });
});
