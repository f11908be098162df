import { describe, expect, it } from "vitest";
import type { Clip, Doc } from "../../document/model";
import { PageCore, freshProject } from "../../document/store";
import { testClip, testSource } from "../testClips";
import { confidentBeats, type KeptReading } from "../music/beats";
import {
  alignmentShift,
  confidenceLabel,
  gridLines,
  lensPair,
  lensWindow,
  loopWindow,
  meetingPoint,
  memberLevel,
  moveB,
  nearestBeat,
  overlapLength,
  overviewColumns,
  transientTimes,
  type LensHost,
} from "./lens";

const reading = (bpm: number, beat: number, downbeat: number, transientsSec: number[] = []): KeptReading => ({
  bpm,
  confidence: 0.7,
  beatOffsetSec: beat,
  downbeatOffsetSec: downbeat,
  transientsSec,
  numerator: 4,
});

function setup(a: Clip, b: Clip, sameTrack = false) {
  const d = freshProject();
  const tracks = d.tracks.map((tr, i) => ({
    ...tr,
    clips: sameTrack ? (i === 0 ? [a, b] : []) : i === 0 ? [a] : i === 1 ? [b] : [],
  }));
  const doc: Doc = { ...d, tracks, sources: { sa: testSource("sa"), sb: testSource("sb") } };
  const core = new PageCore({
    initial: doc,
    invoke: async () => null,
    requestFrame: () => 0,
    cancelFrame: () => {},
  });
  const host: LensHost = {
    doc: () => core.doc.peek(),
    edit: (op, label, key, coalesce) => core.edit(op, coalesce ? { label, coalesceKey: key } : { label }),
  };
  const pair = lensPair(core.doc.peek(), [b.id, a.id])!;
  const startOf = (id: string) =>
    core.doc.value.tracks.flatMap((tr) => tr.clips).find((c) => c.id === id)!.start;
  return { core, host, pair, startOf, steps: () => core.histView.value.rows.length };
}

describe("window and readouts", () => {
  it.each([
    // [A start, A dur, B start, B dur, meeting point, overlap]
    [0, 10, 6, 10, 8, 4],
    [0, 4, 6, 10, 5, 0],
    [2, 20, 5, 3, 6.5, 3],
  ])("A %s+%s and B %s+%s meet at %s with %s s overlap", (as, ad, bs, bd, m, o) => {
    const a = testClip("a", "sa", as, ad);
    const b = testClip("b", "sb", bs, bd);
    expect(meetingPoint(a, b)).toBe(m);
    expect(overlapLength(a, b)).toBe(o);
  });

  it.each([
    [128, 4, 8, 5, 0, 15],
    [120, 4, 4, 20, 16, 24],
    [120, 3, 16, 10, 0, 24],
    [0, 0, 0, 100, 70, 130],
  ])("%s BPM in %s with scope %s around %s: %s to %s", (bpm, numerator, scope, meeting, from, to) => {
    const w = lensWindow(bpm, numerator, scope, meeting);
    expect(w.from).toBeCloseTo(from, 9);
    expect(w.to).toBeCloseTo(to, 9);
  });

  it("levels and confidence labels", () => {
    expect(memberLevel([0.1, 0.5, 0.25], 0.5)).toBeCloseTo(-12.04, 2);
    expect(memberLevel([], 1)).toBe(-160);
    expect([0.58, 0.3, 0.29].map(confidenceLabel)).toEqual([
      "transition.confidenceStrong",
      "transition.confidenceFair",
      "transition.confidenceWeak",
    ]);
  });

  it("orders the pair by start and needs exactly two clips with loaded sources", () => {
    const s = setup(testClip("a", "sa", 0, 10), testClip("b", "sb", 6, 10));
    expect(s.pair.a.clip.id).toBe("a");
    expect(lensPair(s.core.doc.value, ["a"])).toBeNull();
    const offline = {
      ...s.core.doc.value,
      sources: { ...s.core.doc.value.sources, sb: testSource("sb", true) },
    };
    expect(lensPair(offline, ["a", "b"])).toBeNull();
  });
});

