// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import { PageCore } from "../document/store";
import { newProject, type Clip, type Doc, type SourceInfo, type Track } from "../document/model";
import { makeTrack } from "../document/testDocs";
import { setCurrentLang, textOf } from "../platform/i18n";
import {
  abState,
  abToggle,
  applyVoiceBalance,
  canRestoreOriginal,
  placeSpectralResult,
  restoreOriginal,
  toggleAb,
  voiceBalanceSettings,
  type ToolHost,
} from "./compare";
import { canRemaster, remasterClip, type RemasterHost } from "./remaster";

function info(id: string): SourceInfo {
  return { id, path: `/s/${id}.wav`, durationSec: 10, channels: 2, sampleRate: 44100, peaks: [] };
}
function clip(id: string, sourceId: string): Clip {
  return { id, name: id, sourceId, start: 0, off: 2, dur: 3, src: 10, gain: 1, fadeIn: 0, fadeOut: 0 };
}
function track(id: string, clips: Clip[], vol = 1): Track {
  return makeTrack(id, { vol, clips });
}

/** t1 and t2 were auto-fixed (s1 -> f1, s2 -> f2); t3 holds a plain source. */
function fixedProject(): Doc {
  const doc = newProject("p");
  doc.tracks = [
    track("t1", [clip("c1", "f1"), clip("c2", "x")]),
    track("t2", [clip("c3", "f2")]),
    track("t3", [clip("c4", "s3")], 0.5),
  ];
  for (const id of ["s1", "s2", "s3", "f1", "f2", "x"]) doc.sources[id] = info(id);
  doc.fixedOf = { f1: "s1", f2: "s2" };
  doc.currentFix = { s1: "f1", s2: "f2" };
  doc.fixMatchVol = { s1: 1.8, s2: 0.4 };
  doc.abByTrack = { t1: "fixed", t2: "original" };
  return doc;
}

function harness(doc: Doc) {
  const core = new PageCore({
    initial: doc,
    invoke: async () => null,
    requestFrame: () => 0,
    cancelFrame: () => undefined,
  });
  const toasts: string[] = [];
  let transcript: string | null = null;
  const host: ToolHost = {
    doc: () => core.doc.peek(),
    edit: (op, label, coalesceKey) =>
      core.edit(op, coalesceKey === undefined ? { label } : { label, coalesceKey }),
    toast: (text) => toasts.push(textOf(text)),
    transcriptSource: () => transcript,
    setTranscriptSource: (id) => (transcript = id),
  };
  return {
    core,
    host,
    toasts,
    setTranscript: (id: string) => (transcript = id),
    transcript: () => transcript,
  };
}

beforeEach(() => setCurrentLang("en"));

describe("A/B", () => {
  it("sends every compared track to the original at the matched volume, then back to the newest fix", () => {
    const start = fixedProject();
    const h = harness(start);
    toggleAb(h.host); // one track is "fixed": all go to the original
    let doc = h.core.doc.value;
    expect(doc.abByTrack).toEqual({ t1: "original", t2: "original" });
    expect(doc.tracks[0]!.clips.map((c) => c.sourceId)).toEqual(["s1", "x"]);
    expect(doc.tracks[0]!.vol).toBe(1.8);
    expect(doc.tracks[1]!.vol).toBe(0.4);
    expect(doc.tracks[2]).toBe(start.tracks[2]);
    expect(doc.tracks[2]!.vol).toBe(0.5);
    // A newer fix of s1 exists: the toggle back reaches it.
    h.core.replace({ ...h.core.doc.peek(), currentFix: { s1: "f9", s2: "f2" } });
    toggleAb(h.host);
    doc = h.core.doc.value;
    expect(doc.abByTrack).toEqual({ t1: "fixed", t2: "fixed" });
    expect(doc.tracks[0]!.clips.map((c) => c.sourceId)).toEqual(["f9", "x"]);
    expect(doc.tracks.map((tr) => tr.vol)).toEqual([1, 1, 0.5]);
    expect(h.toasts).toEqual(["A — original (before)", "B — fixed (after)"]);
    // Presses within 350 ms make one history step.
    expect(h.core.histView.value.rows.map((r) => r.k)).toEqual(["history.ab"]);
  });

  it("is unavailable before auto-fix and shows the current track's state", () => {
    const doc = fixedProject();
    expect(abState(doc, "t2")).toEqual({ available: true, showingOriginal: true });
    expect(abState(doc, "t1")).toEqual({ available: true, showingOriginal: false });
    expect(abState(doc, "t3")).toEqual({ available: false, showingOriginal: false });
    const h = harness({ ...doc, abByTrack: {} });
    expect(abToggle(h.core.doc.value)).toBeNull();
    toggleAb(h.host);
    expect(h.toasts).toEqual(["Nothing to compare yet — run Fix audio (1 click) first"]);
    expect(h.core.histView.value.rows).toEqual([]);
  });
});

