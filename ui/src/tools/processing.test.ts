// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import { PageCore } from "../document/store";
import {
  newProject,
  resetIdCounterForTests,
  type Clip,
  type Doc,
  type SourceInfo,
  type Track,
} from "../document/model";
import { makeTrack } from "../document/testDocs";
import { setCurrentLang, textOf } from "../platform/i18n";
import {
  applyRuns,
  chosenTracks,
  distinctSources,
  requestFor,
  runProcessingChain,
  type ChainEnd,
  type ChainHost,
  type ToolKind,
} from "./processing";

function info(id: string): SourceInfo {
  return { id, path: `/s/${id}.wav`, durationSec: 10, channels: 1, sampleRate: 48000, peaks: [] };
}

function clip(id: string, sourceId: string, start = 0): Clip {
  return { id, name: id, sourceId, start, off: 1, dur: 4, src: 10, gain: 0.8, fadeIn: 0.1, fadeOut: 0.2 };
}

function track(id: string, clips: Clip[], extra: Partial<Track> = {}): Track {
  return makeTrack(id, { vol: 0.7, clips, ...extra });
}

/** Tracks t1 (clips of s1, s2, s1), t2 (s3), t3 (s1), t4 (empty); sources s1..s5 registered. */
function project(): Doc {
  const doc = newProject("p");
  doc.tracks = [
    track("t1", [clip("c1", "s1"), clip("c2", "s2", 5), clip("c3", "s1", 10)], {
      eq: { enabled: true, highPassHz: 80, bands: [] },
      comp: { enabled: true, thresholdDb: -18, ratio: 3, attackMs: 12, releaseMs: 80, makeupDb: 0 },
      gate: { enabled: true, thresholdDb: -45, holdMs: 40, rangeDb: 60 },
      deesser: { enabled: true, freq: 6000, thresholdDb: -30, amountDb: 6 },
      delay: { enabled: true, timeMs: 250, feedback: 0.3, mix: 0.25 },
    }),
    track("t2", [clip("c4", "s3")]),
    track("t3", [clip("c5", "s1")]),
    track("t4", []),
  ];
  for (const id of ["s1", "s2", "s3", "s4", "s5"]) doc.sources[id] = info(id);
  return doc;
}

interface Call {
  command: string;
  req: Record<string, unknown>;
}

/** A bridge fake behind the chain's host: answers per command, records everything. */
function harness(doc: Doc = project()) {
  const core = new PageCore({
    initial: doc,
    invoke: async () => null,
    requestFrame: () => 0,
    cancelFrame: () => undefined,
  });
  const calls: Call[] = [];
  const removed: string[] = [];
  const toasts: string[] = [];
  const progress: number[] = [];
  const ends: { status: ChainEnd; detail?: string }[] = [];
  const subJobs: (string | null)[] = [];
  let busy = false;
  let cancelled = false;
  let transcript: string | null = null;
  let made = 0;
  const state = {
    answer: (command: string, _req: Record<string, unknown>): unknown => {
      made += 1;
      const source = info(`r${made}`);
      if (command === "auto_fix")
        return {
          source,
          report: {
            lufsBefore: -26,
            lufsAfter: -15.6,
            noiseFloorDb: -50,
            denoised: true,
            gated: true,
            leveled: false,
            clicks: 2,
            spikes: 1,
            gainDb: 10,
          },
        };
      if (command === "repair_audio") return { source, stats: { clicks: 1, spikes: 0 } };
      return source;
    },
    beforeCall: (_i: number) => {},
  };
  const host: ChainHost = {
    async call(command, args, onProgress) {
      const req = args.req as Record<string, unknown>;
      calls.push({ command, req });
      state.beforeCall(calls.length - 1);
      onProgress(50);
      onProgress(-1);
      return state.answer(command, req);
    },
    async invoke(command, args) {
      if (command === "remove_source") removed.push(args.id as string);
      return null;
    },
    doc: () => core.doc.peek(),
    edit: (op, label) => core.edit(op, { label }),
    jobs: {
      busy: () => busy,
      begin: () => "ai-7-1",
      progress: (pct) => progress.push(pct),
      setSubJob: (id) => subJobs.push(id),
      cancelled: () => cancelled,
      end: (status, detail) => ends.push(detail === undefined ? { status } : { status, detail }),
    },
    toast: (text) => toasts.push(textOf(text)),
    transcriptSource: () => transcript,
    setTranscriptSource: (id) => {
      transcript = id;
    },
  };
  return {
    core,
    host,
    calls,
    removed,
    toasts,
    progress,
    ends,
    subJobs,
    state,
    setBusy: (b: boolean) => (busy = b),
    cancel: () => (cancelled = true),
    setTranscript: (id: string) => (transcript = id),
    transcript: () => transcript,
    run: (tool: ToolKind, req = {}) => runProcessingChain(host, tool, req),
  };
}

