// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  applyProject,
  buildProjectFile,
  checkProject,
  parseProject,
  projectSummary,
  saveName,
  serializeProject,
  sourceRequests,
  summarizeRecovery,
  mergeRecoveryLists,
  type ProjectObject,
} from "./projectFile";
import { matchesFingerprint } from "../document/fingerprint";
import { wholeClockText } from "../document/timeText";
import { newId, newProject, type Doc, type SourceEntry } from "../document/model";
import { fingerprintTexts } from "./fingerprintTexts";

function source(id: string, path: string, durationSec = 20, extra: Partial<SourceEntry> = {}): SourceEntry {
  return { id, path, durationSec, channels: 2, sampleRate: 48000, peaks: [0, 1], ...extra };
}

/** A document holding every kind of record the file carries. */
function fullDoc(): Doc {
  const base = newProject("Full");
  const sources: Record<string, SourceEntry> = {
    a: source("a", "/music/a.wav"),
    fixed: source("fixed", "/data/sources/fixed.wav"),
    orig: source("orig", "/music/orig.wav", 30, { channels: 1, sampleRate: 44100 }),
  };
  const [t0, t1, t2] = base.tracks as [Doc["tracks"][0], Doc["tracks"][0], Doc["tracks"][0]];
  return {
    ...base,
    sources,
    tracks: [
      {
        ...t0,
        vol: 0.8,
        pan: -0.25,
        mute: true,
        volPoints: [
          { t: 1, v: 0.5 },
          { t: 2, v: 1.5 },
        ],
        panPoints: [{ t: 1, v: -0.5 }],
        height: 200,
        eq: { enabled: true, highPassHz: 80, bands: [{ freq: 120, gainDb: 3, q: 0.9 }] },
        comp: { enabled: false, thresholdDb: -18, ratio: 3, attackMs: 12, releaseMs: 80, makeupDb: 0 },
        deesser: { enabled: true, freq: 6000, thresholdDb: -30, amountDb: 6 },
        gate: { enabled: true, thresholdDb: -45, holdMs: 40, rangeDb: 60 },
        delay: { enabled: true, timeMs: 250, feedback: 0.3, mix: 0.25 },
        reverb: { enabled: true, roomsize: 0.6, damp: 0.4, mix: 0.25 },
        recordArmed: true,
        inputMonitor: true,
        outputBusId: "bus7",
        sends: [{ busId: "bus7", gain: 1.2, enabled: false }],
        pluginSlots: [
          {
            id: "t1-au-1",
            name: "Vendor · EQ",
            kind: "audio-unit",
            enabled: true,
            missing: false,
            componentType: "aufx",
            componentSubType: "eqzz",
            manufacturer: "Vndr",
            parameters: { "0": 1.5 },
          },
        ],
        clips: [
          {
            id: "c-a",
            name: "Intro",
            note: "keep",
            color: "#e5645a",
            sourceId: "a",
            start: 1.5,
            off: 2,
            dur: 8,
            src: 20,
            gain: 1.25,
            eq: { lowDb: -3, highDb: 2 },
            fadeIn: 0.1,
            fadeOut: 0.2,
            fadeInCurve: 1,
            fadeOutCurve: -2,
            fadeInFamily: "linear",
            autoFadeIn: true,
            autoFadeOut: true,
            loop: true,
            muted: true,
            locked: true,
            groupId: "g11",
            gainPoints: [
              { t: 0, g: 1 },
              { t: 0.5, g: 2 },
            ],
            pan: 0.3,
            panPoints: [{ t: 0.25, p: -0.5 }],
            marks: [{ t: 3 }, { t: 4.5, note: "drop" }],
            fx: [
              { id: "fx1", kind: "filter", start: 2.5, dur: 1, amount: 0.7, up: false, entry: true },
              {
                id: "fx2",
                kind: "loop",
                start: 3,
                dur: 0.5,
                amount: 1,
                beats: 0.5,
                roll: true,
                entry: false,
              },
              { id: "fx3", kind: "echo", start: 4, dur: 1, amount: 0.4, beats: 2 },
            ],
            detectedBpm: 124,
            stretchRatio: 1.1,
            stretchOrigin: { sourceId: "orig", path: "/music/orig.wav", off: 0, dur: 30 },
            takeGroupId: "take9",
            takeNumber: 2,
          },
        ],
      },
      {
        ...t1,
        clips: [
          {
            id: "c-f",
            name: "Fixed",
            sourceId: "fixed",
            start: 0,
            off: 0,
            dur: 5,
            src: 20,
            gain: 1,
            fadeIn: 0,
            fadeOut: 0,
          },
        ],
      },
      t2,
    ],
    markers: [
      { id: "m1", t: 4, name: "Chapter 1" },
      { id: "m2", t: 1, name: "Cold open" },
    ],
    buses: [
      {
        id: "bus7",
        name: "Bus 1",
        color: "#6fd6c7",
        mute: false,
        vol: 0.9,
        pan: 0.1,
        reverb: { enabled: true, roomsize: 0.6, damp: 0.4, mix: 0.25 },
      },
    ],
    master: {
      compressor: {
        enabled: true,
        thresholdDb: -16,
        ratio: 1.5,
        attackMs: 30,
        releaseMs: 200,
        makeupDb: 1.5,
      },
      tiltLowDb: 0.5,
      tiltHighDb: 1,
    },
    masterGain: 1.4,
    tempo: {
      bpm: 124,
      numerator: 3,
      denominator: 4,
      subdivision: 4,
      enabled: true,
      autoDetected: true,
      gridChosen: true,
    },
    fixedOf: { fixed: "orig" },
    currentFix: { orig: "fixed" },
    fixMatchVol: { orig: 0.7 },
    abByTrack: {},
  };
}

