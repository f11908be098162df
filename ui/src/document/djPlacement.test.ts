// @vitest-environment node
import { describe, expect, it } from "vitest";
import { clipSongBar, clipSongBeat, shownSpan, storedSpan } from "./djPlacement";
import type { DjFxKind } from "./model";

const clip = { start: 10, off: 2, dur: 4 }; // shows source 2..6 at timeline 10..14

describe("shown position of a span", () => {
  it.each<[string, DjFxKind, number, number, { start: number; dur: number } | undefined]>([
    ["inside", "filter", 3, 1, { start: 11, dur: 1 }],
    ["before the offset, enough left", "filter", 1, 2, { start: 10, dur: 1 }],
    ["before the offset, too little left", "echo", 1, 1.01, { start: 10, dur: 1.01 }],
    ["a filter past the end is cut", "filter", 5, 3, { start: 13, dur: 1 }],
    ["a loop past the end is not", "loop", 5, 3, { start: 13, dur: 3 }],
    ["starting in the last 0.02 s is pulled back", "gate", 5.995, 0.5, { start: 13.5, dur: 0.5 }],
  ])("%s", (_name, kind, start, dur, want) => {
    const got = shownSpan(clip, { kind, start, dur });
    expect(got!.start).toBeCloseTo(want!.start, 9);
    expect(got!.dur).toBeCloseTo(want!.dur, 9);
  });
  it("a clip of 0.02 s or less shows none", () => {
    expect(shownSpan({ start: 0, off: 0, dur: 0.02 }, { kind: "filter", start: 0, dur: 1 })).toBeUndefined();
  });
  it("converts back to source seconds", () => {
    expect(storedSpan(clip, 11, 1)).toEqual({ start: 3, dur: 1 });
    expect(storedSpan(clip, 7, 4)).toEqual({ start: 0, dur: 3 });
    expect(storedSpan(clip, 7, 1)).toEqual({ start: 0, dur: 0.02 });
  });
});

describe("song grids", () => {
  it("uses the analysis first, then the detected tempo, else none", () => {
    const c = { start: 10, off: 2, detectedBpm: 100 };
    const a = { bpm: 120, beatOffsetSec: 2.1, downbeatOffsetSec: 2.6 };
    expect(clipSongBeat(c, a)).toEqual({ len: 0.5, phase: 10 + 0.1 });
    expect(clipSongBeat(c, undefined)).toEqual({ len: 0.6, phase: 10 });
    expect(clipSongBeat({ start: 0, off: 0 }, undefined)).toBeUndefined();
    expect(clipSongBar(c, a, 3)!.len).toBeCloseTo(1.5, 9);
    expect(clipSongBar(c, a, 3)!.phase).toBeCloseTo(10.6, 9);
  });
});
