// @vitest-environment node
import { describe, expect, it } from "vitest";
import { signal } from "@preact/signals";
import { type Clip, type Doc } from "../document/model";
import { lanesDoc, makeClip, makeSource } from "../document/testDocs";
import { commit } from "../document/ops";
import { setSettingsStoreForTests } from "../platform/settings";
import { TimelineInteraction, type PointerInput } from "./interaction";
import { TimelineView } from "./view";
import { hitTest, type Tool } from "./hitTest";
import { layoutClips } from "./clipLayout";
import { snapTargets, snapTime } from "./snap";
import { clipsInRect, editPoints, panelEdit, selectClip, stepPoint } from "./selection";
import { clockText, edgeText, parseClock } from "../document/timeText";
import { fitHeights, scaleHeights } from "./laneHeights";
import { grabAt, MinimapDrag, viewBox } from "./minimap";

setSettingsStoreForTests(null);

function clip(id: string, over: Partial<Clip> = {}): Clip {
  return makeClip(id, { dur: 2, ...over });
}

function docWith(lanes: Clip[][], markers: number[] = []): Doc {
  const d = lanesDoc(lanes, {
    sources: { s1: makeSource("s1", "/a.wav", 100, { channels: 1 }) },
    track: (p) => ({ ...p.tracks[0]!, height: 100 }),
  });
  return { ...d, markers: markers.map((t, i) => ({ id: `m${i}`, t, name: String(i + 1) })) };
}

/** An interaction over a document at 100 px/s, 1000 px wide, no scroll. */
function harness(d: Doc, zoom = 100) {
  const doc = signal(d);
  const labels: string[] = [];
  const toasts: string[] = [];
  const seeks: number[] = [];
  const frames: (() => void)[] = [];
  const view = new TimelineView({ tracks: signal(d.tracks), requestFrame: (cb) => frames.push(cb) });
  view.measure(1000, 400);
  view.setZoom(zoom, null);
  let playhead = 50;
  const ia = new TimelineInteraction({
    doc,
    edit: (op, opts) => {
      labels.push(opts.label ?? "");
      doc.value = commit(doc.value, op(doc.value));
    },
    replace: (next) => {
      doc.value = next;
    },
    view,
    playhead: () => playhead,
    playing: () => false,
    seek: (t) => {
      playhead = t;
      seeks.push(t);
    },
    toast: (k) => toasts.push(k),
    invoke: () => Promise.reject(new Error("no core")),
    text: (k, v) => `${k}:${v?.n}`,
  });
  const pt = (x: number, y: number, mods: Partial<PointerInput> = {}): PointerInput => ({
    x,
    y,
    shift: false,
    command: false,
    alt: false,
    ...mods,
  });
  const hit = (x: number, y: number, tool: Tool = ia.tool.value) => {
    const laid = layoutClips({
      tracks: doc.value.tracks,
      sources: doc.value.sources,
      zoom: view.zoom.value,
      origin: 0,
      scrollLeft: 0,
      width: 1000,
      scrollTop: 0,
      height: 400,
      selection: ia.selection.value,
      offlineText: "",
    });
    return hitTest({ laid, tracks: doc.value.tracks, tool, selPx: null }, x, y);
  };
  /** Press at (x, y), move through the points, release at the last. */
  const drag = (x: number, y: number, moves: [number, number][], mods: Partial<PointerInput> = {}) => {
    ia.press(hit(x, y), pt(x, y, mods));
    for (const [mx, my] of moves) ia.pointerMove(pt(mx, my, mods));
    const [ex, ey] = moves[moves.length - 1] ?? [x, y];
    ia.pointerUp(pt(ex, ey, mods));
  };
  const starts = () => doc.value.tracks.map((t) => t.clips.map((c) => [c.id, +c.start.toFixed(6)]));
  const frame = () => frames.splice(0).forEach((f) => f());
  return { doc, ia, view, labels, toasts, seeks, drag, hit, pt, starts, frame };
}