/** Loads every path the file names from the sources of `doc`, as the open flow would. */
function loadFrom(doc: Doc, project: ProjectObject): Map<string, SourceEntry> {
  const loaded = new Map<string, SourceEntry>();
  for (const req of sourceRequests(project)) {
    const s = Object.values(doc.sources).find((x) => x.path === req.path);
    if (s) loaded.set(req.path, { ...s, id: newId("src") });
  }
  return loaded;
}

/** The document with ids replaced by stable names, so two loads compare equal. */
function canonical(doc: Doc): unknown {
  const srcName = (id: string) => doc.sources[id]!.path;
  const text = JSON.stringify({
    ...doc,
    sources: Object.values(doc.sources)
      .map((s) => ({ ...s, id: "" }))
      .sort((a, b) => a.path.localeCompare(b.path)),
  });
  const v = JSON.parse(text) as Doc;
  v.tracks = doc.tracks.map((t) => ({
    ...t,
    id: "",
    clips: t.clips.map((c) => ({
      ...c,
      id: "",
      sourceId: srcName(c.sourceId),
      fx: c.fx?.map((s) => ({ ...s, id: "" })),
      stretchOrigin: c.stretchOrigin && {
        ...c.stretchOrigin,
        sourceId: c.stretchOrigin.sourceId && srcName(c.stretchOrigin.sourceId),
      },
    })),
  }));
  v.markers = doc.markers.map((m) => ({ ...m, id: "" }));
  const remap = (m: Record<string, string>) =>
    Object.fromEntries(Object.entries(m).map(([k, x]) => [srcName(k), srcName(x)]));
  v.fixedOf = remap(doc.fixedOf);
  v.currentFix = remap(doc.currentFix);
  v.fixMatchVol = Object.fromEntries(Object.entries(doc.fixMatchVol).map(([k, x]) => [srcName(k), x]));
  v.abByTrack = {};
  return v;
}

