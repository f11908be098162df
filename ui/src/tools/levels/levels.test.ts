import { beforeEach, describe, expect, it } from "vitest";
import { newProject, resetIdCounterForTests, type Clip, type Doc, type Track } from "../../document/model";
import { setCurrentLang, textOf } from "../../platform/i18n";
import { jobs, resetJobsForTests } from "../../platform/jobs";
import {
  applyTrackFactors,
  duckPoints,
  duckSpans,
  effectiveLufs,
  median,
  speechOfClip,
  stripSilence,
  toggleAutoMaster,
} from "./levels";
import {
  autoMaster,
  matchClipLevels,
  matchTrackLevels,
  runDuck,
  runStripSilence,
  type LevelsHost,
} from "./flows";

function clip(id: string, extra: Partial<Clip> = {}): Clip {
  return {
    id,
    name: id,
    sourceId: `s-${id}`,
    start: 0,
    off: 0,
    dur: 10,
    src: 60,
    gain: 1,
    fadeIn: 0,
    fadeOut: 0,
    ...extra,
  };
}

function docWith(...trackClips: Clip[][]): Doc {
  const base = newProject("P");
  const tracks: Track[] = trackClips.map((clips, i) => ({ ...base.tracks[0]!, id: `t${i + 1}`, clips }));
  return { ...base, tracks };
}

interface Fake {
  host: LevelsHost;
  calls: { cmd: string; args: Record<string, unknown> }[];
  toasts: string[];
  steps: string[];
  doc: Doc;
  selected: string[];
}

function fake(doc: Doc, answer: (cmd: string, args: Record<string, unknown>) => unknown): Fake {
  const f: Fake = {
    calls: [],
    toasts: [],
    steps: [],
    doc,
    selected: [],
    host: undefined as unknown as LevelsHost,
  };
  f.host = {
    doc: () => f.doc,
    edit: (op, label) => {
      f.steps.push(label);
      f.doc = op(f.doc);
    },
    invoke: (async (cmd: string, args?: Record<string, unknown>) => {
      f.calls.push({ cmd, args: args ?? {} });
      const r = answer(cmd, args ?? {});
      if (r instanceof Error) throw r.message;
      return r;
    }) as LevelsHost["invoke"],
    toast: (text) => f.toasts.push(textOf(text)),
    selection: () => f.selected,
    select: (ids) => {
      f.selected = ids;
    },
    channel: () => "__CHANNEL__:1",
    settleGraph: async () => {},
  };
  return f;
}

const gainOf = (d: Doc, id: string) => d.tracks.flatMap((t) => t.clips).find((c) => c.id === id)?.gain;

beforeEach(() => {
  setCurrentLang("en");
  resetJobsForTests();
  resetIdCounterForTests();
});

describe("clip level matching", () => {
  it("reads loudness with the gain and finds the median", () => {
    expect(effectiveLufs({ clipId: "a", lufs: -20, gain: 0.5 })).toBeCloseTo(-26.02, 2);
    expect(effectiveLufs({ clipId: "a", lufs: -20, gain: 0 })).toBe(-70);
    expect(median([3, 1, 2])).toBe(2);
    expect(median([4, 1, 2, 3])).toBe(2.5);
  });

  it.each([
    // [loudness by clip, target, expected gains (undefined: unchanged), message]
    [{ a: -20, b: -16, c: -30 }, null, { a: 1, b: 0.631, c: 2 }, "Matched 2 clips to -20.0 LUFS"],
    [{ a: -35, b: -16 }, -16, { a: 1, b: 1 }, "The clips are already at the same loudness"],
    [{ a: -62, b: -20, c: -22 }, null, { a: 1, b: 0.891, c: 1.122 }, "Matched 2 clips to -21.0 LUFS"],
    [{ a: -62, b: -65 }, null, { a: 1, b: 1 }, "Found nothing audible to measure"],
  ] as const)("%j to %s", async (lufs, target, gains, message) => {
    const ids = Object.keys(lufs);
    const f = fake(docWith(ids.map((id) => clip(id))), (_cmd, args) => {
      const src = (args.req as { sourceId: string }).sourceId.slice(2);
      return (lufs as Record<string, number>)[src];
    });
    await matchClipLevels(f.host, target);
    for (const [id, g] of Object.entries(gains)) expect(gainOf(f.doc, id)).toBeCloseTo(g, 3);
    expect(f.toasts).toEqual([message]);
    expect(f.steps).toEqual(message.startsWith("Matched") ? ["history.matchLevels"] : []);
    expect(jobs.peek()[0]!.status).toBe(message.startsWith("Found") ? "failed" : "done");
  });

  it("needs two clips and matches only the selected ones when two are selected", async () => {
    const one = fake(docWith([clip("a")]), () => -20);
    await matchClipLevels(one.host, null);
    expect(one.toasts).toEqual(["The project needs at least two clips to match"]);
    const f = fake(docWith([clip("a"), clip("b"), clip("c")]), (_c, args) =>
      (args.req as { sourceId: string }).sourceId === "s-a" ? -20 : -26,
    );
    f.selected = ["a", "b"];
    await matchClipLevels(f.host, -23);
    expect(f.calls.map((c) => (c.args.req as { sourceId: string }).sourceId)).toEqual(["s-a", "s-b"]);
    expect(gainOf(f.doc, "c")).toBe(1);
  });
});

