// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import {
  DJ_PRESETS,
  barsText,
  beatUnitText,
  canBeEntry,
  changedSpan,
  lastDownbeat,
  placePreset,
  presetById,
  shownSpan,
  snapToSongBeat,
  spanGrids,
  spanNameKey,
  spanRowLimit,
  spanRows,
  type SpanGrids,
} from "../document/djPlacement";
import { buildEditGraph } from "../document/editGraph";
import { newProject, resetIdCounterForTests, type Clip, type DjFxSpan, type Doc } from "../document/model";
import { addPreset, changeSpan, moveSpan, paletteTarget, removeSpan } from "./ops";

/** 120 bpm in 4/4: beat 0.5 s, bar 2 s, phase 0. */
const song: SpanGrids = { songBeat: { len: 0.5, phase: 0 }, songBar: { len: 2, phase: 0 }, bar: 2 };
const noSong: SpanGrids = { songBeat: undefined, songBar: undefined, bar: 2 };
const preset = (id: string) => presetById(id)!;

function clip(id: string, over: Partial<Clip> = {}): Clip {
  return {
    id,
    name: id,
    sourceId: "s",
    start: 0,
    off: 0,
    dur: 3,
    src: 10,
    gain: 1,
    fadeIn: 0,
    fadeOut: 0,
    ...over,
  };
}

describe("presets and names", () => {
  it("has thirteen presets, nine out and four in", () => {
    expect(DJ_PRESETS).toHaveLength(13);
    expect(DJ_PRESETS.filter((p) => p.group === "out")).toHaveLength(9);
  });
  it.each<[string, Pick<DjFxSpan, "kind" | "roll" | "up" | "entry">, string]>([
    ["a rolling entry loop", { kind: "loop", roll: true, entry: true }, "djfx.preset.rollIn"],
    ["a loop without roll keeping entry", { kind: "loop", roll: false, entry: true }, "djfx.preset.loop"],
    ["a down filter", { kind: "filter", up: false }, "djfx.preset.filterDown"],
    ["an entry tape stop", { kind: "tapeStop", entry: true }, "djfx.preset.tapeStart"],
    ["a rolling loop", { kind: "loop", roll: true }, "djfx.preset.roll"],
    ["an entry echo (entry ignored)", { kind: "echo", entry: true }, "djfx.preset.echo"],
  ])("%s", (_n, span, key) => {
    expect(spanNameKey(span)).toBe(key);
  });
  it("a loop without roll cannot be an entry (no Course field)", () => {
    expect(canBeEntry({ kind: "loop", roll: false })).toBe(false);
    expect(canBeEntry({ kind: "loop", roll: true })).toBe(true);
  });
  it.each<[number, string]>([
    [0.5, "½"],
    [0.0625, "¹⁄₁₆"],
    [1 / 3, "1/3"],
    [1, "1"],
    [1.333333, "1.33"],
  ])("unit %f", (beats, text) => {
    expect(beatUnitText(beats)).toBe(text);
  });
  it("bars show two decimals below 1", () => {
    expect(barsText(0.5)).toBe("0.50");
    expect(barsText(1.5)).toBe("1.5");
  });
});