describe("move drag", () => {
  it("a 2 px drag is a click; 3 px moves the clip as one undo step", () => {
    const h = harness(docWith([[clip("a", { start: 1 })]]));
    h.drag(150, 50, [[152, 50]]);
    expect(h.labels).toEqual([]);
    expect(h.ia.selection.value).toEqual(["a"]);
    h.drag(150, 50, [[153, 50]]);
    expect(h.labels).toEqual(["history.moveClip"]);
    expect(h.starts()).toEqual([[["a", 1.03]]]);
  });

  it("lands on the 48 kHz grid and across tracks by the pointer's row", () => {
    const h = harness(docWith([[clip("a", { start: 1 })], []]));
    h.ia.snapOn.value = false;
    h.drag(150, 50, [[183.3337, 160]]);
    const moved = h.doc.value.tracks[1]!.clips[0]!;
    expect(moved.start * 48000).toBeCloseTo(Math.round(1.333337 * 48000), 6);
    expect(h.doc.value.tracks[0]!.clips).toEqual([]);
  });

  it("snaps the end to a marker 5 px away though the start is 6 px from another target", () => {
    // Clip a: 1..3 s; clip b ends at 2.51 s; a marker at 4.5 s. Moving a by +145 px puts its
    // start 6 px before b's end and its end 5 px before the marker.
    const h = harness(docWith([[clip("a", { start: 1 }), clip("b", { start: 1.51, dur: 1 })], []], [4.5]));
    h.ia.snapCats.value = { clips: true, markers: true, playhead: false, seconds: false };
    h.drag(150, 50, [[150 + 145, 50]]);
    expect(h.doc.value.tracks[0]!.clips.find((c) => c.id === "a")!.start).toBeCloseTo(2.5, 9);
  });

  it("never snaps to its own old edges", () => {
    const h = harness(docWith([[clip("a", { start: 1 })]]));
    h.ia.snapCats.value = { clips: true, markers: false, playhead: false, seconds: false };
    h.ia.press(h.hit(150, 50), h.pt(150, 50));
    h.ia.pointerMove(h.pt(155, 50)); // 5 px from its own old start
    expect(h.ia.dragOffset.value!.dx).toBeCloseTo(5, 9);
    expect(h.ia.guide.value).toBeNull();
    h.ia.pointerUp(h.pt(155, 50));
    expect(h.starts()).toEqual([[["a", 1.05]]]);
  });

  it("Escape puts the clips back, restores the selection and leaves no undo step", () => {
    const h = harness(docWith([[clip("a", { start: 1 }), clip("b", { start: 4 })]]));
    h.ia.selection.value = ["b"];
    h.ia.press(h.hit(150, 50), h.pt(150, 50));
    h.ia.pointerMove(h.pt(250, 50));
    expect(h.view.activeDrags.value).toBe(1);
    expect(h.ia.escape()).toBe(true);
    expect(h.view.activeDrags.value).toBe(0);
    expect(h.ia.dragOffset.value).toBeNull();
    expect(h.ia.selection.value).toEqual(["b"]);
    expect(h.labels).toEqual([]);
    expect(h.starts()).toEqual([
      [
        ["a", 1],
        ["b", 4],
      ],
    ]);
  });

  it("moves a selection with its earliest clip stopped at 0", () => {
    const h = harness(docWith([[clip("a", { start: 2 }), clip("b", { start: 6 })]]));
    h.ia.selection.value = ["a", "b"];
    h.ia.snapOn.value = false;
    h.drag(650, 50, [[150, 50]]); // b dragged by -5 s
    expect(h.starts()).toEqual([
      [
        ["a", 0],
        ["b", 4],
      ],
    ]);
  });

  it("Ctrl+click toggles, Alt+drag copies, a locked clip only gets selected", () => {
    const h = harness(
      docWith([[clip("a", { start: 1 }), clip("b", { start: 4 }), clip("L", { start: 7, locked: true })]]),
    );
    h.drag(150, 50, []);
    h.drag(450, 50, [], { command: true });
    expect(h.ia.selection.value).toEqual(["a", "b"]);
    h.drag(450, 50, [], { command: true });
    expect(h.ia.selection.value).toEqual(["a"]);
    h.drag(750, 50, [[900, 50]]);
    expect(h.ia.selection.value).toEqual(["L"]);
    expect(h.labels).toEqual([]);
    h.ia.snapOn.value = false;
    h.drag(150, 50, [[350, 50]], { alt: true });
    expect(h.labels).toEqual(["history.moveClip"]);
    expect(h.doc.value.tracks[0]!.clips).toHaveLength(4);
    expect(h.ia.selection.value).toHaveLength(1);
    expect(h.ia.selection.value[0]).not.toBe("a");
  });
});

