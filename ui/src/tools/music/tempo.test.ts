import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Clip, DjFxSpan, Doc, SourceInfo } from "../../document/model";
import { PageCore, freshProject } from "../../document/store";
import { setCurrentLang, t, textOf } from "../../platform/i18n";
import { busyOverlay, jobs, resetJobsForTests } from "../../platform/jobs";
import { testClip, testSource } from "../testClips";
import { matchTempo, applyClipTempo, readBpm, revertTempo, stretchByDrag, stretchStep } from "./flows";
import { coreMusicHost } from "./host";
import {
  bpmForPercent,
  dialogLine,
  fitSpan,
  lengthText,
  matchDecision,
  percentFor,
  positionText,
  readDialog,
  readNumber,
  roundWaveScale,
  stretchedClip,
  waveScaleDown,
  waveScaleText,
  waveScaleUp,
} from "./tempo";

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (cmd: string, args: Record<string, unknown>) => unknown;

/** A stretch answers a source of the window's length times the ratio. */
const stretchAnswer: Answer = (cmd, args) => {
  if (cmd !== "stretch_audio") return null;
  const req = args.req as { sourceId: string; dur: number; ratio: number };
  stretches += 1;
  const s: SourceInfo = {
    id: `stretch-${stretches}`,
    path: `/tmp/stretch-${stretches}.wav`,
    durationSec: req.dur * req.ratio,
    channels: 2,
    sampleRate: 48000,
    peaks: [],
  };
  return s;
};
let stretches = 0;

function setup(clips: Clip[], answer: Answer = stretchAnswer, selection: string[] = []) {
  const d = freshProject();
  const tracks = d.tracks.map((tr, i) => ({ ...tr, clips: i === 0 ? clips : [] }));
  const doc: Doc = { ...d, tracks, sources: { sa: testSource("sa"), sb: testSource("sb") } };
  const core = new PageCore({
    initial: doc,
    invoke: async () => null,
    requestFrame: () => 0,
    cancelFrame: () => {},
  });
  const calls: Call[] = [];
  const toasts: string[] = [];
  const host = coreMusicHost(core, {
    selection: () => selection,
    invoke: async <T>(cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const v = answer(cmd, args);
      if (v instanceof Error) throw v.message;
      return v as T;
    },
    toast: (text) => toasts.push(textOf(text)),
  });
  const clip = (id: string) => core.doc.value.tracks.flatMap((tr) => tr.clips).find((c) => c.id === id);
  const labels = () => core.histView.value.rows.map((r) => r.k);
  return { core, host, calls, toasts, clip, labels };
}

beforeEach(() => {
  setCurrentLang("en");
  stretches = 0;
});
afterEach(() => resetJobsForTests());

describe("music bar", () => {
  it.each([
    // [value, down, up, text of the value]
    [1, 0.85, 1.2, "×1.0"],
    [0.5, 0.5, 0.6, "×0.5"],
    [8, 6.65, 8, "×8"],
    [1.95, 1.65, 2.35, "×1.9"],
    [2.5, 2.1, 3, "×3"],
  ])("height %s: − %s, + %s, shown %s", (v, down, up, text) => {
    expect(waveScaleDown(v)).toBe(down);
    expect(waveScaleUp(v)).toBe(up);
    expect(waveScaleText(v)).toBe(text);
  });

  it("rounds slider values to 0.05 within [0.5, 8]", () => {
    expect([0.2, 1.234, 1.26, 9, NaN].map(roundWaveScale)).toEqual([0.5, 1.25, 1.25, 8, 1]);
  });

  it.each([
    [0, 4, 2, "1.1.1"],
    [0.25, 4, 2, "1.1.2"],
    [2, 4, 2, "2.1.1"],
    [2.4, 3, 1, "2.3.1"],
    [-3, 4, 2, "1.1.1"],
  ])("at %s s in %s beats × %s the position is %s", (time, numerator, subdivision, text) => {
    const tempo = { ...freshProject().tempo, bpm: 120, numerator, subdivision };
    expect(positionText(time, tempo)).toBe(text);
  });
});