describe("round trip", () => {
  it("a document with every record kind reads back equal", () => {
    const doc = fullDoc();
    const { project, dropped } = buildProjectFile(doc, { saveDir: "/projects" });
    expect(dropped).toBe(0);
    const parsed = parseProject(serializeProject(project));
    const { doc: back, offlineClips } = applyProject(parsed, {
      loaded: loadFrom(doc, parsed),
      filePath: "/projects/Full.morvn",
      fallbackName: "Project",
    });
    expect(offlineClips).toBe(0);
    expect(canonical(back)).toEqual(canonical({ ...doc, path: "/projects/Full.morvn" }));
    // Lineage came back, and with it the A/B state of the track playing the fixed source.
    expect(back.abByTrack).toEqual({ [back.tracks[1]!.id]: "fixed" });
    // A second save writes the same text.
    expect(serializeProject(buildProjectFile(back, { saveDir: "/projects" }).project)).toBe(
      serializeProject(project),
    );
  });

  it("writes members in the documented order with two-space indentation", () => {
    const text = serializeProject(buildProjectFile(fullDoc()).project);
    const top = Object.keys(JSON.parse(text));
    expect(top).toEqual([
      "version",
      "name",
      "master",
      "masterGain",
      "tempo",
      "buses",
      "tracks",
      "markers",
      "derived",
      "securityBookmarks",
    ]);
    expect(text.split("\n")[1]).toBe('  "version": 5,');
    const clip = JSON.parse(text).tracks[0].clips[0];
    expect(Object.keys(clip).slice(0, 6)).toEqual([
      "name",
      "note",
      "color",
      "sourcePath",
      "sourceMeta",
      "src",
    ]);
    expect(JSON.parse(text).markers).toEqual([
      { t: 4, name: "Chapter 1" },
      { t: 1, name: "Cold open" },
    ]);
  });

  it("keeps the members a newer build of the same file version wrote, and only those", () => {
    const doc = fullDoc();
    const written = buildProjectFile(doc, { saveDir: "/projects" }).project;
    const newer = { ...written, chapters: [{ t: 3, title: "Intro" }], loudnessGoal: -16 };
    const parsed = parseProject(serializeProject(newer));
    const opts = { loaded: loadFrom(doc, parsed), filePath: "/projects/Full.morvn", fallbackName: "P" };
    const back = applyProject(parsed, opts).doc;
    const saved = buildProjectFile(back, { saveDir: "/projects" }).project;
    expect(saved.chapters).toEqual([{ t: 3, title: "Intro" }]);
    expect(saved.loudnessGoal).toBe(-16);
    // What this build writes itself is its own, whatever the kept members say.
    const clash = parseProject(serializeProject({ ...written, name: "Mine", extra: 1 }));
    const rebuilt = applyProject(clash, { ...opts, loaded: loadFrom(doc, clash) }).doc;
    expect(rebuilt.kept).toEqual({ extra: 1 });
    expect(buildProjectFile({ ...rebuilt, name: "Renamed" }).project.name).toBe("Renamed");
    // An older file's leftovers are not carried on: its members were migrated.
    const older = parseProject(serializeProject({ ...written, version: 4, oldThing: true }));
    expect(applyProject(older, { ...opts, loaded: loadFrom(doc, older) }).doc.kept).toBeUndefined();
  });

  it("keeps the members a newer build wrote inside tracks and clips, through edits and saves", () => {
    type Written = Record<string, unknown> & { clips: Record<string, unknown>[] };
    const doc = fullDoc();
    const written = buildProjectFile(doc, { saveDir: "/projects" }).project;
    const tracks = structuredClone(written.tracks) as Written[];
    tracks[0]!.lane = { folded: true };
    tracks[0]!.clips[0]!.warp = [{ t: 0.5, to: 0.6 }];
    tracks[0]!.clips[0]!.name = "Theirs";
    tracks[1]!.clips[0]!.pitch = 2;
    const newer = parseProject(serializeProject({ ...written, tracks }));
    const opts = { loaded: loadFrom(doc, newer), filePath: "/projects/Full.morvn", fallbackName: "P" };
    const back = applyProject(newer, opts).doc;
    expect(back.tracks.map((t) => t.kept)).toEqual([{ lane: { folded: true } }, undefined, undefined]);
    expect(back.tracks[0]!.clips[0]!.kept).toEqual({ warp: [{ t: 0.5, to: 0.6 }] });

    // Saved again after an edit of this build's own members: the others come back unchanged, in
    // the same objects, and what this build writes is its own.
    const edited = {
      ...back,
      tracks: back.tracks.map((t, i) =>
        i === 0 ? { ...t, name: "Renamed", clips: t.clips.map((c) => ({ ...c, name: "Mine" })) } : t,
      ),
    };
    const saved = parseProject(serializeProject(buildProjectFile(edited, { saveDir: "/projects" }).project));
    const savedTracks = saved.tracks as Written[];
    expect(savedTracks[0]!.lane).toEqual({ folded: true });
    expect(savedTracks[0]!.name).toBe("Renamed");
    expect(savedTracks[0]!.clips[0]!.warp).toEqual([{ t: 0.5, to: 0.6 }]);
    expect(savedTracks[0]!.clips[0]!.name).toBe("Mine");
    expect(savedTracks[1]!.clips[0]!.pitch).toBe(2);
    expect(savedTracks[2]!).toEqual((written.tracks as Written[])[2]);

    // A file of an older version keeps none of them: its members were migrated.
    const older = parseProject(serializeProject({ ...written, version: 4, tracks }));
    const fromOlder = applyProject(older, { ...opts, loaded: loadFrom(doc, older) }).doc;
    expect(fromOlder.tracks[0]!.kept).toBeUndefined();
    expect(fromOlder.tracks[0]!.clips[0]!.kept).toBeUndefined();
  });

  it("leaves out clips whose source is gone and counts them", () => {
    const doc = fullDoc();
    const { project, dropped } = buildProjectFile({ ...doc, sources: { a: doc.sources.a! } });
    expect(dropped).toBe(1);
    expect((project.tracks as { clips: unknown[] }[]).map((t) => t.clips.length)).toEqual([1, 0, 0]);
  });

  it("writes derivation chains and bookmarks for the paths it names", () => {
    const doc = fullDoc();
    const { project } = buildProjectFile(doc, {
      bookmarks: { "/music/orig.wav": "BM-orig", "/elsewhere/x.wav": "BM-x", "/music/a.wav": "BM-a" },
    });
    expect(project.derived).toEqual([
      {
        path: "/data/sources/fixed.wav",
        from: "/music/orig.wav",
        kind: "fix",
        fromMeta: { durationSec: 30, channels: 1, sampleRate: 44100 },
        matchVol: 0.7,
      },
    ]);
    expect(project.securityBookmarks).toEqual({ "/music/a.wav": "BM-a", "/music/orig.wav": "BM-orig" });
  });
});