describe("placement", () => {
  it("snaps to the nearest beat, pulled onto a downbeat within half a beat", () => {
    expect(snapToSongBeat(1.1, song)).toBe(1);
    expect(snapToSongBeat(1.8, song)).toBe(2);
    expect(snapToSongBeat(-0.3, song)).toBe(0);
    expect(snapToSongBeat(1.37, noSong)).toBe(1.37);
  });

  it("Echo out at the edge of a 1.5-bar clip starts on the beat nearest E − 1 bar and ends at E", () => {
    const c = { start: 0.1, dur: 3 };
    const got = placePreset(preset("echo"), c, song, { mode: "edge", at: 0 });
    expect(got.start).toBeCloseTo(1, 9);
    expect(got.start + got.dur).toBeCloseTo(3.1, 9);
  });

  it("Tape stop snapped past E − L keeps L and runs past E; Echo out is cut at E", () => {
    const c = { start: 0, dur: 3.3 };
    const tape = placePreset(preset("tapeStop"), c, song, { mode: "edge", at: 0 });
    expect(tape).toEqual({ start: 2.5, dur: 1 });
    const g = { ...song, bar: 2 };
    const echo = placePreset({ ...preset("echo"), bars: 0.5 }, c, g, { mode: "edge", at: 0 });
    expect(echo.start).toBe(2.5);
    expect(echo.dur).toBeCloseTo(0.8, 9);
  });

  it("an entry whose first beat falls within 0.02 s of the start gains a bar", () => {
    const slow: SpanGrids = { songBeat: { len: 1, phase: 0 }, songBar: undefined, bar: 4 };
    const got = placePreset(preset("tapeStart"), { start: 0, dur: 0.3 }, slow, { mode: "edge", at: 0 });
    expect(got).toEqual({ start: 0, dur: 0.3 });
    const long = placePreset(preset("filterInUp"), { start: 0, dur: 10 }, song, { mode: "edge", at: 0 });
    expect(long).toEqual({ start: 0, dur: 4 });
  });

  it("at a time: effects start on the nearest beat; entries end on it", () => {
    const c = { start: 0, dur: 10 };
    expect(placePreset(preset("gate"), c, song, { mode: "at", at: 3.1 })).toEqual({ start: 3, dur: 2 });
    expect(placePreset(preset("rollIn"), c, song, { mode: "at", at: 3.1 })).toEqual({ start: 3, dur: 2 });
  });

  it("across the selection it follows the selection inside the clip", () => {
    const c = { start: 1, dur: 4 };
    const got = placePreset(preset("echo"), c, noSong, { mode: "range", at: 0, sel: { from: 0.5, to: 3 } });
    expect(got).toEqual({ start: 1, dur: 2 });
  });

  it("the last downbeat before the clip's end, when inside the clip", () => {
    expect(lastDownbeat({ start: 1, dur: 4 }, song.songBar)).toBe(4);
    expect(lastDownbeat({ start: 1, dur: 0.5 }, song.songBar)).toBeUndefined();
  });
});

describe("rows", () => {
  it("row limit 3 at 116 px and 1 at 72 px", () => {
    expect(spanRowLimit(116)).toBe(3);
    expect(spanRowLimit(72)).toBe(1);
    expect(spanRowLimit(20)).toBe(1);
  });
  it("takes the first free row, longer first at equal starts, the last row when full", () => {
    const spans = [
      { start: 0, dur: 1 },
      { start: 0, dur: 2 },
      { start: 1, dur: 1 },
      { start: 0.5, dur: 1 },
      { start: 0.6, dur: 1 },
    ];
    expect(spanRows(spans, 3)).toEqual([1, 0, 1, 2, 2]);
    expect(spanRows(spans, 1)).toEqual([0, 0, 0, 0, 0]);
  });
});