describe("match decision", () => {
  it.each([
    // [clip BPM, project BPM, decision, ratio]
    [62, 120, "stretch", 124 / 120],
    [90, 120, "stretch", 0.75],
    [120.1, 120, "matched", null],
    [60, 120, "matched", null],
    [300, 120, "stretch", 150 / 120],
    [undefined, 120, "noTempo", null],
  ])("a clip at %s in %s: %s", (clipBpm, projectBpm, kind, ratio) => {
    const d = matchDecision(clipBpm === undefined ? {} : { detectedBpm: clipBpm }, projectBpm);
    expect(d.kind).toBe(kind);
    if (d.kind === "stretch") expect(d.ratio).toBeCloseTo(ratio!, 12);
  });
});

describe("clip-tempo dialog", () => {
  it.each([
    // [current, new, clip length, percent text, line]
    ["120", "100", 10, "20.0", { kind: "result", pct: "+20.0", len: "0:12.000", audible: true }],
    ["120", "125", 10, "-4.0", { kind: "result", pct: "-4.0", len: "0:09.600", audible: false }],
    ["120", "50", 10, "", { kind: "tooFar" }],
    ["120", "", 10, "", { kind: "enterBpm" }],
    ["", "60", 3600, "100.0", { kind: "result", pct: "+100.0", len: "2:00:00.000", audible: true }],
    ["0", "99,5", 60, "20.6", { kind: "result", pct: "+20.6", len: "1:12.362", audible: true }],
  ])("%s → %s BPM", (from, to, len, pct, line) => {
    const reading = readDialog(from, to, 120);
    expect(percentFor(reading.ratio)).toBe(pct);
    expect(dialogLine(reading, len)).toEqual(line);
  });

  it("turns a percentage into the new BPM and reads a comma", () => {
    expect(bpmForPercent(120, "-50")).toBe("240");
    expect(bpmForPercent(120, "20")).toBe("100");
    expect(bpmForPercent(120, "-100")).toBeNull();
    expect(bpmForPercent(120, "x")).toBeNull();
    expect(readNumber("99,5")).toBe(99.5);
    expect(readNumber(" ")).toBeNaN();
    expect(lengthText(-61.0005)).toBe("-1:01.001");
  });
});

describe("stretched clip", () => {
  const span = (kind: DjFxSpan["kind"], start: number, dur: number): DjFxSpan => ({
    id: "fx",
    kind,
    start,
    dur,
    amount: 1,
  });

  it.each([
    // [span kind, start, dur, window off, window length, fitted start, fitted dur (null: dropped)]
    ["filter", 12, 3, 10, 5, 2, 3],
    ["filter", 14, 3, 10, 5, 4, 1],
    ["loop", 14, 3, 10, 5, 4, 3],
    ["echo", 8, 3, 10, 5, 0, 1],
    ["echo", 9.99, 0.015, 10, 5, 0, 0.02],
    ["gate", 20, 2, 10, 5, 3, 2],
    ["gate", 20, 9, 10, 5, 0, 5],
    ["filter", 10, 1, 10, 0.02, 0, null],
  ] as const)("%s at %s for %s fitted into %s + %s", (kind, start, dur, off, w, fs, fd) => {
    const fitted = fitSpan(span(kind, start, dur), off, w);
    if (fd === null) expect(fitted).toBeNull();
    else {
      expect(fitted!.start).toBeCloseTo(fs, 9);
      expect(fitted!.dur).toBeCloseTo(fd, 9);
    }
  });

  it("keeps fades in seconds, carries marks and spans, and remembers the first window", () => {
    const before = testClip("a", "sa", 5, 10, {
      off: 2,
      fadeIn: 0.2,
      fadeOut: 0.6,
      marks: [{ t: 1 }, { t: 4 }, { t: 12 }, { t: 13 }],
      fx: [span("filter", 3, 2)],
    });
    const src: SourceInfo = { ...testSource("stretch-1"), durationSec: 5 };
    const after = stretchedClip(before, src, 0.5, "/a/sa.wav");
    expect(after).toMatchObject({
      sourceId: "stretch-1",
      off: 0,
      dur: 5,
      src: 5,
      start: 5,
      fadeIn: 0.4,
      fadeOut: 1,
      stretchRatio: 0.5,
      stretchOrigin: { sourceId: "sa", path: "/a/sa.wav", off: 2, dur: 10 },
      marks: [{ t: 1 }, { t: 5 }],
      fx: [{ start: 0.5, dur: 1 }],
    });
    expect(before.sourceId).toBe("sa");
  });
});

