import { beforeEach, describe, expect, it, vi } from "vitest";
import { newProject, resetIdCounterForTests, type Clip, type Doc, type Track } from "../../document/model";
import { PageCore } from "../../document/store";
import { startAssistant, runToolCall, toolDefinitions, type ToolResult } from "./calls";
import { coreAssistantHost, type HostParts } from "./coreHost";
import type { ExportAnswer, ExportRequest } from "./host";
import { roundHalfUp } from "./numbers";
import { setCurrentLang, t } from "../../platform/i18n";
import { INSTRUCTIONS, TOOLS } from "./tools";
import {
  keepTranscriptWhileReachable,
  resetTranscriptForTests,
  transcript,
} from "../../tools/transcript/state";

function clip(id: string, start: number, dur: number, extra: Partial<Clip> = {}): Clip {
  return {
    id,
    name: id,
    sourceId: "s1",
    start,
    off: 1,
    dur,
    src: 10,
    gain: 1,
    fadeIn: 0,
    fadeOut: 0,
    ...extra,
  };
}

function docWith(clips: Clip[][]): Doc {
  const d = newProject("Show");
  const tracks: Track[] = d.tracks.map((t, i) => ({ ...t, clips: clips[i] ?? [] }));
  return {
    ...d,
    tracks,
    sources: {
      s1: { id: "s1", path: "/audio/voice.wav", durationSec: 10, channels: 2, sampleRate: 48000, peaks: [] },
    },
    markers: [{ id: "m1", t: 1.23456, name: "Intro" }],
  };
}

interface Rig {
  core: PageCore;
  calls: { command: string; args: Record<string, unknown> | undefined }[];
  exports: ExportRequest[];
  call(name: string, args?: unknown): Promise<ToolResult>;
  ok(name: string, args?: unknown): Promise<Record<string, unknown>>;
  error(name: string, args?: unknown): Promise<string>;
}

const SCRATCH = "/tmp/morvane-mcp-0/check-0123456789abcdef.wav";
const REMOVED = [SCRATCH, `${SCRATCH}.report.txt`, `${SCRATCH}.report.json`];

function rig(doc: Doc, parts: Partial<HostParts> = {}): Rig {
  const core = new PageCore({
    invoke: () => Promise.resolve(null),
    initial: doc,
    requestFrame: () => 0,
    cancelFrame: () => undefined,
  });
  const calls: Rig["calls"] = [];
  const exports: ExportRequest[] = [];
  const host = coreAssistantHost(core, {
    playhead: () => 2.5,
    importFiles: () => Promise.resolve([]),
    removeNoise: () => Promise.resolve(true),
    exportMix: (r) => {
      exports.push(r);
      return Promise.resolve({ durationSec: 12.3456, measuredLufs: -16.04, truePeakDbtp: -1.5 });
    },
    invoke: (command, args) => {
      calls.push({ command, args });
      if (command === "mcp_scratch_path")
        return Promise.resolve("/tmp/morvane-mcp-0/check-0123456789abcdef.wav");
      if (command === "mcp_export_dir") return Promise.resolve("/home/u/Music/Morvane");
      return Promise.resolve(true);
    },
    text: (key) => (key === "voice.mixLabel" ? "Mix" : key),
    trackName: (n) => `Track ${n}`,
    now: () => new Date(Date.UTC(2024, 2, 5, 14, 7, 9)),
    ...parts,
  });
  const call = (name: string, args: unknown = {}) => runToolCall(host, name, args);
  return {
    core,
    calls,
    exports,
    call,
    async ok(name, args) {
      const r = await call(name, args);
      expect(r.isError, r.content[0]?.text).toBeUndefined();
      expect(JSON.parse(r.content[0]!.text)).toEqual(r.structuredContent);
      return r.structuredContent as Record<string, unknown>;
    },
    async error(name, args) {
      const r = await call(name, args);
      expect(r.isError).toBe(true);
      expect(r.structuredContent).toBeUndefined();
      return r.content[0]!.text;
    },
  };
}

const labels = (core: PageCore) => core.histView.peek().rows.map((r) => r.k);

beforeEach(() => resetIdCounterForTests(100));