describe("project-relative paths", () => {
  const withRel = (): Doc => {
    const doc = fullDoc();
    doc.sources = {
      ...doc.sources,
      a: { ...doc.sources.a!, path: "/projects/media/a.wav", projectPath: "media/a.wav" },
    };
    return doc;
  };
  const written = (doc: Doc, saveDir?: string | null) =>
    (buildProjectFile(doc, { saveDir }).project.tracks as { clips: { sourcePath: string }[] }[])[0]!.clips[0]!
      .sourcePath;

  it("are written only when saving into the folder they are relative to", () => {
    expect(written(withRel(), "/projects")).toBe("media/a.wav");
    expect(written(withRel(), "/projects/")).toBe("media/a.wav");
    expect(written(withRel(), "/other")).toBe("/projects/media/a.wav");
    expect(written(withRel(), null)).toBe("/projects/media/a.wav");
  });

  it("a collected path given in the call wins", () => {
    const doc = withRel();
    const { project } = buildProjectFile(doc, { pathFor: { a: "media/a_1.wav" }, saveDir: "/x" });
    expect((project.tracks as { clips: { sourcePath: string }[] }[])[0]!.clips[0]!.sourcePath).toBe(
      "media/a_1.wav",
    );
  });

  it("a relative path read from a file becomes the source's projectPath", () => {
    const project = checkProject({
      version: 5,
      tracks: [{ clips: [{ sourcePath: "media/a.wav", start: 0, off: 0, dur: 1 }] }],
    });
    const { doc } = applyProject(project, {
      loaded: new Map([["media/a.wav", source("s-a", "/p/media/a.wav")]]),
      filePath: "/p/x.morvn",
      fallbackName: "Project",
    });
    expect(Object.values(doc.sources)[0]).toMatchObject({
      path: "/p/media/a.wav",
      projectPath: "media/a.wav",
    });
  });
});

describe("reading errors", () => {
  it.each([
    ["[]", "err.notAProject"],
    ["null", "err.notAProject"],
    ["x", "err.notAProject"],
    ['{"version":"5","tracks":[]}', "err.notAProject"],
    ['{"version":5,"tracks":{}}', "err.notAProject"],
    ['{"tracks":[]}', "err.notAProject"],
    ['{"version":6,"tracks":[]}', "err.projectTooNew"],
  ])("%s gives %s", (text, key) => {
    expect(() => parseProject(text)).toThrowError(key);
  });
  it("accepts older and odd numeric versions", () => {
    expect(parseProject('{"version":1,"tracks":[]}').version).toBe(1);
    expect(parseProject('{"version":4.5,"tracks":[]}').version).toBe(4.5);
  });
  it.each([
    ["a track that is not an object", [5]],
    ["clips that are not a list", [{ clips: {} }]],
    ["a clip without a source path", [{ clips: [{ start: 0 }] }]],
  ])("applying fails on %s", (_n, tracks) => {
    const project = checkProject({ version: 5, tracks });
    expect(() => applyProject(project, { loaded: new Map(), filePath: null, fallbackName: "P" })).toThrow();
  });
});

