// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  copyClips,
  editClip,
  findClip,
  moveClips,
  moveSelectedByTrack,
  rewindowCurves,
  splitAllAt,
  splitClipAt,
  splitOneAt,
  splitPointWithCrossing,
  splitSelected,
  trimEndTo,
  trimStartTo,
} from "./clipEdit";
import { type Clip, type Doc } from "./model";
import { lanesDoc, makeClip, makeSource, ok } from "./testDocs";

const R = 48000;

function clip(id: string, over: Partial<Clip> = {}): Clip {
  return makeClip(id, { sourceId: "src-1", src: 10, ...over });
}

/** A project whose tracks hold the given clips (one list per track). */
function docWith(...lanes: Clip[][]): Doc {
  return lanesDoc(lanes, {
    sources: { "src-1": makeSource("src-1", "/a.wav", 100, { sampleRate: R }) },
    track: (d, i) => d.tracks[i % 3] ?? d.tracks[0]!,
  });
}

const layout = (d: Doc) => d.tracks.map((t) => t.clips.map((c) => [c.id, +c.start.toFixed(6)]));

describe("trim primitives", () => {
  it.each([
    // [clip, edge, t, expected {start, off, dur}]
    ["start inward", clip("a", { start: 10, off: 2 }), "start", 12, { start: 12, off: 4, dur: 8 }],
    [
      "start past the source start stops at off 0",
      clip("a", { start: 10, off: 2 }),
      "start",
      5,
      { start: 8, off: 0, dur: 12 },
    ],
    [
      "start past the end keeps one sample",
      clip("a", { start: 0 }),
      "start",
      20,
      { start: 10 - 1 / R, off: 10 - 1 / R, dur: 1 / R },
    ],
    [
      "end past the source end stops there",
      clip("a", { off: 2, dur: 5, src: 10 }),
      "end",
      30,
      { start: 0, off: 2, dur: 8 },
    ],
    [
      "end of a looping clip goes on",
      clip("a", { off: 2, dur: 5, src: 10, loop: true }),
      "end",
      30,
      { start: 0, off: 2, dur: 30 },
    ],
    [
      "end before the start keeps one sample",
      clip("a", { start: 5 }),
      "end",
      1,
      { start: 5, off: 0, dur: 1 / R },
    ],
  ])("%s", (_name, c, edge, t, want) => {
    const got = edge === "start" ? trimStartTo(c, t, R) : trimEndTo(c, t, R);
    expect(got.start).toBeCloseTo(want.start, 9);
    expect(got.off).toBeCloseTo(want.off, 9);
    expect(got.dur).toBeCloseTo(want.dur, 9);
  });

  it("keeps the pinned end of each fade and leaves zero fades at zero", () => {
    // Fade-in 2 s, fade-out 1 s on a 10 s clip.
    const c = clip("a", { start: 10, off: 5, src: 100, fadeIn: 0.2, fadeOut: 0.1 });
    const inward = trimStartTo(c, 11, R); // dur 9: fade-in ends where it did (1 s left), fade-out stays 1 s
    expect(inward.fadeIn * inward.dur).toBeCloseTo(1, 9);
    expect(inward.fadeOut * inward.dur).toBeCloseTo(1, 9);
    const outward = trimStartTo(c, 9, R); // the fade-in's end is pinned, so it grows to 3 s
    expect(outward.fadeIn * outward.dur).toBeCloseTo(3, 9);
    const end = trimEndTo(c, 19.5, R); // dur 9.5: fade-out starts where it did
    expect(end.fadeOut * end.dur).toBeCloseTo(0.5, 9);
    expect(end.fadeIn * end.dur).toBeCloseTo(2, 9);
    const none = clip("b", { start: 10, off: 5 });
    expect(trimStartTo(none, 8, R).fadeIn).toBe(0);
    expect(trimEndTo(none, 15, R).fadeOut).toBe(0);
  });

  it("re-windows the curves to the kept part", () => {
    const c = clip("a", {
      gainPoints: [
        { t: 0, g: 0 },
        { t: 0.5, g: 1 },
        { t: 1, g: 0 },
      ],
      panPoints: [{ t: 0.5, p: -1 }],
    });
    const trimmed = trimStartTo(c, 2.5, R); // keeps [2.5, 10] of 10 s
    expect(trimmed.gainPoints!.map((p) => [+p.t.toFixed(6), +p.g.toFixed(6)])).toEqual([
      [0, 0.5],
      [+(2.5 / 7.5).toFixed(6), 1],
      [1, 0],
    ]);
    expect(trimmed.panPoints!.map((p) => [+p.t.toFixed(6), p.p])).toEqual([
      [0, -1],
      [+(2.5 / 7.5).toFixed(6), -1],
      [1, -1],
    ]);
    // A window that ends on a point drops neither the point nor duplicates it.
    expect(rewindowCurves(c, 10, 0, 5).gainPoints!.map((p) => [p.t, p.g])).toEqual([
      [0, 0],
      [1, 1],
    ]);
    expect(rewindowCurves(clip("x"), 10, 0, 5).gainPoints).toBeUndefined();
  });
});