beforeEach(() => {
  setCurrentLang("en");
  resetIdCounterForTests(100);
});

describe("which tracks and sources a chain works on", () => {
  it("picks tracks by tool and selection", () => {
    const doc = project();
    const ids = (tool: ToolKind, sel: string[], trackId?: string) =>
      chosenTracks(tool, doc, sel, trackId).map((t) => t.id);
    expect(ids("autoFix", ["c4", "c1"])).toEqual(["t1", "t2"]); // every track holding a selected clip
    expect(ids("autoFix", [])).toEqual(["t1"]); // the current track: the first one
    expect(ids("repair", ["c4", "c5"])).toEqual(["t3"]); // the last selected clip's track
    expect(ids("denoise", ["c1"], "t2")).toEqual(["t2"]);
    expect(ids("denoise", ["c1"], "t4")).toEqual([]); // a track without clips
    expect(distinctSources(chosenTracks("autoFix", doc, ["c1", "c4"]))).toEqual(["s1", "s2", "s3"]);
  });

  it("builds each tool's request", () => {
    expect(requestFor("autoFix", "s1", "ai-1-0")).toEqual({
      sourceId: "s1",
      targetLufs: -16,
      jobId: "ai-1-0",
      allowDenoise: true,
    });
    const cases: [ToolKind, Record<string, number>, Record<string, unknown>][] = [
      ["repair", {}, { sensitivity: 0.5 }],
      ["repair", { sensitivity: 1.7 }, { sensitivity: 1 }],
      ["repair", { sensitivity: -0.2 }, { sensitivity: 0 }],
      ["denoise", { strength: 0.5 }, { attenLimDb: 37.5 }],
      ["denoise", { strength: 2 }, { attenLimDb: 60 }],
      ["denoise", { strength: 0 }, { attenLimDb: 15 }],
    ];
    for (const [tool, params, want] of cases)
      expect(requestFor(tool, "s9", "j", params)).toMatchObject({ sourceId: "s9", jobId: "j", ...want });
  });
});