describe("registration", () => {
  it("subscribes first, then registers the 18 tools in order with the instructions", async () => {
    const order: string[] = [];
    const invoke = vi.fn((command: string) => {
      order.push(command);
      return Promise.resolve(null);
    });
    const listen = vi.fn((event: string) => {
      order.push("listen " + event);
      return Promise.resolve(() => undefined);
    });
    const r = rig(docWith([]));
    startAssistant({ invoke, listen }, coreAssistantHost(r.core, {} as HostParts));
    await vi.waitFor(() => expect(invoke).toHaveBeenCalled());
    expect(order).toEqual(["listen mcp://call", "mcp_register_tools"]);
    const { tools, instructions } = invoke.mock.calls[0]![1 as 0] as unknown as {
      tools: ReturnType<typeof toolDefinitions>;
      instructions: string;
    };
    expect(tools.map((t) => t.name)).toEqual([
      "get_project",
      "import_audio",
      "add_track",
      "set_track",
      "move_clip",
      "trim_clip",
      "split_clip",
      "delete_clips",
      "set_fades",
      "set_clip_gain",
      "set_volume_automation",
      "set_voice_chain",
      "remove_noise",
      "check_audio",
      "export",
      "send_to_velquist",
      "undo",
      "redo",
    ]);
    expect(Object.keys(tools[0]!)).toEqual(["name", "title", "description", "inputSchema", "annotations"]);
    expect(instructions.split("\n")).toHaveLength(7);
    expect(instructions).toBe(INSTRUCTIONS);
    expect(instructions).toContain("open on this computer");
    expect(instructions.split("\n")[4]).toBe("3) remove_noise cleans a voice track with the on-device AI.");
  });

  it("gives each tool its hints, schema and required arguments", () => {
    const defs = Object.fromEntries(toolDefinitions().map((d) => [d.name, d]));
    const sets: [string[], object][] = [
      [["get_project", "check_audio"], { readOnlyHint: true, destructiveHint: false, openWorldHint: false }],
      [
        [
          "set_track",
          "move_clip",
          "trim_clip",
          "set_fades",
          "set_clip_gain",
          "set_volume_automation",
          "set_voice_chain",
          "remove_noise",
          "undo",
          "redo",
        ],
        { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false },
      ],
      [
        ["import_audio", "add_track", "split_clip"],
        { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false },
      ],
      [
        ["delete_clips"],
        { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: false },
      ],
      [
        ["export", "send_to_velquist"],
        { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false },
      ],
    ];
    for (const [names, hints] of sets) for (const n of names) expect(defs[n]!.annotations, n).toEqual(hints);
    expect(defs.split_clip!.inputSchema).toMatchObject({
      type: "object",
      required: ["clip_id", "at"],
      additionalProperties: false,
    });
    expect(defs.get_project!.inputSchema).toEqual({
      type: "object",
      properties: {},
      required: [],
      additionalProperties: false,
    });
    expect(defs.set_track!.inputSchema.properties).toMatchObject({
      mute: { type: "boolean" },
      pan: { type: "number", description: "-1 (left) .. 1 (right)." },
    });
    expect(defs.undo!.description).toBe("Undo the last change (yours or the user's), exactly like Ctrl+Z.");
    expect(TOOLS).toHaveLength(18);
  });

  it("answers every call once with the tool's result", async () => {
    let handler: ((e: { payload: { callId: string; name: string; arguments?: unknown } }) => void) | null =
      null;
    const invoke = vi.fn(() => Promise.resolve(null));
    const listen = vi.fn((_e: string, h: typeof handler) => {
      handler = h;
      return Promise.resolve(() => undefined);
    });
    const r = rig(docWith([]));
    startAssistant(
      { invoke, listen: listen as never },
      coreAssistantHost(r.core, { playhead: () => 0 } as HostParts),
    );
    await vi.waitFor(() => expect(handler).not.toBeNull());
    handler!({ payload: { callId: "call-1-a", name: "nope" } });
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith("mcp_call_result", expect.anything()));
    const [, args] = invoke.mock.calls.find((c) => (c as unknown[])[0] === "mcp_call_result") as unknown as [
      string,
      { callId: string; result: ToolResult },
    ];
    expect(args.callId).toBe("call-1-a");
    expect(args.result).toEqual({
      content: [{ type: "text", text: "Unknown tool nope. Call tools/list for the tools Morvane has." }],
      isError: true,
    });
  });
});