describe("span changes and moves", () => {
  beforeEach(() => resetIdCounterForTests(100));

  it("an amount-only change of a span shown clamped keeps its stored start and duration", () => {
    const c = clip("c1", { start: 10, off: 2, dur: 4 });
    const span: DjFxSpan = { id: "fx1", kind: "filter", start: 1, dur: 2, amount: 1, up: true };
    const shown = shownSpan(c, span)!;
    expect(changedSpan(c, span, shown, { amount: 0.4 })).toEqual({ ...span, amount: 0.4 });
    const moved = changedSpan(c, span, { start: 11, dur: shown.dur });
    expect(moved).toMatchObject({ start: 3, dur: 1 });
  });

  function docWith(clips: Clip[][]): Doc {
    const d = newProject("p");
    d.tracks = d.tracks.map((t, i) => ({ ...t, clips: clips[i] ?? [] }));
    return d;
  }

  it("adding a preset stores it in source seconds, sorted, with a new id", () => {
    const d = docWith([[clip("c1", { start: 4, off: 1, dur: 6, detectedBpm: 120 })]]);
    const r = addPreset(d, "c1", preset("filterDown"), { mode: "edge", at: 0 }, {});
    expect(r.span).toEqual({ id: r.span!.id, kind: "filter", start: 3, dur: 4, amount: 1, up: false });
    expect(r.span!.id).toMatch(/^fx\d+$/);
    expect(r.doc.tracks[0]!.clips[0]!.fx).toEqual([r.span]);
    expect(addPreset(d, "nope", preset("echo"), { mode: "edge", at: 0 }, {}).span).toBeUndefined();
  });

  it("a muted clip's spans stay in the document but leave the edit graph", () => {
    const span: DjFxSpan = { id: "fx1", kind: "echo", start: 0, dur: 1, amount: 0.7, beats: 0.5 };
    const d = docWith([[clip("c1", { fx: [span] })]]);
    expect(buildEditGraph(d).tracks[0]!.fx).toHaveLength(1);
    const muted = docWith([[clip("c1", { fx: [span], muted: true })]]);
    expect(buildEditGraph(muted).tracks[0]!.fx).toEqual([]);
    expect(muted.tracks[0]!.clips[0]!.fx).toEqual([span]);
  });

  it("a span dropped between clips stays on its clip at the nearest allowed start", () => {
    const span: DjFxSpan = { id: "fx1", kind: "gate", start: 0.5, dur: 1, amount: 1, beats: 0.5 };
    const d = docWith([[clip("c1", { start: 0, dur: 3, fx: [span] }), clip("c2", { start: 5, dur: 3 })]]);
    const r = moveSpan(d, "c1", "fx1", 3.7, undefined);
    expect(r.clipId).toBe("c1");
    expect(r.doc.tracks[0]!.clips[0]!.fx![0]).toMatchObject({ start: 2.98, dur: 1 });
  });

  it("a span moved onto another clip joins it, with a new id only when that one is taken", () => {
    const span: DjFxSpan = { id: "fx1", kind: "reverse", start: 0.5, dur: 1, amount: 1 };
    const taken: DjFxSpan = { ...span, id: "fx1", start: 2 };
    const d = docWith([
      [clip("c1", { fx: [span] })],
      [clip("c2", { start: 10, off: 1, dur: 5, fx: [taken] })],
    ]);
    const r = moveSpan(d, "c1", "fx1", 11, "c2");
    expect(r.clipId).toBe("c2");
    expect(r.spanId).toMatch(/^fx\d+$/);
    expect(r.spanId).not.toBe("fx1");
    expect(r.doc.tracks[0]!.clips[0]!.fx).toBeUndefined();
    expect(r.doc.tracks[1]!.clips[0]!.fx!.map((s) => [s.id, s.start])).toEqual([
      ["fx1", 2],
      [r.spanId, 2],
    ]);
    const removed = removeSpan(r.doc, "c2", r.spanId);
    expect(removed.tracks[1]!.clips[0]!.fx).toEqual([taken]);
    expect(changeSpan(removed, "c2", "fx1", null, { amount: 0.2 }).tracks[1]!.clips[0]!.fx![0]!.amount).toBe(
      0.2,
    );
  });

  it("the palette's target: the given clip, else the selection, else the clip under the playhead", () => {
    const d = docWith([[clip("c1", { start: 0, dur: 3 })], [clip("c2", { start: 2, dur: 3 })]]);
    expect(paletteTarget(d, { clipId: "c2", time: 3, selection: [], playhead: 0 })).toMatchObject({
      clip: { clipId: "c2" },
      at: 3,
      origin: "click",
    });
    expect(paletteTarget(d, { selection: ["c1"], playhead: 7 })).toMatchObject({
      at: 0,
      origin: "clipStart",
    });
    const t2 = d.tracks[1]!.id;
    expect(paletteTarget(d, { selection: [], playhead: 2.5, activeTrackId: t2 })).toMatchObject({
      clip: { clipId: "c2" },
      origin: "playhead",
    });
    expect(paletteTarget(d, { selection: [], playhead: 9 })).toEqual({ ok: false, reason: "djfx.needsClip" });
    expect(paletteTarget(newProject("p"), { selection: [], playhead: 0 })).toEqual({
      ok: false,
      reason: "djfx.needsTrack",
    });
  });

  it("spans on a clip with an analysis measure their bars in the song's beat", () => {
    const c = clip("c1", { start: 0, off: 0 });
    const g = spanGrids(c, { bpm: 100, beatOffsetSec: 0.1, downbeatOffsetSec: 0.1 }, newProject("p").tempo);
    expect(g.bar).toBeCloseTo(2.4, 9);
    expect(g.songBar!.phase).toBeCloseTo(0.1, 9);
  });
});