describe("track level matching", () => {
  const dB = (x: number) => 10 ** (x / 20);
  // One track against the factor the core asked for: where its fader and clip gains end, and how
  // far from its goal it stays when that is more than 1 dB (positive: still too quiet).
  it.each<[string, number, number[], number, number, number[], number | null]>([
    ["the fader alone reaches the goal", 0.5, [1, 1], dB(8), 0.5 * dB(8), [1, 1], null],
    [
      "a guest 12 dB under: fader to +6, the rest in the clips",
      1,
      [1, 1],
      dB(12),
      2,
      [dB(12) / 2, dB(12) / 2],
      null,
    ],
    ["a guest 14 dB under stays 2 dB short at both ceilings", 1, [1], dB(14), 2, [2], 1.96],
    ["a clip already near the ceiling holds the track back", 1, [0.5, 1.5], dB(10), 2, [dB(10) / 4, 2], 1.48],
    ["a muted clip neither moves nor counts", 1, [0, 1], dB(9), 2, [0, dB(9) / 2], null],
    [
      "far too loud: fader to its floor, the rest in the clips",
      1,
      [1],
      dB(-30),
      0.05,
      [dB(-30) / 0.05],
      null,
    ],
    ["nothing left to give", 2, [2], dB(9), 2, [2], 9],
    ["within 2 % of 1 nothing changes", 1, [1], 1.015, 1, [1], null],
  ])("%s", (_name, vol, gains, factor, wantVol, wantGains, wantShort) => {
    const base = docWith(
      [clip("x")],
      gains.map((g, i) => clip(`g${i}`, { gain: g })),
    );
    const doc = { ...base, tracks: [base.tracks[0]!, { ...base.tracks[1]!, name: "Guest", vol }] };
    const r = applyTrackFactors(doc, [1, factor]);
    const guest = r.doc.tracks[1]!;
    expect(guest.vol).toBeCloseTo(wantVol, 6);
    guest.clips.forEach((c, i) => expect(c.gain).toBeCloseTo(wantGains[i]!, 6));
    expect(r.doc.tracks[0]).toBe(doc.tracks[0]);
    if (wantShort === null) expect(r.short).toEqual([]);
    else {
      expect(r.short).toHaveLength(1);
      expect(r.short[0]).toMatchObject({ index: 1, name: "Guest" });
      expect(r.short[0]!.db).toBeCloseTo(wantShort, 2);
    }
    expect(r.changed).toBe(r.doc === doc ? 0 : 1);
  });

  it("matches a quiet guest in one step, or names the tracks it could not match", async () => {
    const doc = docWith([clip("a")], [clip("b")], [clip("c")], []);
    const f = fake(doc, () => [1.995, 1.01, dB(11), 3]);
    await matchTrackLevels(f.host);
    expect(f.doc.tracks.map((t) => t.vol)).toEqual(
      [doc.tracks[0]!.vol * 1.995, 1, 2, 1].map((v) => Math.min(v, 2)),
    );
    expect(gainOf(f.doc, "c")).toBeCloseTo(dB(11) / 2, 6);
    expect(f.toasts).toEqual(["Levels matched (2 tracks)"]);
    expect(f.steps).toEqual(["history.matchLevels"]);
    expect(f.calls[0]).toEqual({
      cmd: "match_track_levels",
      args: { req: { targetLufs: -16 }, channel: "__CHANNEL__:1" },
    });
    const again = fake(f.doc, () => [1.001, 0.99, 1]);
    await matchTrackLevels(again.host);
    expect(again.toasts).toEqual(["The tracks were already level"]);
    expect(again.steps).toEqual(["history.matchLevels"]);

    const named = docWith([clip("a")], [clip("b")], [clip("c")]);
    named.tracks[1] = { ...named.tracks[1]!, name: "Guest" };
    named.tracks[2] = { ...named.tracks[2]!, name: "" };
    const short = fake(named, () => [1, dB(14), 1e-4]);
    await matchTrackLevels(short.host);
    expect(short.toasts).toEqual([
      "Could not match Guest (-2.0 dB), Track 3 (+14.0 dB): beyond the fader and clip gain range",
    ]);
    expect(short.steps).toEqual(["history.matchLevels"]);
    expect(gainOf(short.doc, "b")).toBe(2);
  });

  it("refuses one track and reports the core's error", async () => {
    const one = fake(docWith([clip("a")], []), () => []);
    await matchTrackLevels(one.host);
    expect(one.toasts).toEqual(["Add at least two tracks with audio to match"]);
    const failing = fake(docWith([clip("a")], [clip("b")]), () => new Error("err.nothingToMatch"));
    await matchTrackLevels(failing.host);
    expect(failing.toasts[0]).toMatch(/^Match levels failed: /);
    expect(jobs.peek()[0]!.status).toBe("failed");
  });
});

