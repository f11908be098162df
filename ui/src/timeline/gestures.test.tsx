// Gestures and keys on the live timeline: a real document core and timeline, the page's keyboard
// handler on the window, presses through the hit test and the interaction.

import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installKeyboard } from "../commands/keys";
import { selectedSpan } from "../document/spanSelection";
import { lanesDoc, makeClip, makeSource } from "../document/testDocs";
import { contentOf, type Clip, type Doc } from "../document/model";
import { keepTranscriptWhileReachable, resetTranscriptForTests, transcript } from "../tools/transcript/state";
import { PageCore } from "../document/store";
import { setCurrentLang } from "../platform/i18n";
import { prefs } from "../platform/prefs";
import { automationLane } from "./curveLane";
import { registerTimelineCommands } from "./commands";
import { ctxMenu } from "./ContextMenu";
import { EditLayer } from "./EditLayer";
import { openClipMenu } from "./editMenus";
import { MarkerLane } from "./MarkerLane";
import { registerEditCommands } from "./editCommands";
import { hitTest } from "./hitTest";
import type { PointerInput } from "./interaction";
import { Timeline } from "./timeline";
import { provideAreaServices } from "../app/services";

const stops: (() => void)[] = [];
beforeEach(() => {
  setCurrentLang("en");
  stops.push(provideAreaServices());
});
afterEach(() => {
  stops.splice(0).forEach((s) => s());
  selectedSpan.value = null;
  ctxMenu.value = null;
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
    [
      "a right-click on an unselected clip",
      (p: ReturnType<typeof page>) => openClipMenu(p.tl, () => Promise.resolve(null), "a", 50, 50),
    ],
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

// ---- The handles over the lanes: fades, crossfades, curves, marks, the knob and DJ spans.

/** t1 = [a 0–2 s (fade-out, a cue mark at 1 s), b 1.5–3.5 s (fade-in)] with a volume curve, t2 = [c 0–5 s with a span]; a marker at 4 s. */
function handlesDoc(): Doc {
  const d = fixture();
  const a = makeClip("a", { start: 0, dur: 2, fadeOut: 0.25, marks: [{ t: 1 }] });
  const b = makeClip("b", { start: 1.5, dur: 2, fadeIn: 0.25 });
  const t1 = {
    ...d.tracks[0]!,
    clips: [a, b],
    volPoints: [
      { t: 1, v: 1 },
      { t: 2, v: 0.5 },
    ],
  };
  return { ...d, tracks: [t1, d.tracks[1]!], markers: [{ id: "m1", t: 4, name: "1" }] };
}

// jsdom has no pointer events: Preact then listens under the handler's own spelling
// ("PointerDown"), and a MouseEvent with the pointer's fields serves the handlers.
const SPELLING: Record<string, string> = {
  pointerdown: "PointerDown",
  pointermove: "PointerMove",
  pointerup: "PointerUp",
};
function pointer(el: Element, name: string, x: number, y: number, init: MouseEventInit = {}) {
  const type = `on${name}` in el ? name : SPELLING[name]!;
  const e = new MouseEvent(type, {
    bubbles: true,
    cancelable: true,
    clientX: x,
    clientY: y,
    button: 0,
    detail: 1,
    ...init,
  });
  Object.defineProperty(e, "pointerId", { value: 1 });
  el.dispatchEvent(e);
}
function lostCapture(el: Element) {
  const e = new Event("lostpointercapture", { bubbles: true });
  Object.defineProperty(e, "pointerId", { value: 1 });
  el.dispatchEvent(e);
}

async function mountHandles(p: ReturnType<typeof page>) {
  const lanes = document.createElement("div");
  lanes.setAttribute("data-testid", "lanes-scroll");
  document.body.appendChild(lanes);
  const host = document.createElement("div");
  document.body.appendChild(host);
  const SpanLayer = (await import("../djfx/SpanLayer")).default;
  const view = () => (
    <>
      <EditLayer tl={p.tl} />
      <MarkerLane tl={p.tl} />
      <SpanLayer tl={p.tl} />
    </>
  );
  await act(() => render(view(), host));
  stops.push(() => render(null, host));
  return host;
}

interface HandleRow {
  name: string;
  find: (host: HTMLElement) => Element | null;
  /** Where the press is and where the drag goes. */
  from: [number, number];
  to: [number, number];
}

const HANDLES: HandleRow[] = [
  {
    name: "fade handle",
    find: (h) => h.querySelector("[data-clip=a][data-side=out]"),
    from: [150, 30],
    to: [120, 30],
  },
  { name: "crossfade grip", find: (h) => h.querySelector(".xfade-grip"), from: [175, 50], to: [175, 20] },
  { name: "clip curve point", find: (h) => h.querySelector(".clip-curve-hit"), from: [50, 40], to: [60, 20] },
  { name: "automation point", find: (h) => h.querySelector(".auto-point"), from: [100, 50], to: [120, 40] },
  { name: "marker", find: (h) => h.querySelector(".marker-knob"), from: [400, 5], to: [450, 5] },
  { name: "cue mark", find: (h) => h.querySelector(".cue-mark"), from: [100, 30], to: [130, 30] },
  {
    name: "gain knob",
    find: (h) => h.querySelector("[data-testid=gain-knob]"),
    from: [10, 80],
    to: [10, 60],
  },
  { name: "DJ span", find: (h) => h.querySelector(".fx-region"), from: [250, 170], to: [290, 170] },
];

describe("dragging a handle during playback", () => {
  beforeEach(() => {
    prefs.followMode.value = "page";
    automationLane.value = { trackId: "t1", kind: "vol" };
  });
  afterEach(() => {
    automationLane.value = null;
  });

  it.each(HANDLES)("a $name drag holds the view still until its release", async (row) => {
    const p = page(handlesDoc());
    p.ia.selection.value = ["a"];
    const host = await mountHandles(p);
    const el = row.find(host);
    expect(el).not.toBeNull();
    await act(() => pointer(el!, "pointerdown", ...row.from));
    await act(() => pointer(el!, "pointermove", ...row.to));
    expect(p.tl.view.activeDrags.value).toBe(1);
    p.tl.view.follow(50);
    expect(p.tl.view.scrollLeft.value).toBe(0);
    await act(() => pointer(el!, "pointerup", ...row.to));
    expect(p.tl.view.activeDrags.value).toBe(0);
    expect(p.core.histView.peek().rows.length).toBeGreaterThan(0);
    p.tl.view.follow(50);
    expect(p.tl.view.scrollLeft.value).toBeGreaterThan(0);
  });

  const ABANDON: [string, (p: ReturnType<typeof page>, el: Element) => void][] = [
    ["a lost pointer capture", (_, el) => lostCapture(el)],
    ["Escape", (p) => void p.key("Escape")],
  ];
  it.each(HANDLES.flatMap((row) => ABANDON.map(([how, abandon]) => ({ ...row, how, abandon }))))(
    "$how abandons a $name drag: nothing changes and the selection stays",
    async (row) => {
      const p = page(handlesDoc());
      p.ia.selection.value = ["a"];
      const before = p.core.doc.peek();
      const host = await mountHandles(p);
      const el = row.find(host)!;
      await act(() => pointer(el, "pointerdown", ...row.from));
      await act(() => pointer(el, "pointermove", ...row.to));
      expect(p.tl.view.activeDrags.value).toBe(1);
      await act(() => row.abandon(p, el));
      expect(p.tl.view.activeDrags.value).toBe(0);
      await act(() => pointer(el, "pointerup", ...row.to));
      expect(JSON.stringify(p.core.doc.peek().tracks)).toBe(JSON.stringify(before.tracks));
      expect(p.core.doc.peek().markers).toEqual(before.markers);
      expect(p.tl.interaction.previews.value.size).toBe(0);
      expect(p.ia.selection.value).toEqual(["a"]);
    },
  );
});

describe("keys on a focused track automation point", () => {
  it.each([
    ["ArrowRight", false, [1 + 1 / 48000, 1]],
    ["ArrowLeft", true, [1 - 10 / 48000, 1]],
    ["ArrowUp", false, [1, Math.pow(10, 0.1 / 20)]],
    ["ArrowDown", true, [1, Math.pow(10, -1 / 20)]],
  ] as const)("%s (Shift %s) moves the first point to %o, one undo step", async (key, shiftKey, want) => {
    automationLane.value = { trackId: "t1", kind: "vol" };
    stops.push(() => (automationLane.value = null));
    const p = page(handlesDoc());
    const host = await mountHandles(p);
    const point = host.querySelector<SVGElement>(".auto-point")!;
    const reached: string[] = [];
    const onKey = (e: KeyboardEvent) => reached.push(e.key);
    window.addEventListener("keydown", onKey);
    stops.push(() => window.removeEventListener("keydown", onKey));
    await act(() => void point.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true })));
    const first = p.core.doc.peek().tracks[0]!.volPoints![0]!;
    expect(first.t).toBeCloseTo(want[0], 12);
    expect(first.v).toBeCloseTo(want[1], 12);
    expect(p.core.histView.peek().rows.map((r) => r.k)).toEqual(["history.trackVolCurve"]);
    expect(reached).toEqual([]);
  });

  it("Delete removes the point; other keys reach the page", async () => {
    automationLane.value = { trackId: "t1", kind: "vol" };
    stops.push(() => (automationLane.value = null));
    const p = page(handlesDoc());
    const host = await mountHandles(p);
    const point = host.querySelector<SVGElement>(".auto-point")!;
    await act(() => void point.dispatchEvent(new KeyboardEvent("keydown", { key: "m", bubbles: true })));
    expect(p.core.doc.peek().markers).toHaveLength(2);
    await act(() => void point.dispatchEvent(new KeyboardEvent("keydown", { key: "Delete", bubbles: true })));
    expect(p.core.doc.peek().tracks[0]!.volPoints).toEqual([{ t: 2, v: 0.5 }]);
    expect(p.ids()).toEqual([["a", "b"], ["c"]]);
  });
});