describe("spans on the lanes", () => {
  it("boxes sit in rows above the lane's bottom, muted clips' spans are silent, far ones are left out", async () => {
    const { spanBoxes } = await import("../document/djLayout");
    const d = newProject("p");
    const a: DjFxSpan = { id: "fx1", kind: "echo", start: 1, dur: 2, amount: 0.7, beats: 0.5 };
    const b: DjFxSpan = {
      id: "fx2",
      kind: "loop",
      start: 2,
      dur: 2,
      amount: 1,
      beats: 1,
      roll: true,
      entry: true,
    };
    d.tracks[0] = {
      ...d.tracks[0]!,
      clips: [clip("c1", { fx: [a, b] }), clip("c2", { start: 50, fx: [a], muted: true })],
    };
    const boxes = spanBoxes(
      d,
      {},
      { zoom: 10, origin: 0, from: 0, to: 30, laneTops: [0, 116, 232], laneHeights: [116, 116, 116] },
    );
    expect(boxes.map((x) => [x.span.id, x.row, x.x, x.w, x.y, x.nameKey, x.unit])).toEqual([
      ["fx1", 0, 10, 20, 90, "djfx.preset.echo", "½"],
      ["fx2", 1, 20, 20, 72, "djfx.preset.rollIn", "1"],
    ]);
    expect(boxes[0]!.bars).toBe("1");
    const all = spanBoxes(
      d,
      {},
      { zoom: 10, origin: 0, from: 0, to: 60, laneTops: [0, 72], laneHeights: [72, 116, 116] },
    );
    expect(all.map((x) => [x.clipId, x.row, x.silent])).toEqual([
      ["c1", 0, false],
      ["c1", 0, false],
      ["c2", 0, true],
    ]);
  });
});