describe("beats in the lane", () => {
  it("draws the beats from the window's start inside the clip, and the transients of the visible part", () => {
    // 120 BPM: a beat every 0.5 s from source time 0.1; the clip shows source 2.. from timeline 10.
    const clip = testClip("a", "sa", 10, 3, { off: 2 });
    expect(gridLines(clip, reading(120, 0.1, 0.6), "beat", 4, 9, 12)).toEqual([
      expect.closeTo(10.1, 9),
      expect.closeTo(10.6, 9),
      expect.closeTo(11.1, 9),
      expect.closeTo(11.6, 9),
    ]);
    expect(gridLines(clip, reading(120, 0.1, 0.6), "downbeat", 4, 9, 14)).toEqual([
      expect.closeTo(10.6, 9),
      expect.closeTo(12.6, 9),
    ]);
    expect(transientTimes(clip, [1, 2.5, 4, 4.9], 9, 12)).toEqual([10.5, expect.closeTo(12, 9)]);
  });

  it("falls back to the source's overview for the waveform", () => {
    const src = { ...testSource("sa"), durationSec: 4, peaks: [0.1, 0.2, 0.3, 0.4] };
    const cols = overviewColumns(src, 0, 4);
    expect(cols).toHaveLength(900);
    expect(cols[0]).toEqual([-0.1, 0.1]);
    expect(cols[899]).toEqual([-0.4, 0.4]);
    const stereo = overviewColumns({ ...src, peaksL: [-0.5, 0.6, -0.7, 0.8] }, 2, 4);
    expect(stereo[0]).toEqual([-0.7, 0.8]);
  });
});

describe("moving B", () => {
  it("aligns downbeats in its own step; a B that would start before 0 stops at 0", () => {
    const s = setup(testClip("a", "sa", 0, 20), testClip("b", "sb", 8, 20));
    const shift = alignmentShift(
      s.pair.a.clip,
      reading(120, 0, 0.2),
      s.pair.b.clip,
      reading(120, 0, 0.1),
      "downbeat",
      4,
    );
    // Meeting at 14: A's nearest downbeat 14.2, B's 14.1.
    expect(shift).toBeCloseTo(0.1, 9);
    expect(moveB(s.host, s.pair, shift, false)).toBeCloseTo(0.1, 9);
    expect(s.startOf("b")).toBeCloseTo(8.1, 9);
    expect(moveB(s.host, s.pair, -20, false)).toBeCloseTo(-8.1, 9);
    expect(s.startOf("b")).toBe(0);
    expect(s.steps()).toBe(2);
    expect(moveB(s.host, s.pair, -1, false)).toBe(0);
    expect(s.steps()).toBe(2);
  });

  it("nudges within 350 ms make one step; a locked B neither moves nor records", () => {
    const s = setup(testClip("a", "sa", 0, 20), testClip("b", "sb", 8, 20));
    let readout = 0;
    for (const step of [0.001, 0.001, 0.01, -0.001]) readout += moveB(s.host, s.pair, step, true);
    expect(readout).toBeCloseTo(0.011, 9);
    expect(s.startOf("b")).toBeCloseTo(8.011, 9);
    expect(s.steps()).toBe(1);
    s.core.undo();
    expect(s.startOf("b")).toBe(8);

    const locked = setup(testClip("a", "sa", 0, 20), testClip("b", "sb", 8, 20, { locked: true }));
    expect(moveB(locked.host, locked.pair, 0.01, true)).toBe(0);
    expect(locked.steps()).toBe(0);
  });
});

describe("loop", () => {
  it("selects the window, loops, and starts playback at normal speed in order", async () => {
    const log: string[] = [];
    await loopWindow(
      {
        setTimeSel: (sel) => log.push(`sel ${sel.from}-${sel.to}`),
        setLoop: (on) => log.push(`loop ${on}`),
        setSkip: (on) => log.push(`skip ${on}`),
        setPlayhead: (t) => log.push(`playhead ${t}`),
        invoke: async (cmd, args) => {
          log.push(`${cmd} ${JSON.stringify(args ?? {})}`);
          if (cmd === "seek") throw new Error("no device");
        },
      },
      2,
      17,
    );
    expect(log).toEqual([
      "sel 2-17",
      "loop true",
      "skip false",
      "playhead 2",
      'set_play_rate {"rate":1}',
      'seek {"sec":2}',
      "transport_play {}",
    ]);
  });
});