describe("split primitive", () => {
  it("splits a 3-sample clip in its middle into 1 and 2 samples", () => {
    const c = clip("a", { start: 1, dur: 3 / R, src: 1 });
    const [l, r] = splitClipAt(c, 1 + 1.5 / R, R, "b");
    expect([Math.round(l.dur * R), Math.round(r.dur * R)]).toEqual([1, 2]);
    expect(r.start).toBeCloseTo(1 + 1 / R, 12);
    expect(r.off).toBeCloseTo(1 / R, 12);
  });

  it("divides the fades, keeping a long fade-in across the cut", () => {
    // A 10 s clip with a 6 s fade-in and a 1 s fade-out, cut at 4 s.
    const c = clip("a", { fadeIn: 0.6, fadeOut: 0.1, autoFadeIn: true, autoFadeOut: true });
    const [l, r] = splitClipAt(c, 4, R, "b");
    expect(l.fadeIn).toBe(1);
    expect(r.fadeIn * r.dur).toBeCloseTo(2, 9);
    expect(l.fadeOut).toBe(0);
    expect(r.fadeOut * r.dur).toBeCloseTo(1, 9);
    expect([l.autoFadeOut, r.autoFadeIn, l.autoFadeIn, r.autoFadeOut]).toEqual([false, false, true, true]);
  });

  it("gives each half the DJ spans that start on its side and copies the rest", () => {
    const c = clip("a", {
      off: 1,
      groupId: "g7",
      note: "n",
      fx: [
        { id: "fx1", kind: "echo", start: 1.5, dur: 1, amount: 1, beats: 1 },
        { id: "fx2", kind: "reverse", start: 5, dur: 1, amount: 1 },
      ],
    });
    const [l, r] = splitClipAt(c, 4, R, "b"); // source split point 5
    expect(l.fx!.map((s) => s.id)).toEqual(["fx1"]);
    expect(r.fx!.map((s) => s.id)).toEqual(["fx2"]);
    expect([l.id, r.id, r.groupId, r.note]).toEqual(["a", "b", "g7", "n"]);
    const [l2] = splitClipAt(
      clip("c", { fx: [{ id: "fx3", kind: "reverse", start: 5, dur: 1, amount: 1 }] }),
      2,
      R,
      "d",
    );
    expect("fx" in l2).toBe(false);
  });

  it("takes a zero crossing only when it lies a sample inside both edges", () => {
    const c = clip("a", { start: 10, off: 2, dur: 4 });
    expect(splitPointWithCrossing(c, 12, R, 4.01)).toBeCloseTo(12.01, 9);
    expect(splitPointWithCrossing(c, 12, R, 2)).toBeCloseTo(12, 9); // on the left edge
    expect(splitPointWithCrossing(c, 12, R, null)).toBeCloseTo(12, 9);
  });
});