// ---- What the undo history keeps: rows, position, the unsaved mark and the redo branch.

describe("the undo history after edits that used to lose or invent work", () => {
  /**
   * The handles' page with one undone step ("history.addMarker") waiting to be redone, saved
   * since: an edit must clear that branch and set the unsaved mark, a gesture given up must not.
   */
  async function withRedoBranch(doc: Doc = handlesDoc()) {
    const p = page(doc);
    p.ia.selection.value = ["a"];
    const host = await mountHandles(p);
    p.core.edit((d) => ({ ...d, markers: [...d.markers, { id: "m2", t: 8, name: "2" }] }), {
      label: "history.addMarker",
    });
    p.core.undo();
    p.core.replace({ ...p.core.doc.peek(), dirty: false });
    const before = p.core.doc.peek();
    const state = () => ({
      rows: p.core.histView.peek().rows.map((r) => r.k),
      pos: p.core.histView.peek().pos,
      dirty: p.core.doc.peek().dirty,
    });
    return { p, host, before, state };
  }

  const MARKS = [
    { name: "marker", find: (h: HTMLElement) => h.querySelector(".marker-knob")!, from: 400, to: 450 },
    { name: "cue mark", find: (h: HTMLElement) => h.querySelector(".cue-mark")!, from: 100, to: 130 },
  ];
  const GIVE_UP: [string, (p: ReturnType<typeof page>, el: Element) => void][] = [
    ["Escape", (p) => void p.key("Escape")],
    ["a lost pointer", (_, el) => lostCapture(el)],
    ["the window's blur", () => void window.dispatchEvent(new Event("blur"))],
  ];

  it.each(MARKS.flatMap((m) => GIVE_UP.map(([how, giveUp]) => ({ ...m, how, giveUp }))))(
    "a $name drag given up by $how leaves no step, no unsaved mark and the redo branch",
    async (row) => {
      const { p, host, before, state } = await withRedoBranch();
      const el = row.find(host);
      await act(() => pointer(el, "pointerdown", row.from, 5));
      await act(() => pointer(el, "pointermove", row.to, 5));
      expect(JSON.stringify(p.core.doc.peek())).not.toBe(JSON.stringify(before));
      await act(() => row.giveUp(p, el));
      await act(() => pointer(el, "pointerup", row.to, 5));
      expect(state()).toEqual({ rows: ["history.addMarker"], pos: 0, dirty: false });
      expect(JSON.stringify(p.core.doc.peek())).toBe(JSON.stringify(before));
      p.core.redo();
      expect(p.core.doc.peek().markers.map((m) => m.id)).toEqual(["m1", "m2"]);
    },
  );

  it.each(MARKS)("a finished $name drag is one step that replaces the redo branch", async (row) => {
    const { p, host, before, state } = await withRedoBranch();
    const el = row.find(host);
    await act(() => pointer(el, "pointerdown", row.from, 5));
    await act(() => pointer(el, "pointermove", row.to - 20, 5));
    await act(() => pointer(el, "pointermove", row.to, 5));
    await act(() => pointer(el, "pointerup", row.to, 5));
    expect(state()).toEqual({ rows: ["history.moveMarker"], pos: 1, dirty: true });
    p.core.undo();
    expect(JSON.stringify(contentOf(p.core.doc.peek()))).toBe(JSON.stringify(contentOf(before)));
  });

  it("a marker press without movement seeks and leaves the history alone", async () => {
    const { p, host, state } = await withRedoBranch();
    const el = host.querySelector(".marker-knob")!;
    await act(() => pointer(el, "pointerdown", 400, 5));
    await act(() => pointer(el, "pointerup", 401, 5));
    expect(p.tl.transport.playhead.peek()).toBe(4);
    expect(state()).toEqual({ rows: ["history.addMarker"], pos: 0, dirty: false });
  });

  describe("an arrow key held on a focused point", () => {
    beforeEach(() => vi.useFakeTimers({ toFake: ["performance"] }));
    afterEach(() => vi.useRealTimers());

    /** Eight seconds of key repeat, a press every 100 ms (within the coalescing window). */
    async function hold(el: Element, key: string) {
      for (let i = 0; i < 80; i++) {
        await act(
          () => void el.dispatchEvent(new KeyboardEvent("keydown", { key, repeat: i > 0, bubbles: true })),
        );
        vi.advanceTimersByTime(100);
      }
    }

    it.each([
      {
        name: "track automation point",
        find: (h: HTMLElement) => h.querySelector(".auto-point")!,
        label: "history.trackVolCurve",
        value: (d: Doc) => d.tracks[0]!.volPoints![0]!.v,
      },
      {
        name: "clip curve point",
        find: (h: HTMLElement) => h.querySelector(".clip-curve-point")!,
        label: "history.editClip",
        value: (d: Doc) => d.tracks[0]!.clips[0]!.gainPoints![0]!.g,
      },
    ])("on a $name is one step; a press after a pause is another", async (row) => {
      automationLane.value = { trackId: "t1", kind: "vol" };
      stops.push(() => (automationLane.value = null));
      const d = handlesDoc();
      const a = { ...d.tracks[0]!.clips[0]!, gainPoints: [{ t: 0.5, g: 1 }] };
      const { p, host, state } = await withRedoBranch({
        ...d,
        tracks: [{ ...d.tracks[0]!, clips: [a, d.tracks[0]!.clips[1]!] }, d.tracks[1]!],
      });
      const start = row.value(p.core.doc.peek());
      await hold(row.find(host), "ArrowDown");
      expect(row.value(p.core.doc.peek())).toBeLessThan(start / 2);
      expect(state()).toEqual({ rows: [row.label], pos: 1, dirty: true });
      vi.advanceTimersByTime(400);
      await act(
        () =>
          void row.find(host).dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true })),
      );
      expect(state().rows).toEqual([row.label, row.label]);
      p.core.undo();
      p.core.undo();
      expect(row.value(p.core.doc.peek())).toBe(start);
    });
  });

  describe("the transcript of a source whose last clip goes", () => {
    beforeEach(() => resetTranscriptForTests());
    afterEach(() => resetTranscriptForTests());

    /** Clip b is the only clip of source s2, which has a transcript. */
    async function transcribed() {
      const d = handlesDoc();
      const b = { ...d.tracks[0]!.clips[1]!, sourceId: "s2" };
      const r = await withRedoBranch({
        ...d,
        sources: { ...d.sources, s2: makeSource("s2", "/b.wav", 100) },
        tracks: [{ ...d.tracks[0]!, clips: [d.tracks[0]!.clips[0]!, b] }, d.tracks[1]!],
      });
      stops.push(keepTranscriptWhileReachable(r.p.core));
      transcript.value = { sourceId: "s2", segments: [{ start: 0, end: 1, text: "hej", words: [] }] };
      r.p.ia.selection.value = ["b"];
      return r;
    }
    const sources = (p: ReturnType<typeof page>) =>
      p.core.doc.peek().tracks.flatMap((t) => t.clips.map((c) => c.sourceId));

    it("stays through Delete, comes back with Undo and goes once no step can bring the clip back", async () => {
      prefs.ripple.value = false;
      const { p, state } = await transcribed();
      p.key("Delete");
      expect(sources(p)).not.toContain("s2");
      expect(state()).toEqual({ rows: ["history.deleteClip"], pos: 1, dirty: true });
      expect(transcript.peek()?.sourceId).toBe("s2");
      p.core.undo();
      expect(sources(p)).toContain("s2");
      expect(transcript.peek()?.sourceId).toBe("s2");
      p.core.redo();
      expect(transcript.peek()?.sourceId).toBe("s2");
      p.core.load(p.core.doc.peek());
      expect(transcript.peek()).toBeNull();
    });

    it("stays through a cut and paste of that clip", async () => {
      const { p, state } = await transcribed();
      p.key("x", { ctrlKey: true });
      expect(sources(p)).not.toContain("s2");
      p.tl.transport.playhead.value = 20;
      p.key("v", { ctrlKey: true });
      await vi.waitFor(() => expect(sources(p)).toContain("s2"));
      expect(state()).toEqual({ rows: ["history.deleteClip", "history.paste"], pos: 2, dirty: true });
      expect(transcript.peek()?.sourceId).toBe("s2");
    });
  });
});