function applyOne(project: Record<string, unknown>, durationSec = 20) {
  const p = checkProject(project);
  const loaded = new Map(sourceRequests(p).map((r) => [r.path, source(newId("src"), r.path, durationSec)]));
  return applyProject(p, { loaded, filePath: "/p/Song.morvn", fallbackName: "Project" }).doc;
}

describe("migrations", () => {
  const clip = (extra: Record<string, unknown>) => ({
    sourcePath: "/a.wav",
    start: 0,
    off: 0,
    dur: 4,
    ...extra,
  });
  it("version 3 makes track curves relative to the fader", () => {
    const doc = applyOne({
      version: 3,
      tracks: [
        {
          vol: 0.5,
          pan: 0.5,
          volPoints: [
            { t: 0, v: 0.25 },
            { t: 1, v: 2 },
          ],
          panPoints: [
            { t: 0, v: 0.8 },
            { t: 1, v: -1 },
          ],
          clips: [],
        },
        { vol: 0, volPoints: [{ t: 0, v: 0.25 }], clips: [] },
      ],
    });
    expect(doc.tracks[0]!.volPoints).toEqual([
      { t: 0, v: 0.5 },
      { t: 1, v: 2 },
    ]);
    expect(doc.tracks[0]!.panPoints![0]!.v).toBeCloseTo(0.3, 9);
    expect(doc.tracks[0]!.panPoints![1]!.v).toBe(-1);
    expect(doc.tracks[1]!.volPoints).toEqual([{ t: 0, v: 0.25 }]);
  });
  it("version 3 also gets the clip migration of version 4", () => {
    const doc = applyOne({
      version: 3,
      tracks: [{ clips: [clip({ gain: 2, gainPoints: [{ t: 0, g: 3 }] })] }],
    });
    expect(doc.tracks[0]!.clips[0]!.gainPoints).toEqual([{ t: 0, g: 1.5 }]);
  });
  it("version 4 makes clip envelopes relative to the clip", () => {
    const doc = applyOne({
      version: 4,
      tracks: [
        {
          vol: 0.5,
          volPoints: [{ t: 0, v: 0.25 }],
          clips: [
            clip({
              gain: 2,
              gainPoints: [
                { t: 0.5, g: 12 },
                { t: 0, g: 3 },
              ],
              pan: 0.5,
              panPoints: [{ t: 0, p: -2 }],
            }),
            clip({ gain: 0, gainPoints: [{ t: 0, g: 3 }] }),
          ],
        },
      ],
    });
    const [a, b] = doc.tracks[0]!.clips as [Doc["tracks"][0]["clips"][0], Doc["tracks"][0]["clips"][0]];
    expect(a.gainPoints).toEqual([
      { t: 0, g: 1.5 },
      { t: 0.5, g: 4 },
    ]);
    expect(a.panPoints).toEqual([{ t: 0, p: -2 }]);
    expect(b.gainPoints).toEqual([{ t: 0, g: 3 }]);
    // Track curves are already relative from version 4 on.
    expect(doc.tracks[0]!.volPoints).toEqual([{ t: 0, v: 0.25 }]);
  });
  it("version 5 takes envelopes as written", () => {
    const doc = applyOne({
      version: 5,
      tracks: [{ clips: [clip({ gain: 2, gainPoints: [{ t: 0, g: 3 }] })] }],
    });
    expect(doc.tracks[0]!.clips[0]!.gainPoints).toEqual([{ t: 0, g: 3 }]);
  });
});