describe("strip silence", () => {
  it("cuts a clip with two pauses into three clips, margins around all but the first start", () => {
    const c = clip("a", {
      start: 5,
      off: 1,
      dur: 10,
      fx: [{ id: "f", kind: "echo", start: 8, dur: 1, amount: 0.5 }],
      gainPoints: [{ t: 0, g: 1 }],
    });
    const out = stripSilence(
      docWith([c]),
      "a",
      [
        { start: 0, end: 2 },
        { start: 4, end: 5 },
        { start: 7, end: 8 },
      ],
      0.05,
    );
    expect(out.kind).toBe("done");
    if (out.kind !== "done") return;
    const clips = out.doc.tracks[0]!.clips;
    expect(clips.map((x) => [x.start, x.off, x.dur].map((v) => +v.toFixed(3)))).toEqual([
      [5, 2, 2.05],
      [7.05, 4.95, 2.1],
      [9.15, 7.95, 3.05],
    ]);
    expect(clips.every((x) => x.fadeIn === 0.006 && x.fadeOut === 0.012 && x.gainPoints === undefined)).toBe(
      true,
    );
    expect(clips.map((x) => x.fx?.length ?? 0)).toEqual([0, 0, 1]);
    expect(out.firstId).toBe(clips[0]!.id);
    expect(out.sections).toBe(3);
  });

  it("answers why nothing changes", () => {
    const d = docWith([clip("a", { off: 0, dur: 10 })]);
    expect(stripSilence(d, "a", [{ start: 20, end: 30 }], 0.05)).toEqual({
      kind: "none",
      key: "app.noSilenceFound",
    });
    expect(stripSilence(d, "a", [{ start: 0, end: 10 }], 0.05)).toEqual({
      kind: "none",
      key: "app.clipSilent",
    });
  });

  it("runs from the selection and selects the first new clip; undo is one step", async () => {
    const f = fake(docWith([clip("a")]), () => [
      { start: 3, end: 4 },
      { start: 6, end: 7 },
    ]);
    f.selected = ["a"];
    await runStripSilence(f.host, { thresholdDb: -45, minSilenceSec: 0.4, marginSec: 0.05 });
    expect(f.doc.tracks[0]!.clips).toHaveLength(3);
    expect(f.selected).toEqual([f.doc.tracks[0]!.clips[0]!.id]);
    expect(f.steps).toEqual(["history.stripSilence"]);
    expect(f.toasts).toEqual(["Silence stripped — 3 sections"]);
    expect(f.calls[0]!.args).toEqual({ req: { sourceId: "s-a", thresholdDb: -45, minSilenceSec: 0.4 } });
  });
});

describe("auto-duck", () => {
  it("finds speech between silences on the timeline", () => {
    expect(
      speechOfClip({ start: 10, off: 2, dur: 5 }, [
        { start: 0, end: 3 },
        { start: 3.02, end: 4 },
        { start: 5, end: 9 },
      ]),
    ).toEqual([{ start: 12, end: 13 }]);
  });

  it.each([
    [0.4, 1],
    [0.6, 2],
  ])("spans %s s apart duck as %i section(s)", (gap, sections) => {
    expect(
      duckSpans(
        [
          { start: 1, end: 2 },
          { start: 2 + gap, end: 4 },
        ],
        0,
        10,
        0.5,
      ),
    ).toHaveLength(sections);
  });

  it("lays the gain curve, speech at the clip start giving (0, z)", () => {
    const z = 10 ** (-12 / 20);
    expect(duckPoints([{ start: 0, end: 2 }], 0, 10, -12, 250)).toEqual([
      { t: 0, g: z },
      { t: 0.2, g: z },
      { t: 0.225, g: 1 },
      { t: 1, g: 1 },
    ]);
  });

  it("ducks the selected music under the other tracks' speech", async () => {
    const music = clip("m", { start: 0, dur: 20 });
    const voice = clip("v", { start: 2, off: 0, dur: 10 });
    const f = fake(docWith([music], [voice]), () => [
      { start: 0, end: 1 },
      { start: 4, end: 5 },
    ]);
    f.selected = ["m"];
    await runDuck(f.host, { reductionDb: -12, fadeMs: 250 });
    const pts = f.doc.tracks[0]!.clips[0]!.gainPoints!;
    expect(pts.length).toBeGreaterThan(4);
    expect(f.toasts).toEqual(["Music ducks under speech (2 sections)"]);
    expect(jobs.peek()[0]!.detail).toBe("2 parti");
  });
});

describe("auto-master", () => {
  it("toggles, one history step each", () => {
    const f = fake(docWith([]), () => null);
    autoMaster(f.host);
    expect(f.doc.master?.compressor.ratio).toBe(1.5);
    autoMaster(f.host);
    expect(f.doc.master).toBeNull();
    expect(f.steps).toEqual(["history.autoMaster", "history.autoMaster"]);
    expect(f.toasts).toEqual(["Auto-master on (−14 LUFS at export)", "Auto-master off"]);
    expect(toggleAutoMaster(f.doc).on).toBe(true);
  });
});