describe("span holes, ticks and gestures", () => {
  const view = (over: Partial<import("../document/djLayout").SpanView> = {}) => ({
    zoom: 10,
    origin: 0,
    from: 0,
    to: 60,
    laneTops: [0],
    laneHeights: [116],
    ...over,
  });

  it.each([
    ["no hole", 40, [], [[0, 40]]],
    [
      "a clip start inside",
      40,
      [[20, 27]],
      [
        [0, 20],
        [27, 40],
      ],
    ],
    [
      "an end and the next start meet",
      40,
      [
        [13, 20],
        [20, 27],
      ],
      [
        [0, 13],
        [27, 40],
      ],
    ],
    [
      "holes past the ends are cut to the box",
      40,
      [
        [-7, 0],
        [-3, 4],
        [36, 43],
      ],
      [[4, 36]],
    ],
    [
      "less than 8 px would remain: all usable",
      20,
      [
        [0, 7],
        [7, 14],
      ],
      [[0, 20]],
    ],
    [
      "exactly 8 px remain",
      22,
      [
        [0, 7],
        [7, 14],
      ],
      [[14, 22]],
    ],
  ] as [string, number, [number, number][], [number, number][]][])(
    "usable parts: %s",
    async (_n, w, holes, want) => {
      const { usableParts } = await import("../document/djLayout");
      expect(usableParts(w, holes)).toEqual(want);
    },
  );

  it("spans over clip edges let the trim handles through and lose their handles there", async () => {
    const { spanBoxes } = await import("../document/djLayout");
    const d = newProject("p");
    // An entry from the first clip's start and an echo out that ends at the second clip's end.
    const entry: DjFxSpan = { id: "fx1", kind: "filter", start: 0, dur: 1, amount: 1, up: true, entry: true };
    const out: DjFxSpan = { id: "fx2", kind: "echo", start: 2, dur: 1, amount: 0.7, beats: 0.5 };
    d.tracks[0] = {
      ...d.tracks[0]!,
      clips: [clip("c1", { fx: [entry] }), clip("c2", { start: 3, fx: [out] })],
    };
    const at = (zoom: number) =>
      spanBoxes(d, {}, view({ zoom })).map((b) => [b.span.id, b.x, b.w, b.usable, b.handles]);
    expect(at(20)).toEqual([
      ["fx1", 0, 20, [[7, 20]], { left: false, right: true }],
      ["fx2", 100, 20, [[0, 13]], { left: true, right: false }],
    ]);
    // At 10 px/s only 3 px would remain: the whole span takes the pointer, with both handles.
    expect(at(10).map((b) => [b[3], b[4]])).toEqual([
      [[[0, 10]], { left: true, right: true }],
      [[[0, 10]], { left: true, right: true }],
    ]);
  });

  it("a looping span across a cut has a hole in the middle and keeps both handles", async () => {
    const { spanBoxes } = await import("../document/djLayout");
    const d = newProject("p");
    const loop: DjFxSpan = { id: "fx1", kind: "loop", start: 1, dur: 4, amount: 1, beats: 1 };
    d.tracks[0] = {
      ...d.tracks[0]!,
      clips: [clip("c1", { dur: 3, fx: [loop] }), clip("c2", { start: 3 })],
    };
    const [b] = spanBoxes(d, {}, view());
    // A time-warping span runs past its clip's end: 10..50 px, with c1's end and c2's start at 30.
    expect([b!.x, b!.w, b!.usable, b!.handles]).toEqual([
      10,
      40,
      [
        [0, 13],
        [27, 40],
      ],
      { left: true, right: true },
    ]);
  });

  it("beat ticks follow the song beat when at least 4 px wide; a loop shows its slice", async () => {
    const { spanBoxes } = await import("../document/djLayout");
    const d = newProject("p");
    const loop: DjFxSpan = { id: "fx1", kind: "loop", start: 1.1, dur: 1.5, amount: 1, beats: 0.5 };
    const gate: DjFxSpan = { id: "fx2", kind: "gate", start: 0.2, dur: 0.5, amount: 1, beats: 0.5 };
    // 120 BPM from the clip's start (2 s): beats every 0.5 s at 2, 2.5, 3.0, 3.5 …
    d.tracks[0] = {
      ...d.tracks[0]!,
      clips: [clip("c1", { start: 2, dur: 4, detectedBpm: 120, fx: [loop, gate] })],
    };
    const at = (zoom: number) => spanBoxes(d, {}, view({ zoom }));
    const wide = at(20).find((b) => b.span.id === "fx1")!;
    // The loop is shown from 3.1 s: the first beat inside is 3.5 s, 8 px in, then every 10 px.
    expect(wide.ticks!.first).toBeCloseTo(8, 9);
    expect(wide.ticks!.step).toBeCloseTo(10, 9);
    expect(wide.slice).toBeCloseTo(5, 9);
    expect(at(20).find((b) => b.span.id === "fx2")!.slice).toBeNull();
    // At 6 px per second a beat is 3 px: no ticks.
    expect(at(6).every((b) => b.ticks === null)).toBe(true);
    // Without a song beat neither ticks nor a slice.
    d.tracks[0] = { ...d.tracks[0]!, clips: [clip("c1", { start: 2, dur: 4, fx: [loop] })] };
    expect(at(20).map((b) => [b.ticks, b.slice])).toEqual([[null, null]]);
  });

  it("spans follow a clip's drag and trim previews without changing the document", async () => {
    const { spanBoxes } = await import("../document/djLayout");
    const d = newProject("p");
    const echo: DjFxSpan = { id: "fx1", kind: "echo", start: 2, dur: 1, amount: 0.7, beats: 0.5 };
    d.tracks = [
      { ...d.tracks[0]!, clips: [clip("c1", { fx: [echo] }), clip("c2", { start: 5, fx: [echo] })] },
    ];
    const still = spanBoxes(d, {}, view());
    const dragged = spanBoxes(d, {}, view({ drag: { ids: new Set(["c1"]), dx: 35, dy: 116 } }));
    expect(
      dragged.map((b) => [b.clipId, b.x - still.find((s) => s.clipId === b.clipId)!.x, b.raised]),
    ).toEqual([
      ["c1", 35, true],
      ["c2", 0, false],
    ]);
    expect(dragged[0]!.y - still[0]!.y).toBe(116);
    // A slip preview (offset 1 s later) shows the span 1 s earlier on the timeline.
    const slipped = spanBoxes(
      d,
      {},
      view({ previews: new Map([["c1", clip("c1", { off: 1, fx: [echo] })]]) }),
    );
    expect(slipped.find((b) => b.clipId === "c1")!.start).toBeCloseTo(1, 9);
    expect(d.tracks[0]!.clips[0]!.off).toBe(0);
  });

  it.each([
    // cursor, volume mode, curve lane on, selected → faded, through
    [true, false, null, false, false, false],
    [false, false, null, false, false, true],
    [true, true, null, false, true, true],
    [true, true, null, true, false, false],
    [true, false, "t1", false, true, true],
    [true, false, "t2", false, false, false],
    [false, true, null, true, false, true],
  ] as const)(
    "span pointer: cursor %s, volume mode %s, curve lane %s, selected %s → faded %s, through %s",
    async (cursorTool, volMode, curveLaneTrack, selected, faded, through) => {
      const { spanPointer } = await import("../document/djLayout");
      expect(spanPointer({ cursorTool, volMode, curveLaneTrack, trackId: "t1", selected })).toEqual({
        faded,
        through,
      });
    },
  );

  it("the gain knob clears the rows of spans over the clip's first 32 px", async () => {
    const { knobSpanRows } = await import("../document/djLayout");
    const a: DjFxSpan = { id: "fx1", kind: "filter", start: 0, dur: 1, amount: 1, up: true, entry: true };
    const b: DjFxSpan = { id: "fx2", kind: "reverse", start: 0.5, dur: 1, amount: 1 };
    const far: DjFxSpan = { id: "fx3", kind: "gate", start: 2, dur: 1, amount: 1, beats: 0.5 };
    const c = clip("c1", { start: 10, fx: [a, b, far] });
    const track = { ...newProject("p").tracks[0]!, clips: [c] };
    // At 10 px/s the first 32 px are 10..13.2 s: both early spans, two rows.
    expect(knobSpanRows(track, c, 116, 10)).toBe(2);
    // At 100 px/s they are 10..10.32 s: only the entry.
    expect(knobSpanRows(track, c, 116, 100)).toBe(1);
    // A lane that fits one row puts every span in it.
    expect(knobSpanRows(track, c, 72, 10)).toBe(1);
    expect(knobSpanRows({ ...track, clips: [clip("c1", { start: 10 })] }, c, 116, 10)).toBe(0);
  });
});