describe("clamps and repairs on read", () => {
  const clip = (extra: Record<string, unknown>) => ({
    sourcePath: "/a.wav",
    start: 0,
    off: 0,
    dur: 4,
    ...extra,
  });
  it("repairs clip values", () => {
    const c = applyOne({
      version: 5,
      tracks: [
        {
          clips: [
            clip({
              fadeIn: 1.7,
              fadeInFamily: "Linear",
              fadeOutFamily: "linear",
              fadeInCurve: 9,
              eqLowDb: 40,
              eqHighDb: "x",
              pan: -3,
              detectedBpm: 400,
              stretchRatio: "2",
              note: "",
              marks: [3.5, { t: 1, note: "" }, { note: "no time" }],
              src: 999,
            }),
          ],
        },
      ],
    }).tracks[0]!.clips[0]!;
    expect(c.fadeIn).toBe(1);
    expect(c.fadeInFamily).toBeUndefined();
    expect(c.fadeOutFamily).toBe("linear");
    expect(c.fadeInCurve).toBe(3);
    expect(c.eq).toEqual({ lowDb: 24, highDb: 0 });
    expect(c.pan).toBe(-1);
    expect(c.detectedBpm).toBe(240);
    expect(c.stretchRatio).toBeUndefined();
    expect(c.note).toBeUndefined();
    expect(c.marks).toEqual([{ t: 1 }, { t: 3.5 }]);
    expect(c.src).toBe(20); // the loaded source's length, not the written one
  });
  it("clamps track values and validates tempo and markers", () => {
    const doc = applyOne({
      version: 5,
      masterGain: 5,
      tempo: { bpm: 20, numerator: 0, denominator: 5, subdivision: 2.5, enabled: true },
      markers: [{ t: -1, name: "bad" }, { t: "x" }, { t: 2, name: "ok" }, { t: 1 }],
      tracks: [
        {
          vol: 7,
          pan: -4,
          height: 9000,
          sends: [
            { busId: "bus1", gain: 3, enabled: true },
            { busId: "bus1", gain: 1, enabled: true },
            { gain: 1 },
          ],
          clips: [],
        },
        { vol: "loud", height: 10, clips: [] },
      ],
    });
    expect(doc.masterGain).toBe(2);
    expect(doc.tempo).toEqual({
      bpm: 40,
      numerator: 4,
      denominator: 4,
      subdivision: 2,
      enabled: true,
      autoDetected: false,
    });
    expect(doc.markers.map((m) => [m.t, m.name])).toEqual([
      [2, "ok"],
      [1, ""],
    ]);
    const [a, b] = doc.tracks as [Doc["tracks"][0], Doc["tracks"][0]];
    expect([a.vol, a.pan, a.height]).toEqual([2, -1, 600]);
    expect(a.sends).toEqual([{ busId: "bus1", gain: 1.5, enabled: true }]);
    expect([b.vol, b.pan, b.height]).toEqual([1, 0, 56]);
  });
  it("reads DJ spans and drops what is invalid", () => {
    const c = applyOne({
      version: 5,
      tracks: [
        {
          clips: [
            clip({
              fx: [
                { kind: "echo", start: 2, dur: 1, amount: 3, beats: 64, roll: true, up: true, entry: true },
                { kind: "filter", start: -1, dur: 0.001, amount: "x" },
                { kind: "loop", start: 1, dur: 1, roll: true, entry: true, id: "fx77" },
                { kind: "Filter", start: 0, dur: 1 },
                { kind: "gate", start: 0, dur: 0 },
                "junk",
              ],
            }),
          ],
        },
      ],
    }).tracks[0]!.clips[0]!;
    expect(c.fx).toEqual([
      { id: expect.any(String), kind: "filter", start: 0, dur: 0.02, amount: 1, up: true, entry: false },
      { id: "fx77", kind: "loop", start: 1, dur: 1, amount: 1, roll: true, entry: true },
      { id: expect.any(String), kind: "echo", start: 2, dur: 1, amount: 1, beats: 16 },
    ]);
  });
  it("moves legacy track spans onto clips in source seconds", () => {
    const doc = applyOne({
      version: 4,
      tracks: [
        {
          fx: [
            { kind: "filter", start: 11, dur: 1 },
            { kind: "echo", start: 9.5, dur: 1 },
            { kind: "gate", start: 30, dur: 1 },
          ],
          clips: [
            { sourcePath: "/a.wav", start: 10, off: 2, dur: 4 },
            { sourcePath: "/b.wav", start: 20, off: 0, dur: 4 },
          ],
        },
        { fx: [{ kind: "filter", start: 0, dur: 1 }], clips: [] },
      ],
    });
    const [a, b] = doc.tracks[0]!.clips as [Doc["tracks"][0]["clips"][0], Doc["tracks"][0]["clips"][0]];
    expect(a.fx!.map((s) => [s.kind, s.start, s.dur])).toEqual([
      ["echo", 1.5, 1],
      ["filter", 3, 1],
    ]);
    expect(b.fx!.map((s) => [s.kind, s.start])).toEqual([["gate", 10]]);
    expect(doc.tracks[1]!.clips).toEqual([]);
  });
  it("gives missing files offline placeholders that keep their paths", () => {
    const project = checkProject({
      version: 5,
      tracks: [
        {
          clips: [
            {
              sourcePath: "media/gone.wav",
              sourceMeta: { durationSec: 12, channels: 1, sampleRate: 44100 },
              start: 0,
              off: 5,
              dur: 9,
              src: 12,
            },
            { sourcePath: "media/gone.wav", start: 20, off: 0, dur: 2 },
          ],
        },
      ],
    });
    const r = applyProject(project, { loaded: new Map(), filePath: "/p/x.morvn", fallbackName: "P" });
    expect(r.offlineClips).toBe(2);
    const placeholder = Object.values(r.doc.sources)[0]!;
    expect(placeholder).toMatchObject({
      path: "/p/media/gone.wav",
      projectPath: "media/gone.wav",
      offline: true,
      durationSec: 14,
      channels: 1,
      sampleRate: 44100,
      peaks: [],
      offlineExpected: { durationSec: 12, channels: 1, sampleRate: 44100 },
    });
    expect(r.retainIds).toEqual([]);
    const again = buildProjectFile(r.doc, { saveDir: "/p" }).project.tracks as {
      clips: { sourcePath: string; sourceMeta?: unknown }[];
    }[];
    expect(again[0]!.clips.map((c) => [c.sourcePath, c.sourceMeta])).toEqual([
      ["media/gone.wav", { durationSec: 12, channels: 1, sampleRate: 44100 }],
      ["media/gone.wav", { durationSec: 12, channels: 1, sampleRate: 44100 }],
    ]);
  });
  it("names the project from the file, then the path, then the fallback", () => {
    expect(applyOne({ version: 5, name: "Named", tracks: [] }).name).toBe("Named");
    expect(applyOne({ version: 5, tracks: [] }).name).toBe("Song");
    const p = checkProject({ version: 5, name: "", tracks: [] });
    expect(applyProject(p, { loaded: new Map(), filePath: null, fallbackName: "Projekt" }).doc.name).toBe(
      "Projekt",
    );
  });
  it("starts new ids above every bus, group, take and span id read", () => {
    const doc = applyOne({
      version: 5,
      buses: [{ id: "bus900", vol: 1, pan: 0 }],
      tracks: [
        {
          clips: [
            clip({
              groupId: "g950",
              takeGroupId: "take990",
              fx: [{ id: "fx999", kind: "gate", start: 0, dur: 1 }],
            }),
          ],
        },
      ],
    });
    expect(doc.buses[0]!.id).toBe("bus900");
    expect(Number(newId("g").slice(1))).toBeGreaterThan(999);
  });
  it("loading twice gives new track and clip ids but keeps bus and group ids", () => {
    const text = JSON.stringify({
      version: 5,
      buses: [{ id: "bus3" }],
      tracks: [{ clips: [clip({ groupId: "g4" })] }],
    });
    const a = applyOne(JSON.parse(text));
    const b = applyOne(JSON.parse(text));
    expect(a.tracks[0]!.id).not.toBe(b.tracks[0]!.id);
    expect(a.tracks[0]!.clips[0]!.id).not.toBe(b.tracks[0]!.clips[0]!.id);
    expect([a.buses[0]!.id, b.buses[0]!.id]).toEqual(["bus3", "bus3"]);
    expect(b.tracks[0]!.clips[0]!.groupId).toBe("g4");
  });
});