describe("stretch flows", () => {
  it("matches a 62 BPM clip in a 120 BPM project at 124/120 in one step", async () => {
    const s = setup([testClip("a", "sa", 0, 12, { detectedBpm: 62 })], stretchAnswer, ["a"]);
    expect(await matchTempo(s.host)).toBe(true);
    expect(s.calls[0]!.args.req).toEqual({ sourceId: "sa", off: 0, dur: 12, ratio: 124 / 120 });
    expect(s.clip("a")).toMatchObject({ sourceId: "stretch-1", detectedBpm: 120, stretchRatio: 124 / 120 });
    expect(s.core.doc.value.sources["stretch-1"]).toBeDefined();
    expect(s.labels()).toEqual(["history.matchTempo"]);
    expect(s.toasts).toEqual(["Clip now follows 120 BPM"]);
    expect(jobs.value[0]).toMatchObject({ kind: "ai", status: "done", label: t("music.stretching") });
    expect(busyOverlay.value).toBeNull();
  });

  it.each([
    [undefined, [], "app.selectClipFirst"],
    [undefined, ["a"], "music.analyzeFirst"],
    [120.1, ["a"], "music.alreadyMatched"],
  ])("a clip at %s BPM selected as %j does not stretch: %s", async (bpm, sel, key) => {
    const extra = bpm === undefined ? {} : { detectedBpm: bpm };
    const s = setup([testClip("a", "sa", 0, 12, extra)], stretchAnswer, sel);
    expect(await matchTempo(s.host)).toBe(false);
    expect(s.calls).toEqual([]);
    expect(s.toasts).toEqual([t(key)]);
  });

  it("stretches twice by 1.1 to 1.21 with the first origin, and one revert goes straight back", async () => {
    const s = setup([testClip("a", "sa", 3, 10, { off: 4, detectedBpm: 100, marks: [{ t: 2 }, { t: 6 }] })]);
    expect(await applyClipTempo(s.host, "a", 100 / 1.1, 1.1)).toBe(true);
    expect(await stretchByDrag(s.host, "a", 1.1)).toBe(true);
    const c = s.clip("a")!;
    expect(c.stretchRatio).toBeCloseTo(1.21, 12);
    expect(c.dur).toBeCloseTo(12.1, 9);
    expect(c.stretchOrigin).toEqual({ sourceId: "sa", path: "/a/sa.wav", off: 4, dur: 10 });
    expect(c.detectedBpm).toBeCloseTo(100 / 1.21, 9);
    expect(c.marks!.map((m) => m.t)).toEqual([2 * 1.21].map((x) => expect.closeTo(x, 9)) as never);
    expect(s.toasts).toEqual(["Tempo changed to 90.9 BPM", "Clip stretched +10.0% — pitch preserved"]);

    expect(revertTempo(s.host, "a")).toBe(true);
    const r = s.clip("a")!;
    expect(r).toMatchObject({ sourceId: "sa", off: 4, dur: 10, src: 600, start: 3 });
    expect(r.detectedBpm).toBeCloseTo(100, 9);
    expect(r.stretchRatio).toBeUndefined();
    expect(r.stretchOrigin).toBeUndefined();
    // The mark outside the window stays dropped; the one inside is back where it was.
    expect(r.marks!.map((m) => m.t)).toEqual([expect.closeTo(6, 9)] as never);
    expect(s.labels()).toEqual(["history.matchTempo", "history.matchTempo", "history.matchTempo"]);
    s.core.undo();
    expect(s.clip("a")!.sourceId).toBe("stretch-2");
  });

  it("a failed stretch keeps the clip and drops the recorded step", async () => {
    const s = setup([testClip("a", "sa", 0, 10)], () => new Error("stretch task failed: boom"));
    expect(await applyClipTempo(s.host, "a", 100, 1.2)).toBe(false);
    expect(s.clip("a")!.sourceId).toBe("sa");
    expect(s.labels()).toEqual([]);
    expect(s.toasts).toEqual(["Could not match tempo: stretch task failed: boom"]);
    expect(jobs.value[0]!.status).toBe("failed");
    expect(busyOverlay.value).toBeNull();
  });

  it("a stretch refused for memory says what it needs and keeps the clip", async () => {
    const s = setup([testClip("a", "sa", 0, 10)], () => new Error("err.notEnoughMemory need=8.5 free=5.1"));
    expect(await applyClipTempo(s.host, "a", 100, 1.2)).toBe(false);
    expect(s.clip("a")!.sourceId).toBe("sa");
    expect(s.labels()).toEqual([]);
    expect(s.toasts).toEqual([
      "Could not match tempo: Not enough memory for this: it needs 8.5 GB and 5.1 GB is free. Close other programs or work on a shorter part, then try again.",
    ]);
  });

  it("a clip deleted while its stretch renders stays deleted and the new source is let go", async () => {
    const s: ReturnType<typeof setup> = setup([testClip("a", "sa", 0, 10)], (cmd, args) => {
      if (cmd === "stretch_audio")
        s.core.replace({
          ...s.core.doc.peek(),
          tracks: s.core.doc.peek().tracks.map((tr) => ({ ...tr, clips: [] })),
        });
      return stretchAnswer(cmd, args);
    });
    expect(await stretchByDrag(s.host, "a", 1.5)).toBe(false);
    expect(s.core.doc.value.sources["stretch-1"]).toBeUndefined();
    expect(s.calls.map((c) => c.cmd)).toEqual(["stretch_audio", "remove_source"]);
    await expect(stretchStep(s.host, "a", 1.5)).rejects.toThrow("The clip no longer exists");
  });

  it("the revert refuses when the original source is gone", () => {
    const origin = { sourceId: "gone", path: "/x.wav", off: 0, dur: 5 };
    const s = setup([testClip("a", "sa", 0, 10, { stretchOrigin: origin, stretchRatio: 2 })]);
    expect(revertTempo(s.host, "a")).toBe(false);
    expect(s.toasts).toEqual(["The original audio is not loaded — cannot revert."]);
    expect(s.labels()).toEqual([]);
  });
});