describe("the span menu's moves", () => {
  it("to the last downbeat keeps the length; one bar past the clip only for time-warping kinds", async () => {
    const { spanToLastDownbeat, spanPastClipEnd } = await import("./ops");
    const d = newProject("p");
    const echo: DjFxSpan = { id: "fx1", kind: "echo", start: 1, dur: 1, amount: 0.7, beats: 0.5 };
    const tape: DjFxSpan = { id: "fx2", kind: "tapeStop", start: 1, dur: 1, amount: 1 };
    d.tracks[0] = { ...d.tracks[0]!, clips: [clip("c1", { dur: 7, detectedBpm: 120, fx: [echo, tape] })] };
    const moved = spanToLastDownbeat(d, "c1", "fx1", {});
    expect(moved.tracks[0]!.clips[0]!.fx!.find((s) => s.id === "fx1")).toMatchObject({ start: 6, dur: 1 });
    expect(spanPastClipEnd(d, "c1", "fx1", {})).toBe(d);
    const past = spanPastClipEnd(d, "c1", "fx2", {});
    expect(past.tracks[0]!.clips[0]!.fx!.find((s) => s.id === "fx2")).toMatchObject({ start: 1, dur: 8 });
    const noBeat = newProject("p");
    noBeat.tracks[0] = { ...noBeat.tracks[0]!, clips: [clip("c1", { fx: [echo] })] };
    expect(spanToLastDownbeat(noBeat, "c1", "fx1", {})).toBe(noBeat);
  });
});

describe("span snapping", () => {
  it("takes edges within 8 px, then a strictly nearer song beat or grid step; never below 0", async () => {
    const { snapSpanTime } = await import("./ops");
    // zoom 100 px/s: 8 px is 0.08 s.
    expect(snapSpanTime(3.05, 100, [3], undefined, null)).toBe(3);
    expect(snapSpanTime(3.2, 100, [3], undefined, null)).toBe(3.2);
    expect(snapSpanTime(2.96, 100, [2.9], { len: 0.5, phase: 0 }, null)).toBe(3);
    expect(snapSpanTime(2.93, 100, [2.9], { len: 0.5, phase: 0 }, null)).toBe(2.9);
    expect(snapSpanTime(1.27, 100, [], undefined, 0.25)).toBe(1.25);
    expect(snapSpanTime(1.37, 100, [], undefined, 0.25)).toBe(1.37);
    expect(snapSpanTime(-0.03, 100, [], undefined, null)).toBe(0);
  });
});