describe("finding sources", () => {
  it("lists each path once with its fingerprint and alternates", () => {
    const meta = { durationSec: 10, channels: 2, sampleRate: 48000 };
    const reqs = sourceRequests(
      checkProject({
        version: 5,
        tracks: [
          {
            clips: [
              {
                sourcePath: "/a.wav",
                stretchOrigin: { path: "/o.wav", meta },
                sourceAlternates: ["/alt/a.wav", "/a.wav"],
              },
              { sourcePath: "/o.wav", sourceMeta: { ...meta, channels: 1 } },
            ],
          },
        ],
        derived: [{ path: "/a.wav", from: "/in.wav", kind: "repair" }],
      }),
    );
    expect(reqs).toEqual([
      { path: "/a.wav", candidates: ["/a.wav", "/alt/a.wav"] },
      { path: "/o.wav", expected: { ...meta, channels: 1 }, candidates: ["/o.wav"] },
      { path: "/in.wav", candidates: ["/in.wav"] },
    ]);
  });
  const texts = {
    duration: (a: number, e: number) => `length ${wholeClockText(a)} instead of ${wholeClockText(e)}`,
    channels: (a: number, e: number) => `${a} instead of ${e}`,
    sampleRate: (a: number, e: number) => `${a} Hz instead of ${e} Hz`,
  };
  it.each([
    [10.4, 2, 48000, 10, true, 0],
    [10.6, 2, 48000, 10, false, 0],
    [202, 2, 48000, 200, true, 0],
    [203, 2, 48000, 200, false, 0],
    [10, 1, 48000, 10, false, 0],
    [10, 2, 44100, 10, true, 1],
  ])("a %fs, %i ch, %i Hz file against %fs", (dur, ch, rate, expDur, ok, warnings) => {
    const r = matchesFingerprint(
      { durationSec: dur, channels: ch, sampleRate: rate },
      { durationSec: expDur, channels: 2, sampleRate: 48000 },
      texts,
    );
    expect([r.ok, r.warnings.length]).toEqual([ok, warnings]);
  });
  it("no fingerprint matches anything", () => {
    expect(matchesFingerprint({ durationSec: 1, channels: 1, sampleRate: 1 }, undefined, texts).ok).toBe(
      true,
    );
  });
});