describe("numbers and arguments", () => {
  it.each([
    [1.0005, 3, 1.001],
    [2.675, 2, 2.68],
    [-0.125, 2, -0.12],
    [-0.05, 1, 0],
    [6.0206, 2, 6.02],
    [-16.04, 1, -16],
  ])("rounds %f to %i places half up", (x, d, want) => expect(roundHalfUp(x, d)).toBe(want));

  it.each([
    ["set_clip_gain", { clip_id: "c1" }, "gain_db is required (a number)."],
    ["set_clip_gain", { clip_id: "c1", gain_db: "3" }, "gain_db must be a number."],
    ["set_clip_gain", { clip_id: 4, gain_db: 3 }, "clip_id must be a string."],
    ["set_clip_gain", { clip_id: "", gain_db: 3 }, "clip_id is required (a string)."],
    ["set_track", { track_id: "t101", mute: "yes" }, "mute must be true or false."],
    ["delete_clips", { clip_ids: [] }, "clip_ids must be a non-empty list of strings."],
    ["delete_clips", { clip_ids: ["c1", 2] }, "clip_ids must be a non-empty list of strings."],
    ["import_audio", { paths: ["a.wav"] }, "paths must be absolute (start with /)."],
    ["set_clip_gain", { clip_id: "c9", gain_db: 3 }, "No clip c9. Call get_project for the clip ids."],
    ["set_track", { track_id: "t9" }, "No track t9. Call get_project for the track ids."],
    ["move_clip", { clip_id: "c1" }, "Give start, track_id or both."],
    ["set_fades", { clip_id: "c1" }, "Give fade_in, fade_out or both."],
    [
      "move_clip",
      { clip_id: "lk", start: 1 },
      "Clip lk is locked in Morvane. Ask the user to unlock it first.",
    ],
    [
      "delete_clips",
      { clip_ids: ["c1", "lk"] },
      "Clip lk is locked in Morvane. Ask the user to unlock it first.",
    ],
    ["split_clip", { clip_id: "c1", at: 1.005 }, "at must be inside the clip (1..5 s)."],
    ["split_clip", { clip_id: "c1", at: 4.996 }, "at must be inside the clip (1..5 s)."],
    [
      "trim_clip",
      { clip_id: "c1", start: 3, end: 2 },
      "The clip would be shorter than 10 ms. Use delete_clips to remove it.",
    ],
    ["set_volume_automation", { track_id: "t101", points: {} }, "points must be a list of {time, db}."],
    [
      "set_volume_automation",
      { track_id: "t101", points: [{ time: 1 }] },
      "Each point needs a numeric time and db.",
    ],
    ["remove_noise", { track_id: "t103" }, "The track has no clips."],
    ["export", { format: "mp3" }, "format must be wav, m4a or flac."],
    ["undo", {}, "Nothing to undo."],
    ["redo", {}, "Nothing to redo."],
  ])("%s %j → %s", async (name, args, message) => {
    const r = rig(docWith([[clip("c1", 1, 4), clip("lk", 6, 1, { locked: true })]]));
    expect(await r.error(name, args)).toBe(message);
    expect(labels(r.core)).toEqual([]);
  });
});

describe("reading the project", () => {
  it("summarizes tracks, clips, sources and markers with rounded numbers", async () => {
    const r = rig(docWith([[clip("c1", 1.23456, 4, { gain: 0.5, fadeIn: 0.25, locked: true })]]));
    const p = await r.ok("get_project");
    expect(p).toMatchObject({ name: "Show", duration: 5.235, playhead: 2.5, undo_steps: 0, redo_steps: 0 });
    expect((p.clips as unknown[])[0]).toEqual({
      id: "c1",
      name: "c1",
      track_id: "t101",
      source_id: "s1",
      start: 1.235,
      end: 5.235,
      source_offset: 1,
      gain_db: -6.02,
      fade_in: 1,
      fade_out: 0,
      locked: true,
    });
    expect(Object.keys((p.clips as object[])[0]!)).toEqual([
      "id",
      "name",
      "track_id",
      "source_id",
      "start",
      "end",
      "source_offset",
      "gain_db",
      "fade_in",
      "fade_out",
      "locked",
    ]);
    expect((p.tracks as unknown[])[0]).toEqual({
      id: "t101",
      name: "Track 1",
      kind: "voice",
      volume_db: 0,
      pan: 0,
      mute: false,
      solo: false,
      effects: [],
      volume_automation: [],
      clips: ["c1"],
    });
    expect(p.sources).toEqual([
      { id: "s1", file: "voice.wav", duration: 10, channels: 2, sample_rate: 48000 },
    ]);
    expect(p.markers).toEqual([{ id: "m1", time: 1.235, name: "Intro" }]);
  });
});