describe("voice balance", () => {
  it("sets the four settings from the strength", () => {
    const cases = [
      { n: 0, hp: 70, gains: [0, 0, 1.5, 1], gate: -55, comp: [-22, 2, 15, 120, 2], deess: [-32, 3] },
      { n: 1, hp: 90, gains: [-1.5, 0, 4, 3], gate: -42, comp: [-16, 3.5, 8, 80, 6], deess: [-26, 7] },
      { n: 7, hp: 90, gains: [-1.5, 0, 4, 3], gate: -42, comp: [-16, 3.5, 8, 80, 6], deess: [-26, 7] },
    ];
    for (const c of cases) {
      const v = voiceBalanceSettings(c.n);
      expect(v.eq.highPassHz).toBe(c.hp);
      expect(v.eq.bands.map((b) => b.gainDb + 0)).toEqual(c.gains);
      expect(v.eq.bands.map((b) => b.freq)).toEqual([120, 1000, 3500, 10000]);
      expect(v.eq.bands.every((b) => b.q === 0.9)).toBe(true);
      expect(v.gate.thresholdDb).toBe(c.gate);
      const { thresholdDb, ratio, attackMs, releaseMs, makeupDb } = v.comp;
      expect([thresholdDb, ratio, attackMs, releaseMs, makeupDb]).toEqual(c.comp);
      expect([v.deesser.thresholdDb, v.deesser.amountDb, v.deesser.freq]).toEqual([...c.deess, 6000]);
    }
  });

  it("is one track-settings step per track and refuses a track without clips", () => {
    const doc = fixedProject();
    doc.tracks.push(track("t4", []));
    const h = harness(doc);
    expect(applyVoiceBalance(h.host, "t3", 0.2)).toBe(true);
    expect(applyVoiceBalance(h.host, "t3", 0.6)).toBe(true);
    expect(h.core.doc.value.tracks[2]!.comp!.ratio).toBeCloseTo(2.9, 12);
    expect(h.core.histView.value.rows.map((r) => r.k)).toEqual(["history.trackSettings"]);
    expect(applyVoiceBalance(h.host, "t4", 0.6)).toBe(false);
    expect(applyVoiceBalance(h.host, undefined, 0.6)).toBe(false);
    expect(h.toasts).toEqual(["Select a voice track with audio", "Select a voice track with audio"]);
  });
});

describe("restore original and spectral results", () => {
  it("switches the clip back to its original and the transcript follows", () => {
    const doc = fixedProject();
    doc.originalOf = { x: "s3", f2: "gone" };
    const h = harness(doc);
    h.setTranscript("x");
    expect(canRestoreOriginal(doc, "x")).toBe(true);
    expect(canRestoreOriginal(doc, "s3")).toBe(false);
    expect(restoreOriginal(h.host, "t1", "c2")).toBe(true);
    expect(h.core.doc.value.tracks[0]!.clips[1]).toEqual({ ...clip("c2", "x"), sourceId: "s3" });
    expect(h.transcript()).toBe("s3");
    expect(restoreOriginal(h.host, "t2", "c3")).toBe(false); // its original left the project
    expect(h.toasts).toEqual(["Original source restored", "The original source is no longer in the project"]);
    expect(h.core.histView.value.rows.map((r) => r.k)).toEqual(["history.revertSource"]);
  });

  it("places a spectral repair on its clip without lineage", () => {
    const h = harness(fixedProject());
    let closed = false;
    placeSpectralResult(h.host, "t3", "c4", info("rep1"), () => (closed = true));
    const doc = h.core.doc.value;
    expect(doc.tracks[2]!.clips[0]!.sourceId).toBe("rep1");
    expect(doc.sources.rep1).toEqual(info("rep1"));
    expect(doc.originalOf).toEqual({});
    expect(closed).toBe(true);
    expect(h.toasts).toEqual(["Spectral repair done"]);
    expect(h.core.histView.value.rows.map((r) => r.k)).toEqual(["history.spectralRepair"]);
  });
});