describe("small helpers", () => {
  it.each([
    ["Mitt projekt: del 2", "Mitt_projekt_del_2.morvn"],
    ["???", "Morvane.morvn"],
    ["Å-ä_ö 3", "Å-ä_ö_3.morvn"],
  ])("saveName(%j)", (name, want) => expect(saveName(name)).toBe(want));

  it("summarises a project", () => {
    expect(
      projectSummary({
        tracks: [
          {
            clips: [
              { start: 1, dur: 2 },
              { start: 5, dur: Infinity },
            ],
          },
          { clips: [{ start: 10, dur: 0.5 }] },
          {},
        ],
        markers: [{}, {}],
      }),
    ).toEqual({ tracks: 3, clips: 3, durationSec: 10.5, markers: 2 });
    expect(projectSummary({})).toEqual({ tracks: 0, clips: 0, durationSec: 0, markers: 0 });
  });

  it("lists recoverable payloads newest first, one per time", () => {
    const payload = (savedAt: unknown, clips: number, name?: string) =>
      JSON.stringify({
        savedAt,
        project: { name, tracks: [{ clips: Array.from({ length: clips }, () => ({})) }] },
      });
    const list = [
      summarizeRecovery("page", payload(200, 1, "Mine")),
      summarizeRecovery("core-a", payload(200, 3, "Dup")),
      summarizeRecovery("core-b", payload(300, 2)),
      summarizeRecovery("core-c", payload(400, 0)),
      summarizeRecovery("core-d", payload("400", 1)),
      summarizeRecovery("core-e", "{"),
    ].filter((x) => x !== undefined);
    expect(mergeRecoveryLists(list)).toEqual([
      { id: "core-b", savedAt: 300, name: null, clips: 2 },
      { id: "page", savedAt: 200, name: "Mine", clips: 1 },
    ]);
  });
});

describe("fingerprint wording", () => {
  it("words each mismatch", () => {
    const r = matchesFingerprint(
      { durationSec: 75, channels: 1, sampleRate: 44100 },
      { durationSec: 3725, channels: 2, sampleRate: 48000 },
      fingerprintTexts,
    );
    expect(r.errors).toEqual(["length 1:15 instead of 1:02:05", "1 channel instead of 2"]);
    expect(r.warnings).toEqual([`${(44100).toLocaleString()} Hz instead of ${(48000).toLocaleString()} Hz`]);
  });
});