describe("the per-source run", () => {
  it("repair sends one request per distinct source with sub-job ids and maps progress", async () => {
    const h = harness();
    expect(await h.run("repair", { selection: ["c2"], sensitivity: 0.5 })).toBe(true);
    expect(h.calls).toEqual([
      { command: "repair_audio", req: { sourceId: "s1", sensitivity: 0.5, jobId: "ai-7-1-0" } },
      { command: "repair_audio", req: { sourceId: "s2", sensitivity: 0.5, jobId: "ai-7-1-1" } },
    ]);
    expect(h.subJobs).toEqual(["ai-7-1-0", "ai-7-1-1"]);
    expect(h.progress).toEqual([25, -1, 75, -1]);
    const doc = h.core.doc.value;
    expect(doc.tracks[0]!.clips.map((c) => c.sourceId)).toEqual(["r1", "r2", "r1"]);
    // Only the chosen track is switched; the other clip of s1 keeps it.
    expect(doc.tracks[2]!.clips[0]!.sourceId).toBe("s1");
    expect(doc.repairedOf).toEqual({ r1: "s1", r2: "s2" });
    expect(doc.originalOf).toEqual({}); // never derived: no original to restore
    expect(doc.sources.r1).toEqual(info("r1"));
    // Every other clip field stays.
    expect(doc.tracks[0]!.clips[0]).toEqual({ ...clip("c1", "s1"), sourceId: "r1" });
    expect(h.toasts).toEqual(["Repaired 2 clicks and tamed 0 pops"]);
    expect(h.ends).toEqual([{ status: "done" }]);
    expect(h.core.histView.value.rows.map((r) => r.k)).toEqual(["history.repair"]);
  });

  it("auto-fix records lineage, clears the track's processing and reports", async () => {
    const h = harness();
    expect(await h.run("autoFix", { selection: ["c1"] })).toBe(true);
    const doc = h.core.doc.value;
    const t1 = doc.tracks[0]!;
    expect(t1.vol).toBe(1);
    expect([t1.eq, t1.comp, t1.deesser, t1.gate]).toEqual([undefined, undefined, undefined, undefined]);
    expect(t1.delay).toBeDefined();
    expect(doc.abByTrack).toEqual({ t1: "fixed" });
    expect(doc.fixedOf).toEqual({ r1: "s1", r2: "s2" });
    expect(doc.currentFix).toEqual({ s1: "r1", s2: "r2" });
    expect(doc.fixMatchVol).toEqual({ s1: 2, s2: 2 });
    expect(h.toasts).toEqual(["Done · -16 LUFS · noise removed · 6 clicks/pops repaired"]);

    // A second run re-fixes the unfixed audio and the toggle then reaches the newest fix.
    await h.run("autoFix", { selection: ["c1"] });
    expect(h.calls.slice(2).map((c) => c.req.sourceId)).toEqual(["s1", "s2"]);
    expect(h.core.doc.value.currentFix).toEqual({ s1: "r3", s2: "r4" });
    expect(h.core.doc.value.tracks[0]!.clips.map((c) => c.sourceId)).toEqual(["r3", "r4", "r3"]);
  });

  it("auto-fix of one source gives the message of the report", async () => {
    const doc = project();
    doc.tracks = [track("t1", [clip("c1", "s1")])];
    const h = harness(doc);
    await h.run("autoFix");
    expect(h.toasts).toEqual(["Done · -16 LUFS · noise removed · 3 clicks/pops repaired"]);
    expect(h.core.doc.value.fixMatchVol.s1).toBe(2);
    // Several tracks are counted; levelling is noted; a silent source keeps its volume.
    const two = harness();
    two.state.answer = (_c, req) => ({
      source: info(`f-${String(req.sourceId)}`),
      report: { lufsBefore: null, lufsAfter: -16.4, denoised: false, leveled: true, clicks: 0, spikes: 0 },
    });
    await two.run("autoFix", { selection: ["c1", "c4"] });
    expect(two.toasts).toEqual(["Done · -16 LUFS · voice levels evened out · 2 tracks"]);
    expect(two.core.doc.value.fixMatchVol).toEqual({ s1: 1, s2: 1, s3: 1 });
  });

  it("remove noise starts from the original and repair keeps it", async () => {
    const doc = project();
    doc.originalOf = { s2: "s5" };
    doc.repairedOf = { s1: "s4" };
    const h = harness(doc);
    await h.run("denoise", { selection: ["c1"], strength: 0.5 });
    expect(h.calls.map((c) => c.req.sourceId)).toEqual(["s1", "s5"]);
    expect(h.core.doc.value.originalOf).toEqual({ s2: "s5", r1: "s1", r2: "s5" });
    expect(h.toasts).toEqual(["Noise and echo removed"]);
    await h.run("repair", { selection: ["c1"] });
    // Clips now hold r1 and r2: r2's input keeps its original.
    expect(h.calls.slice(2).map((c) => c.req.sourceId)).toEqual(["r1", "r2"]);
    expect(h.core.doc.value.originalOf.r4).toBe("s5");
    expect(h.core.doc.value.originalOf.r3).toBe("s1");
  });

  it("the transcript's source follows the switch", async () => {
    const h = harness();
    h.setTranscript("s2");
    await h.run("repair", { selection: ["c1"] });
    expect(h.transcript()).toBe("r2");
  });

  it("cancelling during the third of five sources changes nothing and removes what was made", async () => {
    const doc = project();
    doc.tracks = [
      track(
        "t1",
        ["s1", "s2", "s3", "s4", "s5"].map((s, i) => clip(`c${i}`, s, i * 5)),
      ),
    ];
    const h = harness(doc);
    h.state.beforeCall = (i) => {
      if (i === 2) h.cancel();
    };
    const before = h.core.doc.value;
    expect(await h.run("autoFix")).toBe(false);
    expect(h.calls).toHaveLength(3);
    expect(h.core.doc.value).toBe(before);
    expect(h.core.histView.value.rows).toEqual([]);
    expect(h.removed).toEqual(["r1", "r2", "r3"]);
    expect(h.ends).toEqual([{ status: "cancelled" }]);
    expect(h.toasts).toEqual(["Processing cancelled"]);
  });

  it("a failure shows the tool's message with the translated error and changes nothing", async () => {
    const h = harness();
    h.state.answer = (command, req) => {
      if (req.sourceId === "s2") throw "err.sourceNotFound";
      return { source: info(command === "repair_audio" ? "r1" : "x"), stats: { clicks: 0, spikes: 0 } };
    };
    const before = h.core.doc.value;
    expect(await h.run("repair", { selection: ["c1"] })).toBe(false);
    expect(h.core.doc.value).toBe(before);
    expect(h.removed).toEqual(["r1"]);
    const e = "The audio for this clip isn't loaded. Relink the file and try again.";
    expect(h.ends).toEqual([{ status: "failed", detail: e }]);
    expect(h.toasts).toEqual([`Repair failed: ${e}`]);
    // A core answer that is a cancellation counts as one.
    const c = harness();
    c.state.answer = () => {
      throw "cancelled";
    };
    await c.run("denoise");
    expect(c.toasts).toEqual(["Processing cancelled"]);
  });

  it.each([
    ["autoFix", "Enhance audio failed"],
    ["repair", "Repair failed"],
    ["denoise", "Noise reduction failed"],
  ] as const)("%s refused for memory says what it needs and changes nothing", async (tool, failed) => {
    const h = harness();
    h.state.answer = () => {
      throw "err.notEnoughMemory need=8.5 free=5.1";
    };
    const before = h.core.doc.value;
    expect(await h.run(tool, { selection: ["c1"] })).toBe(false);
    expect(h.core.doc.value).toBe(before);
    expect(h.core.histView.value.rows).toEqual([]);
    const e =
      "Not enough memory for this: it needs 8.5 GB and 5.1 GB is free. Close other programs or work on a shorter part, then try again.";
    expect(h.ends).toEqual([{ status: "failed", detail: e }]);
    expect(h.toasts).toEqual([`${failed}: ${e}`]);
  });

  it("refuses while another job blocks and without a track with audio", async () => {
    const h = harness();
    h.setBusy(true);
    expect(await h.run("autoFix")).toBe(false);
    h.setBusy(false);
    expect(await h.run("denoise", { trackId: "t4" })).toBe(false);
    expect(h.toasts).toEqual([
      "Wait until the current job is done, then try again.",
      "Select a voice track with audio",
    ]);
    expect(h.calls).toEqual([]);
    expect(h.ends).toEqual([]);
  });

  it("nothing to repair has its own message", async () => {
    const h = harness();
    h.state.answer = (_c, req) => ({
      source: info(`x${String(req.sourceId)}`),
      stats: { clicks: 0, spikes: 0 },
    });
    await h.run("repair");
    expect(h.toasts).toEqual(["No clicks or pops found to repair"]);
  });
});

describe("applying runs", () => {
  it("builds new records and leaves the old document alone", () => {
    const doc = project();
    const frozen = JSON.stringify(doc);
    const next = applyRuns(
      doc,
      "autoFix",
      ["t2"],
      [
        {
          sourceId: "s3",
          input: "s3",
          result: {
            kind: "autoFix",
            source: info("f1"),
            report: {
              lufsBefore: -20,
              lufsAfter: -16,
              denoised: false,
              leveled: false,
              clicks: 0,
              spikes: 0,
            },
          },
        },
      ],
    );
    expect(JSON.stringify(doc)).toBe(frozen);
    expect(next.tracks[0]).toBe(doc.tracks[0]);
    expect(next.tracks[1]!.clips[0]!.sourceId).toBe("f1");
    expect(next.fixMatchVol.s3).toBeCloseTo(Math.pow(10, 4 / 20), 12);
  });
});