describe("Shift or Ctrl drag of an unselected clip beside a selection", () => {
  it.each([["shift"], ["command"]] as const)(
    "with %s moves only the pressed clip, as previewed, and adds it to the selection",
    (mod) => {
      const h = harness(
        docWith([[clip("a", { start: 1 }), clip("b", { start: 4 }), clip("c", { start: 7 })]]),
      );
      h.ia.snapOn.value = false;
      h.ia.selection.value = ["b", "c"];
      h.ia.press(h.hit(150, 50), h.pt(150, 50, { [mod]: true }));
      h.ia.pointerMove(h.pt(250, 50, { [mod]: true }));
      expect([...h.ia.dragOffset.value!.ids]).toEqual(["a"]);
      h.ia.pointerUp(h.pt(250, 50, { [mod]: true }));
      expect(h.starts()).toEqual([
        [
          ["a", 2],
          ["b", 4],
          ["c", 7],
        ],
      ]);
      expect(h.ia.selection.value).toEqual(["b", "c", "a"]);
      expect(h.labels).toEqual(["history.moveClip"]);
    },
  );

  it("a later drag of the now selected clip moves the whole selection", () => {
    const h = harness(docWith([[clip("a", { start: 1 }), clip("b", { start: 4 })]]));
    h.ia.snapOn.value = false;
    h.ia.selection.value = ["b"];
    h.drag(150, 50, [[200, 50]], { shift: true });
    h.drag(200, 50, [[300, 50]], { shift: true });
    // Moved as a selection, both go to the end of the track's list.
    expect(h.starts()).toEqual([
      [
        ["b", 5],
        ["a", 2.5],
      ],
    ]);
  });
});

describe("trim, slip and stretch drags", () => {
  it("trims an edge with a 2 px dead zone and commits through edit clip", () => {
    const h = harness(docWith([[clip("a", { start: 1, off: 5 })]]));
    h.ia.snapOn.value = false;
    h.drag(101, 50, [[102, 50]]); // 1 px: nothing
    expect(h.labels).toEqual([]);
    h.drag(101, 50, [[151, 50]]);
    expect(h.labels).toEqual(["history.editClip"]);
    const c = h.doc.value.tracks[0]!.clips[0]!;
    expect([c.start, c.off, c.dur].map((x) => +x.toFixed(6))).toEqual([1.5, 5.5, 1.5]);
  });

  it("a trim snaps the dragged edge but not to the clip's opposite edge", () => {
    const h = harness(docWith([[clip("a", { start: 1, dur: 2 })]]));
    h.ia.snapCats.value = { clips: true, markers: false, playhead: false, seconds: false };
    h.ia.press(h.hit(299, 50), h.pt(299, 50));
    h.ia.pointerMove(h.pt(104, 50)); // near its own start
    expect(h.ia.guide.value).toBeNull(); // its start, 5 px away, is the opposite edge
    h.ia.escape();
  });

  it("slips the audio inside the clip with Ctrl+Alt", () => {
    const h = harness(docWith([[clip("a", { start: 1, off: 5 })]]));
    h.drag(150, 50, [[100, 50]], { command: true, alt: true });
    const c = h.doc.value.tracks[0]!.clips[0]!;
    expect([c.start, c.off, c.dur]).toEqual([1, 5.5, 2]);
  });

  it("a stretch previews the new length and springs back without the tempo tools", () => {
    const h = harness(docWith([[clip("a", { start: 1, dur: 2 })]]));
    h.ia.press(h.hit(299, 50), h.pt(299, 50, { command: true }));
    h.ia.pointerMove(h.pt(399, 50, { command: true }));
    expect(h.ia.stretchBadge.value).toEqual({ clipId: "a", pct: "+50.0" });
    expect(h.ia.previews.value.get("a")!.dur).toBe(3);
    h.ia.pointerUp(h.pt(399, 50));
    expect(h.ia.previews.value.size).toBe(0);
    expect(h.labels).toEqual([]);
  });
});

