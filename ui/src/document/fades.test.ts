// @vitest-environment node
import { describe, expect, it } from "vitest";
import { isEdit, moveClips } from "./clipEdit";
import {
  autoCrossfadeClips,
  changeCrossfade,
  crossfadePairs,
  crossfadeRule,
  crossfadeSelected,
  dragCurve,
  fadeBadge,
  fadeDragResult,
} from "./fades";
import { type Clip, type Doc } from "./model";
import { lanesDoc, makeClip, ok } from "./testDocs";

const clip = makeClip;

function docWith(...lanes: Clip[][]): Doc {
  return lanesDoc(lanes);
}

describe("automatic crossfade rule", () => {
  it.each([
    ["10 ms overlap gives none", 10, 9.99, 10, 0, 0],
    ["3 s overlap when the shorter clip is 10 s fades 3 s", 12, 9, 10, 0.25, 0.3],
    ["3 s overlap when the shorter clip is 5 s gives none", 10, 7, 5, 0, 0],
    ["a clip lying inside another gets none", 10, 2, 3, 0, 0],
  ])("%s", (_, aDur, bStart, bDur, wantOut, wantIn) => {
    const [a, b] = autoCrossfadeClips([clip("a", { dur: aDur }), clip("b", { start: bStart, dur: bDur })]);
    expect(a!.fadeOut).toBeCloseTo(wantOut, 9);
    expect(b!.fadeIn).toBeCloseTo(wantIn, 9);
  });

  it("moving away clears only the automatic fades", () => {
    const d = docWith([clip("a", { dur: 10, fadeIn: 0.1 }), clip("b", { start: 20, dur: 10 })]);
    const moved = ok(moveClips(d, { clipId: "b", newStart: 9, trackDelta: 0, selection: [] }));
    const overlapped = crossfadeRule(moved.doc, moved.touched, true);
    expect(overlapped.tracks[0]!.clips.map((c) => [c.fadeIn, c.fadeOut])).toEqual([
      [0.1, 0.1],
      [0.1, 0],
    ]);
    const away = ok(moveClips(overlapped, { clipId: "b", newStart: 30, trackDelta: 0, selection: [] }));
    const cleared = crossfadeRule(away.doc, away.touched, true);
    expect(cleared.tracks[0]!.clips.map((c) => [c.fadeIn, c.fadeOut, !!c.autoFadeOut])).toEqual([
      [0.1, 0, false],
      [0, 0, false],
    ]);
  });

  it("pairs neighbours by start in an unsorted list, keeps list order, and keeps what did not change", () => {
    const user = clip("u", { start: 30, dur: 10, fadeOut: 0.2, fadeOutFamily: "linear" });
    const list = [
      clip("b", { start: 9, dur: 10 }),
      user,
      clip("far", { start: 100 }),
      clip("a", { dur: 10 }),
      clip("v", { start: 39, dur: 10 }),
    ];
    const once = autoCrossfadeClips(list);
    expect(once.map((c) => [c.id, c.fadeIn, c.fadeOut, c.fadeInFamily, c.fadeOutFamily])).toEqual([
      ["b", 0.1, 0, "cosine", undefined],
      ["u", 0, 0.2, undefined, "linear"],
      ["far", 0, 0, undefined, undefined],
      ["a", 0, 0.1, undefined, "cosine"],
      // The fade-in takes the family of the user's fade-out it meets.
      ["v", 0.1, 0, "linear", undefined],
    ]);
    expect(once[1]).toBe(user);
    expect(once[2]).toBe(list[2]);
    // Run again on its own answer, nothing changes: the same list comes back.
    expect(autoCrossfadeClips(once)).toBe(once);
    // An automatic fade whose overlap went away is cleared, its family with it.
    const apart = once.map((c) => (c.id === "b" ? { ...c, start: 50 } : c));
    const cleared = autoCrossfadeClips(apart);
    expect(cleared[0]).toMatchObject({ fadeIn: 0, autoFadeIn: false });
    expect(cleared[0]).not.toHaveProperty("fadeInFamily");
    expect(cleared[3]).toMatchObject({ fadeOut: 0, autoFadeOut: false });
  });

  it("does nothing while switched off", () => {
    const d = docWith([clip("a"), clip("b", { start: 9 })]);
    expect(crossfadeRule(d, ["t1"], false)).toBe(d);
  });
});