describe("split operations", () => {
  it("split selected: messages, and both halves become the selection", () => {
    const d = docWith([clip("a", { start: 0, dur: 4 }), clip("b", { start: 5, dur: 4 })]);
    expect(splitSelected(d, { selection: [], t: 2 })).toEqual({ error: "app.selectClipFirst" });
    expect(splitSelected(d, { selection: ["b"], t: 2 })).toEqual({ error: "app.placePlayheadToSplit" });
    // At the very edge (within 1/48000 s) nothing is split.
    expect(splitSelected(d, { selection: ["a"], t: 4 - 0.5 / R })).toEqual({
      error: "app.placePlayheadToSplit",
    });
    const r = ok(splitSelected(d, { selection: ["a", "b"], t: 2 }));
    expect(r.doc.tracks[0]!.clips.map((c) => c.id)).toEqual(["a", r.selection![1], "b"]);
    expect(r.selection![0]).toBe("a");
    expect(r.doc.dirty).toBe(true);
    expect(d.tracks[0]!.clips).toHaveLength(2);
  });

  it("split all cuts every track and keeps the selection; one split takes the first clip in the list", () => {
    const d = docWith(
      [clip("a", { dur: 4 })],
      [clip("b", { start: 1, dur: 4 }), clip("c", { start: 1, dur: 2 })],
    );
    const all = ok(splitAllAt(d, { t: 2 }));
    expect(all.selection).toBeUndefined();
    expect(all.doc.tracks.map((t) => t.clips.length)).toEqual([2, 4]);
    expect(splitAllAt(d, { t: 50 })).toEqual({ error: "app.placePlayheadToSplit" });
    const one = ok(splitOneAt(d, { trackId: "t2", t: 2 }));
    expect(
      one.doc.tracks[1]!.clips.map((c) => [c.id.startsWith("c") ? c.id.slice(0, 1) : c.id, c.dur]),
    ).toEqual([
      ["b", 1],
      ["c", 3],
      ["c", 2],
    ]);
    expect(one.doc.tracks[0]).toBe(d.tracks[0]);
  });

  it("split selected cuts several clips of one track in place and shares the tracks it left alone", () => {
    const d = docWith(
      [clip("a", { dur: 4 }), clip("x", { start: 5, dur: 1 }), clip("b", { start: 1, dur: 4 })],
      [clip("c", { dur: 4 })],
    );
    // Selected out of list order, with an id no clip has.
    const r = ok(splitSelected(d, { selection: ["b", "gone", "a"], t: 2 }));
    const [bRight, aRight] = [r.selection![1]!, r.selection![3]!];
    expect(r.selection).toEqual(["b", bRight, "a", aRight]);
    expect(r.doc.tracks[0]!.clips.map((c) => [c.id, c.start, c.dur])).toEqual([
      ["a", 0, 2],
      [aRight, 2, 2],
      ["x", 5, 1],
      ["b", 1, 1],
      [bRight, 2, 3],
    ]);
    expect(r.doc.tracks[1]).toBe(d.tracks[1]);
    // The new document's clips are found at their new places.
    expect(findClip(r.doc, "x")).toMatchObject({ track: 0, index: 2 });
    expect(findClip(d, "x")).toMatchObject({ track: 0, index: 1 });
  });

  it("split all cuts thousands of clips stacked on one track, each followed by its right half", () => {
    const stack = Array.from({ length: 2100 }, (_, i) => clip(`s${i}`, { dur: 4 }));
    const r = ok(splitAllAt(docWith(stack), { t: 1 }));
    const ids = r.doc.tracks[0]!.clips.map((c) => c.id);
    expect(ids).toHaveLength(4200);
    expect(ids.filter((_, i) => i % 2 === 0)).toEqual(stack.map((c) => c.id));
    expect(r.doc.tracks[0]!.clips.slice(0, 2).map((c) => [c.start, c.dur])).toEqual([
      [0, 1],
      [1, 3],
    ]);
  });

  it("uses split points worked out beforehand", () => {
    const d = docWith([clip("a", { dur: 4 })]);
    const r = ok(splitAllAt(d, { t: 2, points: { a: 2.5 } }));
    expect(r.doc.tracks[0]!.clips[0]!.dur).toBeCloseTo(2.5, 9);
  });
});