describe("lane gestures", () => {
  it("time selection with the range tool, selecting overlapped clips when it began on one", () => {
    const h = harness(docWith([[clip("a", { start: 1 })], [clip("b", { start: 2 })]]));
    h.ia.setTool("range");
    h.drag(150, 50, [[250, 150]]);
    expect(h.ia.timeSel.value).toEqual({ from: 1.5, to: 2.5 });
    expect(h.ia.selection.value).toEqual(["a", "b"]);
    expect(h.seeks).toEqual([1.5]);
    h.drag(50, 50, [[30, 50]]); // from empty space: no clips
    expect(h.ia.selection.value).toEqual([]);
    h.drag(700, 50, []); // a click removes a selection shorter than 1 ms
    expect(h.ia.timeSel.value).toBeNull();
  });

  it("shift extends from the farther edge", () => {
    const h = harness(docWith([[]]));
    h.ia.timeSel.value = { from: 2, to: 4 };
    h.ia.setTool("range");
    h.drag(500, 50, [[600, 50]], { shift: true });
    expect(h.ia.timeSel.value).toEqual({ from: 2, to: 6 });
  });

  it("marquee selects what it touches; a click clears and seeks; Escape restores", () => {
    const h = harness(docWith([[clip("a", { start: 1 })], [clip("b", { start: 4 })]]));
    h.drag(50, 20, [[450, 150]]);
    expect(h.ia.selection.value).toEqual(["a", "b"]);
    expect(h.ia.marquee.value).toBeNull();
    h.drag(50, 20, []);
    expect(h.ia.selection.value).toEqual([]);
    expect(h.seeks).toEqual([0.5]);
    h.ia.selection.value = ["b"];
    h.ia.press(h.hit(50, 20), h.pt(50, 20));
    h.ia.pointerMove(h.pt(150, 30));
    expect(h.ia.selection.value).toEqual(["a"]);
    h.ia.escape();
    expect(h.ia.selection.value).toEqual(["b"]);
  });

  it("the zoom tool zooms by 1.6 at a click and fits a dragged range", () => {
    const h = harness(docWith([[]]));
    h.ia.setTool("zoom");
    h.drag(500, 50, []);
    expect(h.view.zoom.value).toBeCloseTo(160, 9);
    expect(h.view.timeAtScreenX(500)).toBeCloseTo(5, 9);
    h.ia.timeSel.value = { from: 1, to: 2 };
    h.drag(100, 50, [[200, 50]]);
    expect(h.ia.timeSel.value).toEqual({ from: 1, to: 2 });
    // At 160 px/s the drag covered 2.5 to 3.125 s; the fit centres that range.
    expect(h.view.zoom.value).toBeCloseTo(920 / 0.625, 9);
    expect(h.view.timeAtScreenX(500)).toBeCloseTo(2.8125, 9);
  });

  it("dragging a selection edge moves it and the playhead", () => {
    const h = harness(docWith([[]]));
    h.ia.timeSel.value = { from: 2, to: 4 };
    h.ia.press({ kind: "selEdge", edge: "from" }, h.pt(200, 50));
    h.ia.pointerMove(h.pt(500, 50));
    h.ia.pointerUp(h.pt(500, 50));
    expect(h.ia.timeSel.value!.from).toBeCloseTo(4 - 1 / 48000, 12);
    expect(h.seeks[h.seeks.length - 1]).toBeCloseTo(4 - 1 / 48000, 12);
  });
});