describe("crossfade command and areas", () => {
  it("on touching 10 s and 0.5 s clips uses 0.25 s and pulls b left", () => {
    const d = docWith([clip("a", { dur: 10 }), clip("b", { start: 10, dur: 0.5 })]);
    const [a, b] = ok(crossfadeSelected(d, { selection: ["b", "a"] })).doc.tracks[0]!.clips;
    expect(a!.fadeOut).toBeCloseTo(0.025, 12);
    expect(b!.fadeIn).toBeCloseTo(0.5, 12);
    expect(b!.start).toBeCloseTo(9.75, 12);
    expect([a!.autoFadeOut, b!.autoFadeIn, a!.fadeOutFamily]).toEqual([true, true, "cosine"]);
  });

  it.each([
    ["fewer than two on a track", [clip("a")], ["a"], "app.crossfadeNeedsTwo"],
    [
      "clips too short",
      [clip("a", { dur: 0.03 }), clip("b", { start: 0.03, dur: 0.03 })],
      ["a", "b"],
      "app.crossfadeTooShort",
    ],
    [
      "a locked b that must move",
      [clip("a"), clip("b", { start: 10, locked: true })],
      ["a", "b"],
      "align.locked",
    ],
  ])("refuses %s", (_, clips, selection, key) => {
    const o = crossfadeSelected(docWith(clips), { selection });
    expect(isEdit(o) ? null : o.error).toBe(key);
  });

  it("lists a pair only for an overlap above 20 ms with both fades", () => {
    const a = clip("a", { fadeOut: 0.1 });
    expect(crossfadePairs("t", [clip("b", { start: 9, fadeIn: 0.1 }), a])).toHaveLength(1);
    expect(crossfadePairs("t", [a, clip("b", { start: 9.99, fadeIn: 0.1 })])).toHaveLength(0);
    expect(crossfadePairs("t", [a, clip("b", { start: 9, fadeIn: 0 })])).toHaveLength(0);
  });

  it("removes a crossfade and makes it symmetric", () => {
    const d = docWith([
      clip("a", { fadeOut: 0.1, autoFadeOut: true, fadeOutCurve: 1.5, fadeOutFamily: "linear" }),
      clip("b", { start: 9, fadeIn: 0.1, autoFadeIn: true }),
    ]);
    const [ra, rb] = ok(changeCrossfade(d, { aId: "a", bId: "b", change: { kind: "remove" } })).doc.tracks[0]!
      .clips;
    expect([ra!.fadeOut, ra!.autoFadeOut, rb!.fadeIn, rb!.autoFadeIn]).toEqual([0, false, 0, false]);
    const sym = ok(changeCrossfade(d, { aId: "a", bId: "b", change: { kind: "symmetric" } })).doc.tracks[0]!
      .clips[1]!;
    expect([sym.fadeInCurve, sym.fadeInFamily]).toEqual([1.5, "linear"]);
  });
});

describe("fade handle drag", () => {
  it.each([
    ["from zero without a family is linear", {}, false, "linear"],
    ["with Ctrl held it is cosine", {}, true, "cosine"],
    ["a fade with a length starts cosine", { fadeIn: 0.1 }, false, "cosine"],
  ])("%s", (_, over, toggle, family) => {
    const c = fadeDragResult(clip("a", over), "in", { dx: 50, dy: 0, widthPx: 500, toggleFamily: toggle });
    expect(c.fadeInFamily).toBe(family);
    expect(c.autoFadeIn).toBe(false);
  });

  it("maps length from dx and curve from dy, clamped", () => {
    const c = fadeDragResult(clip("a", { fadeOut: 0.5 }), "out", {
      dx: -100,
      dy: 70,
      widthPx: 200,
      toggleFamily: false,
    });
    expect(c.fadeOut).toBe(1);
    expect(c.fadeOutCurve).toBeCloseTo(1, 12);
    expect(dragCurve(2.5, 700)).toBe(3);
    expect(dragCurve(0, -70)).toBeCloseTo(-1, 12);
    expect(fadeBadge({ ...c, fadeOutCurve: 1.5 }, "out")).toEqual({
      ms: 10000,
      family: "cosine",
      curvePct: "+50",
    });
  });
});