describe("editing", () => {
  it("adds a track as one undo step that undo removes", async () => {
    const r = rig(docWith([]));
    const { track } = (await r.ok("add_track", { name: "Voice" })) as { track: { id: string; name: string } };
    expect(track.name).toBe("Voice");
    expect(r.core.doc.peek().tracks.map((t) => t.name)).toEqual(["Track 1", "Track 2", "Track 3", "Voice"]);
    expect(labels(r.core)).toEqual(["history.addTrack"]);
    const after = await r.ok("undo");
    expect((after.tracks as unknown[]).length).toBe(3);
    expect(after).toMatchObject({ undo_steps: 0, redo_steps: 1 });
    await r.ok("redo");
    expect(r.core.doc.peek().tracks.at(-1)!.name).toBe("Voice");
  });

  it.each([
    [{ volume_db: 10 }, { volume_db: 6.02 }],
    [{ volume_db: -60 }, { volume_db: -120 }],
    [{ volume_db: -75 }, { volume_db: -120 }],
    [
      { volume_db: -6, pan: -3 },
      { volume_db: -6, pan: -1 },
    ],
    [
      { name: "Host", mute: true, solo: true },
      { name: "Host", mute: true, solo: true },
    ],
  ])("set_track %j gives %j", async (args, want) => {
    const r = rig(docWith([]));
    const { track } = await r.ok("set_track", { track_id: "t101", ...args });
    expect(track).toMatchObject(want);
    expect(labels(r.core)).toEqual(["history.trackSettings"]);
  });

  it("drops the history entry of a set_track that changed nothing at the next undo", async () => {
    const r = rig(docWith([]));
    await r.ok("set_track", { track_id: "t101", name: "A" });
    await r.ok("set_track", { track_id: "t101" });
    expect(labels(r.core)).toHaveLength(2);
    await r.ok("undo");
    expect(r.core.doc.peek().tracks[0]!.name).toBe("Track 1");
    expect(r.core.histView.peek()).toMatchObject({ pos: 0 });
  });

  it("moves a clip to a start and another track, appended at its end", async () => {
    const r = rig(docWith([[clip("c1", 1, 4)], [clip("c2", 0, 1)]]));
    const changes = await r.ok("move_clip", { clip_id: "c1", start: -3, track_id: "t102" });
    expect(r.core.doc.peek().tracks[1]!.clips.map((c) => [c.id, c.start])).toEqual([
      ["c2", 0],
      ["c1", 0],
    ]);
    expect(changes).toEqual({
      changed: [expect.objectContaining({ id: "c1", track_id: "t102", start: 0 })],
      removed: [],
    });
    expect(labels(r.core)).toEqual(["history.moveClip"]);
  });

  it("trims within the source and keeps fades in seconds", async () => {
    // Clip 1..5 s, source offset 1: the source spans 0..10 s on the timeline.
    const r = rig(docWith([[clip("c1", 1, 4, { fadeIn: 0.25, fadeOut: 0.25 })]]));
    const { changed } = (await r.ok("trim_clip", { clip_id: "c1", start: -2, end: 30 })) as {
      changed: object[];
    };
    expect(changed[0]).toMatchObject({ start: 0, end: 10, source_offset: 0, fade_in: 1, fade_out: 1 });
    expect(labels(r.core)).toEqual(["history.trim"]);
  });

  it("splits into two halves with the fades divided", async () => {
    const r = rig(docWith([[clip("c1", 1, 4, { fadeIn: 0.25, fadeOut: 0.25 })]]));
    const { changed, removed } = (await r.ok("split_clip", { clip_id: "c1", at: 2 })) as {
      changed: Record<string, unknown>[];
      removed: string[];
    };
    expect(removed).toEqual([]);
    expect(changed.map((c) => [c.id, c.start, c.end, c.source_offset, c.fade_in, c.fade_out])).toEqual([
      ["c1", 1, 2, 1, 1, 0],
      ["c104", 2, 5, 2, 0, 1],
    ]);
    const [left, right] = r.core.doc.peek().tracks[0]!.clips;
    expect(left!.autoFadeOut).toBe(false);
    expect(right!.autoFadeIn).toBe(false);
  });

  it("deletes clips, each once", async () => {
    const r = rig(docWith([[clip("c1", 1, 1), clip("c2", 3, 1)]]));
    expect(await r.ok("delete_clips", { clip_ids: ["c1", "c1"] })).toEqual({ changed: [], removed: ["c1"] });
    expect(labels(r.core)).toEqual(["history.deleteClip"]);
  });

  it.each([
    [{ fade_in: 3, fade_out: 3 }, 3, 1],
    [{ fade_in: 0 }, 0, 1],
    [{ fade_out: 9 }, 1, 3],
    [{ fade_in: 3.5 }, 3.5, 0.5],
  ])("set_fades %j on a 4 s clip gives %f and %f", async (args, fin, fout) => {
    const r = rig(
      docWith([
        [
          clip("c1", 1, 4, {
            fadeIn: 0.25,
            fadeOut: 0.25,
            autoFadeIn: true,
            autoFadeOut: true,
            locked: true,
          }),
        ],
      ]),
    );
    const { changed } = (await r.ok("set_fades", { clip_id: "c1", ...args })) as { changed: object[] };
    expect(changed[0]).toMatchObject({ fade_in: fin, fade_out: fout });
    const c = r.core.doc.peek().tracks[0]!.clips[0]!;
    expect(c.autoFadeIn).toBe("fade_in" in args ? false : true);
    expect(c.autoFadeOut).toBe("fade_out" in args ? false : true);
  });

  it("sets a clip's gain within -60..12 dB", async () => {
    const r = rig(docWith([[clip("c1", 1, 4)]]));
    await r.ok("set_clip_gain", { clip_id: "c1", gain_db: 20 });
    expect(r.core.doc.peek().tracks[0]!.clips[0]!.gain).toBeCloseTo(10 ** (12 / 20));
    await r.ok("set_clip_gain", { clip_id: "c1", gain_db: -60 });
    expect(r.core.doc.peek().tracks[0]!.clips[0]!.gain).toBe(0);
  });

  it("replaces the volume curve, sorted and relative to the fader", async () => {
    const r = rig(docWith([]));
    const { track } = (await r.ok("set_volume_automation", {
      track_id: "t101",
      points: [
        { time: 4, db: -60 },
        { time: -1, db: 12 },
        { time: 2, db: -6 },
      ],
    })) as { track: { volume_automation: unknown } };
    expect(track.volume_automation).toEqual([
      { time: 0, db: 6.02 },
      { time: 2, db: -6 },
      { time: 4, db: -120 },
    ]);
    await r.ok("set_volume_automation", { track_id: "t101", points: [] });
    expect(r.core.doc.peek().tracks[0]!.volPoints).toBeUndefined();
    expect(labels(r.core)).toEqual(["history.trackVolCurve", "history.trackVolCurve"]);
  });

  it("puts the voice chain on and switches only existing records off", async () => {
    const r = rig(docWith([]));
    const on = (await r.ok("set_voice_chain", { track_id: "t101", strength: 2 })) as {
      track: { effects: string[] };
    };
    expect(on.track.effects).toEqual(["eq", "gate", "comp", "deesser"]);
    const off = (await r.ok("set_voice_chain", { track_id: "t101", strength: -1 })) as {
      track: { effects: string[] };
    };
    expect(off.track.effects).toEqual([]);
    expect(r.core.doc.peek().tracks[0]!.eq?.enabled).toBe(false);
    await r.ok("set_voice_chain", { track_id: "t102", strength: -1 });
    expect(r.core.doc.peek().tracks[1]!.eq).toBeUndefined();
  });
});