describe("reading the BPM", () => {
  const beats = (bpm: number, confidence = 0.9) => ({
    bpm,
    confidence,
    beatOffsetSec: 0.1,
    downbeatOffsetSec: 0.1,
    transientsSec: [],
  });

  it("gives each selected clip its source's tempo and switches an untouched grid on", async () => {
    const s = setup(
      [testClip("a", "sa", 0, 10), testClip("b", "sb", 10, 10), testClip("c", "sa", 20, 10)],
      (cmd, args) => (cmd === "analyze_beats" ? (args.sourceId === "sa" ? beats(250) : null) : null),
      ["a", "b", "c"],
    );
    await readBpm(s.host);
    expect(s.calls).toEqual([
      { cmd: "analyze_beats", args: { sourceId: "sa", numerator: 4 } },
      { cmd: "analyze_beats", args: { sourceId: "sb", numerator: 4 } },
    ]);
    expect([s.clip("a")!.detectedBpm, s.clip("b")!.detectedBpm, s.clip("c")!.detectedBpm]).toEqual([
      240,
      undefined,
      240,
    ]);
    expect(s.core.doc.value.tempo).toMatchObject({ bpm: 240, enabled: true, autoDetected: true });
    expect(s.toasts).toEqual(["Tempo: 240 BPM"]);
    expect(jobs.value[0]).toMatchObject({
      label: "Analysing tempo in 2 sources…",
      detail: "Found a tempo in 1 of 2",
    });
    expect(s.labels()).toEqual(["history.tempo"]);
  });

  it("answers what it finds however unsure the analysis is, unlike an import", async () => {
    const s = setup(
      [testClip("a", "sa", 0, 10)],
      (cmd) => (cmd === "analyze_beats" ? beats(143.1, 0.134) : null),
      ["a"],
    );
    await readBpm(s.host);
    expect(s.clip("a")!.detectedBpm).toBe(143.1);
    expect(s.toasts).toEqual(["Tempo: 143 BPM"]);
  });

  it("settles a reading unsure between two tempi by the other clips, else finds no tempo", async () => {
    const unsure = { ...beats(128, 0.41), alternateBpm: 85.34 };
    const answer: Answer = (cmd, args) =>
      cmd === "analyze_beats" ? (args.sourceId === "sa" ? unsure : beats(127.9)) : null;
    const both = setup([testClip("a", "sa", 0, 10), testClip("b", "sb", 0, 10)], answer, ["a", "b"]);
    await readBpm(both.host);
    expect([both.clip("a")!.detectedBpm, both.clip("b")!.detectedBpm]).toEqual([128, 127.9]);

    const other = setup(
      [testClip("a", "sa", 0, 10), testClip("b", "sb", 10, 10, { detectedBpm: 85 })],
      answer,
      ["a"],
    );
    await readBpm(other.host);
    expect(other.clip("a")!.detectedBpm).toBe(85.34);

    const alone = setup([testClip("a", "sa", 0, 10)], answer, ["a"]);
    await readBpm(alone.host);
    expect(alone.clip("a")!.detectedBpm).toBeUndefined();
    expect(alone.core.doc.value.tempo.enabled).toBe(false);
    expect(alone.toasts).toEqual(["Couldn't find a clear tempo"]);
    expect(alone.labels()).toEqual([]);
  });

  it("leaves a grid switched on by hand alone, and analyses again after the time signature changes", async () => {
    const s = setup([testClip("a", "sa", 0, 10)], (cmd) => (cmd === "analyze_beats" ? beats(128) : null), [
      "a",
    ]);
    s.core.replace({
      ...s.core.doc.peek(),
      tempo: { ...s.core.doc.peek().tempo, enabled: true, gridChosen: true },
    });
    await readBpm(s.host);
    await readBpm(s.host);
    expect(s.core.doc.value.tempo).toMatchObject({ bpm: 120, autoDetected: false });
    expect(s.clip("a")!.detectedBpm).toBe(128);
    expect(s.calls).toHaveLength(1);
    s.core.replace({ ...s.core.doc.peek(), tempo: { ...s.core.doc.peek().tempo, numerator: 3 } });
    await readBpm(s.host);
    expect(s.calls.map((c) => c.args.numerator)).toEqual([4, 3]);
  });

  it("no tempo, or an analysis that fails, says so and changes nothing", async () => {
    const s = setup([testClip("a", "sa", 0, 10)], () => new Error("err.sourceNotFound"), ["a"]);
    await readBpm(s.host);
    expect(s.toasts).toEqual([
      t("transition.analysisFailed", { e: t("err.sourceNotFound") }),
      "Couldn't find a clear tempo",
    ]);
    expect(s.labels()).toEqual([]);
    const none = setup([], stretchAnswer, []);
    await readBpm(none.host);
    expect(none.toasts).toEqual([t("app.selectClipFirst")]);
  });
});

describe("the stretch step for the alignment tools", () => {
  it("changes the clip inside the caller's deferred step, so one undo restores it", async () => {
    const s = setup([testClip("a", "sa", 2, 10, { off: 1, fadeIn: 0.1 })]);
    const step = s.host.deferHistory("history.matchTempo");
    await stretchStep(s.host, "a", 1.003);
    expect(s.clip("a")).toMatchObject({ sourceId: "stretch-1", off: 0, start: 2, stretchRatio: 1.003 });
    expect(s.clip("a")!.dur).toBeCloseTo(10.03, 9);
    expect(s.labels()).toEqual(["history.matchTempo"]);
    step.discard();
    expect(s.labels()).toEqual(["history.matchTempo"]);
    s.core.undo();
    expect(s.clip("a")).toMatchObject({ sourceId: "sa", off: 1, dur: 10, fadeIn: 0.1 });
  });
});