describe("move and copy", () => {
  it("moves a selection by the shift that keeps its earliest clip at 0", () => {
    const d = docWith(
      [clip("a", { start: 2, dur: 1 }), clip("b", { start: 6, dur: 1 })],
      [clip("c", { start: 4, dur: 1 })],
    );
    const r = ok(moveClips(d, { clipId: "b", newStart: 1, trackDelta: 0, selection: ["a", "b", "c"] }));
    expect(layout(r.doc)).toEqual([
      [
        ["a", 0],
        ["b", 4],
      ],
      [["c", 2]],
    ]);
    expect(r.touched.sort()).toEqual(["t1", "t2"]);
  });

  it("leaves locked members of a selection where they are", () => {
    const d = docWith([clip("a", { start: 2, dur: 1 }), clip("b", { start: 6, dur: 1, locked: true })]);
    const r = ok(moveClips(d, { clipId: "a", newStart: 3, trackDelta: 0, selection: ["a", "b"] }));
    expect(layout(r.doc)).toEqual([
      [
        ["b", 6],
        ["a", 3],
      ],
    ]);
    const locked = ok(
      moveClips(docWith([clip("x", { locked: true })]), {
        clipId: "x",
        newStart: 5,
        trackDelta: 0,
        selection: [],
      }),
    );
    expect(locked.doc.tracks[0]!.clips[0]!.start).toBe(0);
  });

  it("a single clip moves in place, across tracks, or into a new track below the last", () => {
    const d = docWith([clip("a", { start: 2 }), clip("z", { start: 20 })], [clip("b", { start: 0 })]);
    expect(
      layout(ok(moveClips(d, { clipId: "a", newStart: 3, trackDelta: 0, selection: [] })).doc)[0],
    ).toEqual([
      ["a", 3],
      ["z", 20],
    ]);
    const across = ok(
      moveClips(d, { clipId: "a", newStart: 3, trackDelta: 0, pointerTrack: 1, selection: [] }),
    );
    expect(layout(across.doc)).toEqual([
      [["z", 20]],
      [
        ["b", 0],
        ["a", 3],
      ],
    ]);
    expect(across.touched).toEqual(["t2", "t1"]);
    const below = ok(
      moveClips(d, {
        clipId: "a",
        newStart: 1,
        trackDelta: 0,
        pointerTrack: 2,
        selection: [],
        nameText: (n) => `Spår ${n}`,
      }),
    );
    expect(below.doc.tracks).toHaveLength(3);
    expect(below.doc.tracks[2]!.name).toBe("Spår 3");
    expect(layout(below.doc)[2]).toEqual([["a", 1]]);
    // A drop where it was changes nothing.
    const same = ok(moveClips(d, { clipId: "a", newStart: 2, trackDelta: 0, selection: [] }));
    expect(same.doc).toBe(d);
  });

  it("a selected pair dropped below the last track is clamped to it", () => {
    const d = docWith([clip("a", { start: 0 }), clip("b", { start: 20 })], [clip("c", { start: 40 })]);
    const r = ok(
      moveClips(d, { clipId: "a", newStart: 0, trackDelta: 0, pointerTrack: 2, selection: ["a", "b"] }),
    );
    expect(r.doc.tracks).toHaveLength(2);
    expect(layout(r.doc)).toEqual([
      [],
      [
        ["c", 40],
        ["a", 0],
        ["b", 20],
      ],
    ]);
  });

  it("a group moves together and keeps its track distances, clamped at the edges", () => {
    const d = docWith([clip("a", { start: 1, groupId: "g1" })], [clip("b", { start: 3, groupId: "g1" })], []);
    const r = ok(moveClips(d, { clipId: "a", newStart: 2, trackDelta: 1, selection: [] }));
    expect(layout(r.doc)).toEqual([[], [["a", 2]], [["b", 4]]]);
  });

  it("copies carry new ids, a shared group becomes a new group, and become the selection", () => {
    const d = docWith(
      [clip("a", { start: 1, groupId: "g1", locked: true }), clip("b", { start: 3, groupId: "g1" })],
      [],
    );
    const locked = copyClips(d, { clipId: "a", newStart: 5, trackDelta: 0, selection: [] });
    expect(ok(locked).doc).toBe(d);
    const r = ok(copyClips(d, { clipId: "b", newStart: 0, trackDelta: 1, selection: [] }));
    const copies = r.doc.tracks[1]!.clips;
    expect(copies.map((c) => c.start)).toEqual([0, 2]); // shift limited to -1 by the earliest at 1
    expect(r.selection).toEqual(copies.map((c) => c.id));
    expect(new Set(copies.map((c) => c.groupId)).size).toBe(1);
    expect(copies[0]!.groupId).not.toBe("g1");
    expect(r.doc.tracks[0]!.clips).toBe(d.tracks[0]!.clips);
    const single = ok(
      copyClips(
        docWith([
          clip("x", { groupId: "g2", fx: [{ id: "fx9", kind: "reverse", start: 1, dur: 1, amount: 1 }] }),
        ]),
        {
          clipId: "x",
          newStart: 12,
          trackDelta: 0,
          selection: [],
        },
      ),
    );
    const copy = single.doc.tracks[0]!.clips[1]!;
    expect(copy.groupId).toBeUndefined();
    expect(copy.fx![0]!.id).not.toBe("fx9");
  });

  it("moves selected clips one track up or down, clamped", () => {
    const d = docWith([clip("a")], [clip("b"), clip("c", { locked: true })]);
    expect(moveSelectedByTrack(d, { selection: [], dir: 1 })).toEqual({ error: "app.selectClipFirst" });
    const r = ok(moveSelectedByTrack(d, { selection: ["b", "c"], dir: -1 }));
    expect(layout(r.doc)).toEqual([
      [
        ["a", 0],
        ["b", 0],
      ],
      [["c", 0]],
    ]);
    expect(ok(moveSelectedByTrack(d, { selection: ["a"], dir: -1 })).doc).toBe(d);
  });

  it("edit clip replaces the clip by its copy", () => {
    const d = docWith([clip("a"), clip("b")]);
    const r = ok(editClip(d, { clip: { ...d.tracks[0]!.clips[1]!, gain: 2 } }));
    expect(r.doc.tracks[0]!.clips.map((c) => c.gain)).toEqual([1, 2]);
    expect(r.doc.tracks[0]!.clips[0]).toBe(d.tracks[0]!.clips[0]);
    expect(editClip(d, { clip: clip("nope") })).toEqual({ error: "app.selectClipFirst" });
  });
});