describe("flows and renders", () => {
  it("import_audio lists only the clips its own import placed", async () => {
    const r = rig(docWith([[clip("c1", 0, 1)]]), {
      importFiles: (paths) => {
        // The user drops a clip of their own while the import runs.
        r.core.edit((d) => ({
          ...d,
          tracks: d.tracks.map((t, i) => (i === 1 ? { ...t, clips: [clip("mine", 0, 1)] } : t)),
        }));
        r.core.edit((d) => ({
          ...d,
          tracks: d.tracks.map((t, i) =>
            i === 0 ? { ...t, clips: [...t.clips, clip("new1", 2, 1), clip("new2", 3, 1)] } : t,
          ),
        }));
        expect(paths).toEqual(["/a.wav", "/b.wav"]);
        return Promise.resolve(["new1", "new2"]);
      },
    });
    const { added } = (await r.ok("import_audio", { paths: ["/a.wav", "/b.wav"], start: 2 })) as {
      added: { id: string }[];
    };
    expect(added.map((c) => c.id)).toEqual(["new1", "new2"]);
    const none = rig(docWith([]));
    expect(await none.error("import_audio", { paths: ["/x.wav"] })).toBe(
      "Nothing was imported. Check that the files exist and are audio, then retry.",
    );
  });

  it("remove_noise reports a run that did not finish", async () => {
    const r = rig(docWith([[clip("c1", 0, 1)]]), {
      removeNoise: (_t, s) => Promise.resolve(s === 0.5 ? false : true),
    });
    expect(await r.error("remove_noise", { track_id: "t101" })).toBe(
      "Noise removal did not finish (cancelled or failed). Read the project and retry if the user wants it.",
    );
    expect(await r.ok("remove_noise", { track_id: "t101", strength: 3 })).toMatchObject({
      track: { id: "t101" },
    });
  });

  it.each([
    [{ start: 5 }, { measuredLufs: -16.04, truePeakDbtp: -1 }, undefined, -16, -1, []],
    [
      { start: 1, end: 4 },
      { estimatedOutputLufs: -30, truePeakDbtp: -0.54 },
      [1, 4],
      -30,
      -0.5,
      [
        "True peak -0.5 dBTP is above -1: export with a limiter or lower the loudest track.",
        "Very quiet (-30 LUFS): export normalizes to the target, or raise the faders.",
      ],
    ],
    [{}, { measuredLufs: -8.96, truePeakDbtp: null }, undefined, -9, null, []],
    [
      {},
      { measuredLufs: -8.94 },
      undefined,
      -8.9,
      null,
      ["Very loud (-8.9 LUFS): lower the faders before export."],
    ],
  ] as [object, ExportAnswer, number[] | undefined, number, number | null, string[]][])(
    "check_audio %j measures %j",
    async (args, answer, range, lufs, tp, issues) => {
      const r = rig(docWith([]), { exportMix: () => Promise.resolve({ durationSec: 12.3456, ...answer }) });
      const m = await r.ok("check_audio", args);
      expect(m).toEqual({ duration: 12.346, integrated_lufs: lufs, true_peak_dbtp: tp, issues });
      expect(r.calls.map((c) => c.command)).toEqual([
        "mcp_scratch_path",
        ...REMOVED.map(() => "mcp_remove_scratch"),
      ]);
      void range;
    },
  );

  it("check_audio asks the core to measure (a report beside the scratch file) and removes all three files", async () => {
    const r = rig(docWith([]));
    await r.ok("check_audio", { start: 1, end: 4 });
    expect(r.exports[0]).toEqual({
      format: "WAV",
      sampleRate: 48000,
      bitDepth: 24,
      path: "/tmp/morvane-mcp-0/check-0123456789abcdef.wav",
      writeReport: true,
      rangeStart: 1,
      rangeEnd: 4,
    });
    expect(r.calls.filter((c) => c.command === "mcp_remove_scratch").map((c) => c.args?.path)).toEqual(
      REMOVED,
    );
  });

  it.each([
    ["an empty timeline", "err.nothingToExport", "There's nothing to export — the timeline is empty."],
    ["an empty range", "nothing to measure", "There's nothing to export — the timeline is empty."],
    [
      "another failure",
      "export task failed: boom",
      "check_audio failed in Morvane: export task failed: boom. Read the project (get_project) before you retry.",
    ],
  ])("check_audio on %s answers what the user must do, and still removes the files", async (_, e, want) => {
    setCurrentLang("en");
    const failing = rig(docWith([]), { exportMix: () => Promise.reject(e), text: (k) => t(k) });
    expect(await failing.error("check_audio")).toBe(want);
    expect(failing.calls.filter((c) => c.command === "mcp_remove_scratch").map((c) => c.args?.path)).toEqual(
      REMOVED,
    );
  });

  it.each([
    ["get_project", { track_id: "t101" }, "get_project takes no arguments; leave out track_id."],
    ["undo", { steps: 2 }, "undo takes no arguments; leave out steps."],
    ["check_audio", { target_lufs: -16 }, "check_audio has no argument target_lufs. It takes start, end."],
    [
      "set_fades",
      { clip_id: "c1", fade: 1 },
      "set_fades has no argument fade. It takes clip_id, fade_in, fade_out.",
    ],
  ])("%s refuses arguments its schema forbids: %j", async (name, args, want) => {
    const r = rig(docWith([[clip("c1", 0, 4)]]));
    expect(await r.error(name, args)).toBe(want);
    expect(r.calls).toEqual([]);
    expect(r.exports).toEqual([]);
    expect(labels(r.core)).toEqual([]);
  });

  it.each([
    [{ target_lufs: null, format: "WAV" }, { format: "WAV", bitDepth: 24 }, "wav"],
    [
      { target_lufs: -40, format: "flac" },
      { format: "FLAC", bitDepth: 24, targetLufs: -30, limiter: true },
      "flac",
    ],
    [{}, { format: "AAC", bitrate: 192, targetLufs: -16, limiter: true }, "m4a"],
    [{ master: true, target_lufs: -20 }, { format: "AAC", master: true, targetLufs: -20 }, "m4a"],
    [{ master: true, target_lufs: null }, { format: "AAC", master: true, targetLufs: -14 }, "m4a"],
  ])("export %j sends %j", async (args, want, ext) => {
    const r = rig(docWith([]), {
      exportMix: (req) => (r.exports.push(req), Promise.resolve({ durationSec: 3 })),
    });
    const out = await r.ok("export", { name: "Ep 1: a/b\\c", ...args });
    const request = r.exports[0]!;
    expect(request).toMatchObject({ ...want, sampleRate: 48000, writeReport: false });
    expect(request.limiter === undefined && !("limiter" in want)).toBe(!("limiter" in want));
    if (!("targetLufs" in want)) expect(request.targetLufs).toBeUndefined();
    expect(out).toMatchObject({ duration: 3, integrated_lufs: null, true_peak_dbtp: null });
    expect(out.path).toMatch(
      new RegExp(`^/home/u/Music/Morvane/Ep 1- a-b-c 2024-03-05-14-07-09( \\d+)?\\.${ext}$`),
    );
  });

  it("never names two exports alike", async () => {
    const r = rig(docWith([]));
    const a = (await r.ok("export", { name: "Same" })).path;
    const b = (await r.ok("export", { name: "Same" })).path;
    expect(b).not.toBe(a);
    expect(b).toBe(String(a).replace(/\.m4a$/, " 2.m4a"));
    expect((await r.ok("export", { name: " / " })).path).toMatch(/\/- 2024-03-05-14-07-09/);
  });

  it("hands a track or the mix to Velquist and passes a failure on untranslated", async () => {
    const r = rig(docWith([]));
    expect(await r.ok("send_to_velquist", { track_id: "t102" })).toEqual({ sent: "t102" });
    expect(await r.ok("send_to_velquist")).toEqual({ sent: "mix" });
    expect(r.calls.map((c) => c.args)).toEqual([
      { req: { trackIndex: 1, label: "Track 2" } },
      { req: { trackIndex: null, label: "Show" } },
    ]);
    const failing = rig(docWith([]), { invoke: () => Promise.reject("err.velquistNotInstalled") });
    expect(await failing.error("send_to_velquist")).toBe(
      "send_to_velquist failed in Morvane: err.velquistNotInstalled. Read the project (get_project) before you retry.",
    );
  });
});

describe("delete_clips and the transcript", () => {
  beforeEach(() => resetTranscriptForTests());

  it("keeps the transcript while an undo can bring the last clip of its source back", async () => {
    const r = rig(docWith([[clip("c1", 0, 2), clip("c2", 3, 2)]]));
    const stop = keepTranscriptWhileReachable(r.core);
    try {
      transcript.value = { sourceId: "s1", segments: [] };
      await r.ok("delete_clips", { clip_ids: ["c1", "c2"] });
      expect(r.core.doc.peek().tracks[0]!.clips).toEqual([]);
      expect(transcript.peek()?.sourceId).toBe("s1");
      await r.ok("undo");
      expect(r.core.doc.peek().tracks[0]!.clips.map((c) => c.id)).toEqual(["c1", "c2"]);
      expect(transcript.peek()?.sourceId).toBe("s1");
      // Once no state can bring a clip of the source back, the transcript goes.
      await r.ok("redo");
      r.core.history.resetHistory();
      expect(transcript.peek()).toBeNull();
    } finally {
      stop();
    }
  });
});