describe("remaster", () => {
  function remasterHarness(answer: () => unknown) {
    const base = harness(fixedProject());
    const rows: { id: string; status: string; detail?: string }[] = [];
    const requests: Record<string, unknown>[] = [];
    const progress: number[] = [];
    const host: RemasterHost = {
      ...base.host,
      async call(command, args, onProgress) {
        expect(command).toBe("master_song");
        requests.push(args.req as Record<string, unknown>);
        onProgress(40);
        return answer();
      },
      jobs: {
        start: () => "job-1-1",
        progress: (_id, pct) => progress.push(pct),
        finish: (id, status, detail) =>
          rows.push(detail === undefined ? { id, status } : { id, status, detail }),
      },
    };
    return { ...base, host, rows, requests, progress };
  }

  it("masters the clip's original and records it", async () => {
    const h = remasterHarness(() => ({ source: info("m1"), report: { lufsAfter: -14.04, gainDb: 3.25 } }));
    h.core.replace({ ...h.core.doc.peek(), originalOf: { x: "s3" } });
    expect(await remasterClip(h.host, "t1", "c2")).toBe(true);
    expect(h.requests).toEqual([{ sourceId: "s3", targetLufs: -14, strength: 0.7, jobId: "job-1-1" }]);
    const doc = h.core.doc.value;
    expect(doc.tracks[0]!.clips[1]!.sourceId).toBe("m1");
    expect(doc.tracks[0]!.clips[0]!.sourceId).toBe("f1");
    expect(doc.originalOf.m1).toBe("s3");
    expect(h.rows).toEqual([{ id: "job-1-1", status: "done" }]);
    expect(h.progress).toEqual([40]);
    expect(h.toasts).toEqual(["Clip remastered · -14.0 LUFS · +3.3 dB"]);
  });

  it("a cancelled remaster ends cancelled; a failure shows its text; a missing input is refused", async () => {
    const c = remasterHarness(() => {
      throw "cancelled";
    });
    expect(await remasterClip(c.host, "t3", "c4")).toBe(false);
    expect(c.rows).toEqual([{ id: "job-1-1", status: "cancelled" }]);
    expect(c.toasts).toEqual(["Processing cancelled"]);
    const f = remasterHarness(() => {
      throw "err.sourceNotFound";
    });
    await remasterClip(f.host, "t3", "c4");
    const e = "The audio for this clip isn't loaded. Relink the file and try again.";
    expect(f.rows).toEqual([{ id: "job-1-1", status: "failed", detail: e }]);
    expect(f.toasts).toEqual([e]);
    const before = f.core.doc.value;
    expect(before.tracks[2]!.clips[0]!.sourceId).toBe("s3");
    const g = remasterHarness(() => ({}));
    g.core.replace({ ...g.core.doc.peek(), originalOf: { s3: "gone" } });
    expect(await remasterClip(g.host, "t3", "c4")).toBe(false);
    expect(g.requests).toEqual([]);
    expect(g.toasts).toEqual(["The original source is no longer in the project"]);
    expect(
      canRemaster({ ...before, sources: { ...before.sources, s3: { ...info("s3"), offline: true } } }, "s3"),
    ).toBe(false);
    expect(canRemaster(before, "s3")).toBe(true);
  });
});