describe("lane heights", () => {
  it("a lane's bottom edge drags its height per frame, stops at 600 and Escape restores it", () => {
    const h = harness(docWith([[], []]));
    const hit = h.hit(500, 98);
    expect(hit).toEqual({ kind: "laneResize", track: 0 });
    h.ia.press(hit, h.pt(500, 98));
    expect(h.labels).toEqual(["history.resizeTrack"]);
    h.ia.pointerMove(h.pt(500, 148));
    expect(h.doc.value.tracks[0]!.height).toBe(100);
    h.frame();
    expect(h.doc.value.tracks[0]!.height).toBe(150);
    h.ia.pointerMove(h.pt(500, 2000));
    h.ia.escape();
    h.frame();
    expect(h.doc.value.tracks[0]!.height).toBe(100);
    h.ia.press(hit, h.pt(500, 98));
    h.ia.pointerMove(h.pt(500, 2000));
    h.ia.pointerUp(h.pt(500, 2000));
    expect(h.doc.value.tracks[0]!.height).toBe(600);
  });

  it("scales, fits and clamps heights", () => {
    const d = docWith([[], [], []]);
    expect(scaleHeights(d, { factor: 1.25 }).tracks.map((t) => t.height)).toEqual([125, 125, 125]);
    expect(scaleHeights(d, { factor: 0.1 }).tracks[0]!.height).toBe(56);
    const same = scaleHeights({ ...d, tracks: d.tracks.map((t) => ({ ...t, height: 600 })) }, { factor: 2 });
    expect(same.dirty).toBe(false);
    expect(fitHeights(d, { viewportHeight: 700 }).tracks.map((t) => t.height)).toEqual([232, 232, 232]);
    expect(fitHeights(d, { viewportHeight: 3000 }).tracks[0]!.height).toBe(360);
    expect(fitHeights(d, { viewportHeight: 30 }).tracks[0]!.height).toBe(56);
  });
});

describe("minimap", () => {
  it("tells pan, edges and jumps apart and keeps the other edge when resizing", () => {
    const box = viewBox(100, 50, 1000, 500); // x 50, 25 px wide, edges 6.25 px
    expect(box).toEqual({ x: 50, w: 25 });
    expect(["jump", "left", "pan", "right"].map((g, i) => [grabAt(box, [10, 52, 62, 74][i]!), g])).toEqual([
      ["jump", "jump"],
      ["left", "left"],
      ["pan", "pan"],
      ["right", "right"],
    ]);
    expect(viewBox(0, 0.001, 1000, 500).w).toBe(8);
    const left = new MinimapDrag("left", { start: 100, len: 50 }, 100, 1000);
    expect(left.at(90)).toEqual({ start: 90, len: 60 });
    expect(left.at(200).start).toBeCloseTo(149.95, 9);
    const pan = new MinimapDrag("pan", { start: 100, len: 50 }, 110, 1000);
    expect(pan.at(2000)).toEqual({ start: 950, len: 50 });
    const jump = new MinimapDrag("jump", { start: 100, len: 50 }, 10, 1000);
    expect(jump.initial()).toEqual({ start: 0, len: 50 });
    expect(jump.at(500)).toEqual({ start: 490, len: 50 });
  });

  it("a new length zooms the view; the same length scrolls it", () => {
    const h = harness(docWith([[clip("a", { start: 0, dur: 600 })]]));
    h.view.showRange(100, 20);
    expect(h.view.zoom.value).toBe(50);
    expect(h.view.timeAtScreenX(0)).toBeCloseTo(100, 9);
    h.view.showRange(300, 20);
    expect(h.view.zoom.value).toBe(50);
    expect(h.view.timeAtScreenX(0)).toBeCloseTo(300, 9);
  });
});

