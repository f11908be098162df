// @vitest-environment node
import { describe, expect, it } from "vitest";
import { GraphSender } from "./graphSender";
import { buildEditGraph, type EditGraph } from "./editGraph";
import { newProject, type Clip, type Doc, type PluginSlot } from "./model";

function clip(extra: Partial<Clip> = {}): Clip {
  return {
    id: "c1",
    name: "x",
    sourceId: "s1",
    start: 0,
    off: 0,
    dur: 4,
    src: 4,
    gain: 1,
    fadeIn: 0,
    fadeOut: 0,
    ...extra,
  };
}

function docWith(clips: Clip[], extra: Partial<Doc> = {}): Doc {
  const d = newProject("p");
  return { ...d, tracks: [{ ...d.tracks[0]!, clips }], ...extra };
}

/** A sender driven by hand: frames run when `frame()` is called; calls resolve when told. */
function harness(opts: { delayMs?: number; fail?: boolean } = {}) {
  const calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  let frames: (() => void)[] = [];
  let clock = 0;
  const sender = new GraphSender({
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "set_edit_graph") {
        clock += opts.delayMs ?? 5;
        if (opts.fail) throw new Error("invalid type");
      }
      return null;
    },
    requestFrame: (cb) => frames.push(cb),
    cancelFrame: (h) => {
      frames[h - 1] = () => undefined;
    },
    now: () => clock,
    isPlaying: () => true,
  });
  const frame = async () => {
    const run = frames;
    frames = [];
    run.forEach((f) => f());
    await new Promise((r) => setTimeout(r, 0));
  };
  const sent = () => calls.filter((c) => c.cmd === "set_edit_graph").map((c) => c.args!.project as EditGraph);
  return { sender, calls, frame, sent };
}

describe("scheduling", () => {
  it("two edits in one frame send one graph, the second", async () => {
    const { sender, frame, sent } = harness();
    sender.build(docWith([clip({ gain: 0.5 })]));
    sender.build(docWith([clip({ gain: 0.25 })]));
    await frame();
    expect(sent()).toHaveLength(1);
    expect(sent()[0]!.tracks[0]!.clips[0]!.gain).toBe(0.25);
  });

  it("a change the graph does not carry sends nothing; undo sends the earlier graph again", async () => {
    const { sender, frame, sent } = harness();
    const a = docWith([clip()]);
    sender.build(a);
    await frame();
    sender.build({ ...a, tracks: [{ ...a.tracks[0]!, color: "#000000", height: 300 }] });
    await frame();
    expect(sent()).toHaveLength(1);
    const b = docWith([clip({ gain: 2 })]);
    sender.build(b);
    await frame();
    sender.build(a);
    await frame();
    expect(sent().map((g) => g.tracks[0]!.clips[0]!.gain)).toEqual([1, 2, 1]);
  });

  it("a load resends the same graph; a failed call is not retried", async () => {
    const { sender, frame, sent } = harness({ fail: true });
    const a = docWith([clip()]);
    sender.build(a);
    await frame();
    sender.build(a);
    await frame();
    expect(sent()).toHaveLength(1);
    sender.forgetLastSent();
    sender.build(a);
    await frame();
    expect(sent()).toHaveLength(2);
  });

  it("settle flushes the pending graph at once and waits for it; with nothing pending it sends nothing", async () => {
    const { sender, sent } = harness();
    await sender.settle();
    expect(sent()).toHaveLength(0);
    sender.build(docWith([clip()]));
    await sender.settle();
    expect(sent()).toHaveLength(1);
  });

  it("logs slow calls with the transport state", async () => {
    const { sender, frame, calls } = harness({ delayMs: 121 });
    sender.build(docWith([clip()]));
    await frame();
    expect(calls.map((c) => c.cmd)).toEqual(["set_edit_graph", "perf_log"]);
    expect(calls[1]!.args).toEqual({ line: "SLOW set_edit_graph 121 ms · playing=true" });
  });

  it("keeps meterOrder in the order of the last flushed graph", async () => {
    const { sender, frame } = harness();
    const d = newProject("p");
    sender.build(d);
    await frame();
    expect(sender.meterOrder).toEqual(d.tracks.map((t) => t.id));
    const reordered = { ...d, tracks: [...d.tracks].reverse() };
    sender.build(reordered);
    expect(sender.meterOrder).toEqual(d.tracks.map((t) => t.id));
    await frame();
    expect(sender.meterOrder).toEqual(reordered.tracks.map((t) => t.id));
  });
});