// The core's analysis of generated songs (kicks on every beat, each beat on an exact sample) and
// of the later song stretched to the earlier one's tempo by the core, as the export test that
// renders and measures the same pairs prints them. B is placed over A's last 7.8 s, off A's beats.
const SONG_SEC = 24;
const songs = [
  {
    a: { bpm: 120, reading: reading(120.0054, 0.49794, 1.49789) },
    b: { bpm: 100, reading: reading(100.0034, 0.59802, 0.59802) },
    matched: { ratio: 0.833324, reading: reading(120.0082, 0.00265, 1.50255) },
  },
  {
    a: { bpm: 128, reading: reading(127.998, 0.46762, 1.40513) },
    b: { bpm: 124, reading: reading(123.9935, 0.48004, 0.48004) },
    matched: { ratio: 0.968714, reading: reading(127.9954, 0.00461, 0.00461) },
  },
  {
    a: { bpm: 90, reading: reading(90.0009, 0.66577, 0.66577) },
    b: { bpm: 90, reading: reading(90.0007, 0.66575, 0.66575) },
    matched: undefined,
  },
];

describe("lining up generated songs", () => {
  const cases = songs.flatMap((s) =>
    [false, true].flatMap((match) => (["beat", "downbeat"] as const).map((mode) => ({ ...s, match, mode }))),
  );
  it.each(cases)("$a.bpm/$b.bpm, matched $match, $mode: the kicks meet within 5 ms", (c) => {
    const ratio = c.match && c.matched ? c.matched.ratio : 1;
    const bReading = c.match && c.matched ? c.matched.reading : c.b.reading;
    const a = testClip("a", "sa", 0, SONG_SEC);
    const b = testClip("b", "sb", SONG_SEC - 7.8, SONG_SEC * ratio);
    const { host, pair, startOf } = setup(a, b, true);
    const meeting = meetingPoint(a, b);
    moveB(host, pair, alignmentShift(a, c.a.reading, b, bReading, c.mode, 4), false);
    const bStart = startOf("b");
    // Where the kicks are: A's on its beats; B's on its own, or once stretched (where the stretch
    // moves each a little, as the export test measures) on the beats its analysis found.
    const aBeat = 60 / c.a.bpm;
    const bBeat = (60 / c.b.bpm) * ratio;
    const nearestB = (t: number) =>
      ratio === 1
        ? bStart + Math.round((t - bStart) / bBeat) * bBeat
        : nearestBeat({ ...b, start: bStart }, bReading, "beat", 4, t);
    const end = Math.min(SONG_SEC, bStart + SONG_SEC * ratio);
    const sameTempo = Math.abs(aBeat / bBeat - 1) < 0.001;
    const kicks: number[] = [];
    if (sameTempo) for (let k = Math.ceil(bStart / aBeat); k * aBeat <= end; k++) kicks.push(k * aBeat);
    else kicks.push(Math.round(nearestBeat(a, c.a.reading, c.mode, 4, meeting) / aBeat) * aBeat);
    expect(kicks.length).toBeGreaterThan(0);
    for (const t of kicks) expect(Math.abs(nearestB(t) - t)).toBeLessThan(0.005);
  });

  it("has no grid to line up when a member's analysis is unsure between two tempi", () => {
    const unsure = { ...reading(128, 0.2343, 1.1718), alternateBpm: 85.34 };
    expect(confidentBeats(undefined, [])).toBe(false);
    expect(confidentBeats(songs[0]!.a.reading, [])).toBe(true);
    expect(confidentBeats(unsure, [])).toBe(false);
    expect(confidentBeats(unsure, [100])).toBe(false);
    // The other clips settle it on the tempo the grid was fitted to, not on the other one.
    expect(confidentBeats(unsure, [127.9])).toBe(true);
    expect(confidentBeats(unsure, [85.3])).toBe(false);
  });
});