describe("snapping", () => {
  const cats = { clips: true, markers: true, playhead: true, seconds: true };
  it.each([
    [20, 1.25, 1],
    [20, 1.26, null],
    [1000, 3.0079, 3],
    [1000, 3.0081, null],
  ])("whole seconds at %f px/s: %f → %s", (zoom, t, want) => {
    const d = docWith([[]]);
    const targets = snapTargets(d, { ...cats, playhead: false }, 0, [0], 48000);
    expect(snapTime(t, targets, zoom)?.t ?? null).toBe(want);
  });

  it("takes the nearest target within 8 px, skipping excluded edges", () => {
    const d = docWith([[clip("a", { start: 10, dur: 5 })]], [12]);
    const t = snapTargets(d, { ...cats, seconds: false }, 30, [10], 48000);
    expect(t.times).toEqual([0, 15, 12, 30]);
    expect(snapTime(12.07, t, 100)).toEqual({ t: 12, dist: expect.closeTo(0.07, 9) as number });
    expect(snapTime(10.02, t, 100)).toBeNull();
  });

  it("beat grid snapping when the tempo grid is on", () => {
    const d = { ...docWith([[]]), tempo: { ...docWith([[]]).tempo, enabled: true } };
    const t = snapTargets(d, { clips: false, markers: false, playhead: false, seconds: false }, 0, [], 48000);
    expect(snapTime(0.77, t, 100)?.t).toBe(0.75);
  });
});

describe("selection rules", () => {
  it("a grouped clip selects its group with itself last", () => {
    const d = docWith([[clip("a", { groupId: "g" }), clip("b")], [clip("c", { groupId: "g" })]]);
    expect(selectClip(d, [], "a")).toEqual(["c", "a"]);
    expect(selectClip(d, ["b", "x"], "b")).toEqual(["x", "b"]);
    expect(selectClip(d, ["b"], "b")).toEqual(["b"]);
  });

  it("a marquee touches clips by pixels and rows", () => {
    const d = docWith([[clip("a", { start: 1 })], [clip("b", { start: 4 })]]);
    expect(clipsInRect(d.tracks, { x0: 300, y0: 150, x1: 301, y1: 160 }, 0, 100)).toEqual([]);
    expect(clipsInRect(d.tracks, { x0: 300, y0: 90, x1: 400, y1: 110 }, 0, 100)).toEqual(["a", "b"]);
  });

  it("steps between edit points with a 1 ms margin", () => {
    const d = docWith([[clip("a", { start: 1 })]], [5]);
    const pts = editPoints(d, false);
    expect(pts).toEqual([1, 3, 5]);
    expect(stepPoint(pts, 3.0005, 1)).toBe(5);
    expect(stepPoint(pts, 3.0005, -1)).toBe(1);
    expect(stepPoint(editPoints(d, true), 6, 1)).toBeNull();
  });

  it("the Selection / View panel reads and writes m:ss.mmm", () => {
    expect(parseClock("1:02.5")).toBe(62.5);
    expect(parseClock("62.5")).toBe(62.5);
    expect(parseClock("2:75")).toBeNull();
    expect(parseClock("abc")).toBeNull();
    expect(clockText(0.9996)).toBe("0:01.000");
    expect(clockText(-3)).toBe("0:00.000");
    expect(edgeText(3723.4567)).toBe("1:02:03.457");
    expect(edgeText(-1.5)).toBe("-0:01.500");
    expect(panelEdit({ from: 2, to: 4 }, "begin", 5)).toEqual({ from: 4, to: 5 });
    expect(panelEdit({ from: 2, to: 4 }, "end", 2)).toBeNull();
    expect(panelEdit(null, "end", 3)).toEqual({ from: 0, to: 3 });
  });
});