describe("building", () => {
  it("sends the loop length of a looping clip", () => {
    const g = (loop: boolean) =>
      buildEditGraph(docWith([clip({ loop, src: 12, off: 2, dur: 30 })])).tracks[0]!.clips[0]!.loopLen;
    expect(g(true)).toBe(10);
    expect(g(false)).toBe(0);
  });

  it("measures a span's unit in the clip's song beat, else the project beat", () => {
    const span = { id: "fx1", kind: "echo" as const, start: 1, dur: 1, amount: 1, beats: 0.5 };
    const withBpm = docWith([clip({ detectedBpm: 120, fx: [span] })]);
    expect(buildEditGraph(withBpm).tracks[0]!.fx[0]!.unit).toBe(0.25);
    const analysed = docWith([clip({ fx: [span] })]);
    expect(
      buildEditGraph(analysed, { s1: { bpm: 120, beatOffsetSec: 0, downbeatOffsetSec: 0 } }).tracks[0]!.fx[0]!
        .unit,
    ).toBe(0.25);
    const plain = docWith([clip({ fx: [span] })], { tempo: { ...newProject("p").tempo, bpm: 90 } });
    expect(buildEditGraph(plain).tracks[0]!.fx[0]!.unit).toBeCloseTo(0.5 * (60 / 90), 12);
  });

  it("sends spans at their shown positions, ordered, and leaves out muted clips' spans", () => {
    const doc = docWith([
      clip({
        id: "a",
        start: 10,
        off: 2,
        dur: 4,
        fx: [{ id: "f1", kind: "filter", start: 1, dur: 2, amount: 0.5, up: true, entry: false }],
      }),
      clip({ id: "b", start: 0, fx: [{ id: "f2", kind: "gate", start: 0, dur: 1, amount: 1 }] }),
      clip({ id: "m", muted: true, fx: [{ id: "f3", kind: "gate", start: 0, dur: 1, amount: 1 }] }),
      clip({ id: "", start: 20, fx: [{ id: "f4", kind: "reverse", start: 0, dur: 1, amount: 1 }] }),
    ]);
    const fx = buildEditGraph(doc).tracks[0]!.fx;
    expect(fx).toEqual([
      { clip: "b", kind: "gate", start: 0, dur: 1, amount: 1, unit: 0, roll: false, up: false, entry: false },
      {
        clip: "a",
        kind: "filter",
        start: 10,
        dur: 1,
        amount: 0.5,
        unit: 0,
        roll: false,
        up: true,
        entry: false,
      },
      { kind: "reverse", start: 20, dur: 1, amount: 1, unit: 0, roll: false, up: false, entry: false },
    ]);
    expect(buildEditGraph(doc).tracks[0]!.clips.find((c) => c.id === "m")!.muted).toBe(true);
  });

  it("sends only usable Audio Unit inserts and enabled modules", () => {
    const slot = (extra: Partial<PluginSlot>): PluginSlot => ({
      id: "s",
      name: "n",
      kind: "audio-unit",
      enabled: true,
      missing: false,
      componentType: "aufx",
      componentSubType: "abcd",
      manufacturer: "Appl",
      parameters: {},
      ...extra,
    });
    const d = newProject("p");
    const doc: Doc = {
      ...d,
      tracks: [
        {
          ...d.tracks[0]!,
          pluginSlots: [
            slot({ componentSubType: "good", parameters: { "3": 0.5 } }),
            slot({ kind: "lv2", componentSubType: "lv2a" }),
            slot({ enabled: false }),
            slot({ missing: true }),
            slot({ manufacturer: "App" }),
            slot({ kind: "session" }),
          ],
          eq: { enabled: false, highPassHz: 80, bands: [] },
          comp: { enabled: false, thresholdDb: -18, ratio: 3, attackMs: 12, releaseMs: 80, makeupDb: 0 },
          gate: { enabled: true, thresholdDb: -45, holdMs: 40, rangeDb: 60 },
        },
      ],
    };
    const t = buildEditGraph(doc).tracks[0]!;
    expect(t.audioUnits).toEqual([
      { componentType: "aufx", componentSubType: "good", manufacturer: "Appl", parameters: { "3": 0.5 } },
      { componentType: "aufx", componentSubType: "lv2a", manufacturer: "Appl", parameters: {} },
    ]);
    expect([t.eqEnabled, t.highPassHz, t.compressor, t.gate]).toEqual([
      false,
      80,
      null,
      { thresholdDb: -45, holdMs: 40, rangeDb: 60 },
    ]);
    expect(JSON.stringify(t)).not.toContain("#e8a87c");
  });
});