describe("a focused curve point", () => {
  /** Clip a with one gain point and the first track's volume lane open. */
  async function points() {
    automationLane.value = { trackId: "t1", kind: "vol" };
    stops.push(() => (automationLane.value = null));
    const d = handlesDoc();
    const a = { ...d.tracks[0]!.clips[0]!, gainPoints: [{ t: 0.5, g: 1 }] };
    const p = page({ ...d, tracks: [{ ...d.tracks[0]!, clips: [a, d.tracks[0]!.clips[1]!] }, d.tracks[1]!] });
    p.ia.selection.value = ["a"];
    const host = await mountHandles(p);
    return { p, host };
  }

  it.each([".auto-point", ".clip-curve-point"])(
    "%s is a slider named with its value text, and page shortcuts pass it by",
    async (selector) => {
      const { p, host } = await points();
      const el = host.querySelector<SVGElement>(selector)!;
      expect(el.getAttribute("role")).toBe("slider");
      expect(el.getAttribute("tabindex")).toBe("0");
      expect(el.getAttribute("aria-label")).toBeTruthy();
      expect(el.getAttribute("aria-valuetext")).toMatch(/dB/);
      expect(Number(el.getAttribute("aria-valuenow"))).toBeGreaterThan(0);
      const reached: string[] = [];
      const onKey = (e: KeyboardEvent) => reached.push(`${e.ctrlKey ? "Ctrl+" : ""}${e.key}`);
      window.addEventListener("keydown", onKey);
      stops.push(() => window.removeEventListener("keydown", onKey));
      const press = (key: string, init: KeyboardEventInit = {}) =>
        act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, ...init })));
      await press("ArrowUp");
      expect(p.core.histView.peek().rows).toHaveLength(1);
      await press("z", { ctrlKey: true });
      await press(" ");
      await press("ArrowDown", { ctrlKey: true });
      expect(reached).toEqual(["Ctrl+z", " ", "Ctrl+ArrowDown"]);
    },
  );
});
