import { beforeEach, describe, expect, it, vi } from "vitest";
import { newProject, resetIdCounterForTests, type Doc } from "../document/model";
import { setCurrentLang, setLanguagePref } from "../platform/i18n";
import { busyOverlay, cancelledJobIds, jobs, resetJobsForTests } from "../platform/jobs";
import { clipNameOf, importFiles, importTempo, IMPORT_TEMPO_CONFIDENCE, isAudioPath } from "./importFlow";
import { makeRig, type Rig } from "./testRig";

const M = (durationSec: number) => ({ durationSec, channels: 2, sampleRate: 48000 });

function docWithClipTo30(tracks = 3): Doc {
  const d = newProject("p");
  return {
    ...d,
    tracks: d.tracks.slice(0, tracks).map((tr, i) =>
      i === 0
        ? {
            ...tr,
            clips: [
              {
                id: "c0",
                name: "x",
                sourceId: "s0",
                start: 10,
                off: 0,
                dur: 20,
                src: 20,
                gain: 1,
                fadeIn: 0,
                fadeOut: 0,
              },
            ],
          }
        : tr,
    ),
    sources: { s0: { id: "s0", path: "/x.wav", durationSec: 20, channels: 2, sampleRate: 48000, peaks: [] } },
  };
}

let rig: Rig;
const where = () =>
  rig.core.doc
    .peek()
    .tracks.flatMap((tr, i) => tr.clips.filter((c) => c.id !== "c0").map((c) => [c.name, i + 1, c.start]));

beforeEach(() => {
  setCurrentLang("en");
  resetIdCounterForTests();
  resetJobsForTests();
});

describe("importFiles placement", () => {
  it.each([
    {
      mode: "tracks",
      want: [
        ["a", 1, 30],
        ["b", 2, 30],
      ],
    },
    {
      mode: "sequence",
      want: [
        ["a", 1, 30],
        ["b", 1, 34],
      ],
    },
  ])("a.wav, b.wav after a clip ending at 30 s, $mode", async ({ mode, want }) => {
    rig = makeRig(docWithClipTo30());
    rig.settings.set("mv.multiImport", mode);
    rig.audio.set("/in/a.wav", M(4));
    rig.audio.set("/in/b.wav", M(6));
    const r = await importFiles(["/in/a.wav", "/in/b.wav"]);
    expect(r.status).toBe("done");
    expect(where()).toEqual(want);
    expect(rig.toasts.at(-1)).toBe("Imported 2 files");
    expect(rig.core.histView.peek().rows.at(-1)?.k).toBe("history.import");
  });

  it("three files dropped at 10 s on track 2 of two go to tracks 2, 3 and 4", async () => {
    rig = makeRig(docWithClipTo30(2));
    for (const n of ["a", "b", "c"]) rig.audio.set(`/in/${n}.wav`, M(3));
    const track2 = rig.core.doc.peek().tracks[1]!.id;
    await importFiles(["/in/a.wav", "/in/b.wav", "/in/c.wav"], {
      trackId: track2,
      startSec: 10,
      spreadAcrossTracks: true,
    });
    expect(where()).toEqual([
      ["a", 2, 10],
      ["b", 3, 10],
      ["c", 4, 10],
    ]);
    expect(rig.core.doc.peek().tracks).toHaveLength(4);
  });

  it("keeps only audio files; none gives a toast and imports nothing", async () => {
    rig = makeRig();
    const r = await importFiles(["/in/a.wma", "/in/notes.txt"]);
    expect(r.status).toBe("none");
    expect(rig.toasts).toEqual(["No audio file found"]);
    expect(rig.called("import_audio")).toHaveLength(0);
  });

  it("cancel during file 2 of 3 removes file 1's source and places nothing", async () => {
    rig = makeRig();
    for (const n of ["a", "b", "c"]) rig.audio.set(`/in/${n}.wav`, M(3));
    rig.on.set("import_audio", (args) => {
      if (String(args.path).endsWith("b.wav")) cancelledJobIds.add(args.jobId as string);
      return undefined;
    });
    const before = rig.core.doc.peek();
    const r = await importFiles(["/in/a.wav", "/in/b.wav", "/in/c.wav"]);
    expect(r.status).toBe("cancelled");
    expect(rig.core.doc.peek()).toBe(before);
    expect(rig.live.size).toBe(0);
    expect(rig.called("import_audio")).toHaveLength(2);
    expect(rig.toasts.at(-1)).toBe("Import cancelled");
    expect(jobs.peek()[0]!.status).toBe("cancelled");
    expect(busyOverlay.peek()).toBeNull();
    expect(cancelledJobIds.size).toBe(0);
  });

  it("shows its overlay, job row and last toast in the language chosen while it runs", async () => {
    rig = makeRig();
    for (const n of ["a", "b"]) rig.audio.set(`/in/${n}.wav`, M(3));
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    rig.on.set("import_audio", async (args) => {
      if (String(args.path).endsWith("b.wav")) await held;
      return undefined;
    });
    const shown = () => {
      const o = busyOverlay.peek()!;
      const row = jobs.peek()[0]!;
      return [o.name, o.detail, row.label, row.stage];
    };
    try {
      await setLanguagePref("en");
      const done = importFiles(["/in/a.wav", "/in/b.wav"], { spreadAcrossTracks: false });
      await vi.waitFor(() => expect(rig.called("import_audio")).toHaveLength(2));
      expect(shown()).toEqual([
        "Importing 2 files",
        "Importing 2 files (2/2)",
        "Importing 2 files",
        "Importing 2 files (2/2)",
      ]);
      await setLanguagePref("sv");
      expect(shown()).toEqual([
        "Importerar 2 filer",
        "Importerar 2 filer (2/2)",
        "Importerar 2 filer",
        "Importerar 2 filer (2/2)",
      ]);
      release();
      await done;
      expect(rig.toasts.at(-1)).toBe("Importerade 2 filer");
    } finally {
      release();
      await setLanguagePref("en");
    }
  });

  it("a failing file places nothing and names the error", async () => {
    rig = makeRig();
    rig.audio.set("/in/a.wav", M(3));
    const r = await importFiles(["/in/a.wav", "/in/gone.wav"]);
    expect(r.status).toBe("failed");
    expect(rig.live.size).toBe(0);
    expect(rig.toasts.at(-1)).toBe("cannot open /in/gone.wav");
    expect(jobs.peek()[0]).toMatchObject({ status: "failed", detail: "cannot open /in/gone.wav" });
  });

  it("takes the first confident file's tempo, 300 limited to 240, when the grid is not set", async () => {
    rig = makeRig();
    rig.audio.set("/in/speech.wav", M(3));
    rig.audio.set("/in/a.wav", M(3));
    rig.on.set("analyze_beats", (args) =>
      args.sourceId === "src1"
        ? { bpm: 143.1, confidence: 0.134, beatOffsetSec: 0, downbeatOffsetSec: 0, transientsSec: [] }
        : { bpm: 300, confidence: 0.6, beatOffsetSec: 0, downbeatOffsetSec: 0, transientsSec: [] },
    );
    await importFiles(["/in/speech.wav", "/in/a.wav"], { spreadAcrossTracks: true });
    const doc = rig.core.doc.peek();
    expect(doc.tempo).toMatchObject({ bpm: 240, enabled: true, autoDetected: true });
    expect(doc.tracks.map((tr) => tr.clips[0]?.detectedBpm)).toEqual([undefined, 240, undefined]);
  });

  it("settles a drum stem unsure between 128 and 85.3 by the bass beside it, and alone gives it no tempo", async () => {
    const answer = (sourceId: unknown) =>
      sourceId === "src1"
        ? { bpm: 128, confidence: 0.41, alternateBpm: 85.34, beatOffsetSec: 0, downbeatOffsetSec: 0 }
        : { bpm: 127.99, confidence: 0.55, beatOffsetSec: 0, downbeatOffsetSec: 0 };
    rig = makeRig();
    rig.audio.set("/in/drums.wav", M(3));
    rig.audio.set("/in/bass.wav", M(3));
    rig.on.set("analyze_beats", (args) => answer(args.sourceId));
    await importFiles(["/in/drums.wav", "/in/bass.wav"], { spreadAcrossTracks: true });
    let doc = rig.core.doc.peek();
    expect(doc.tracks.map((tr) => tr.clips[0]?.detectedBpm)).toEqual([128, 127.99, undefined]);
    expect(doc.tempo).toMatchObject({ bpm: 128, enabled: true, autoDetected: true });

    rig = makeRig();
    rig.audio.set("/in/drums.wav", M(3));
    rig.on.set("analyze_beats", (args) => answer(args.sourceId));
    await importFiles(["/in/drums.wav"]);
    doc = rig.core.doc.peek();
    expect(doc.tracks[0]!.clips[0]!.detectedBpm).toBeUndefined();
    expect(doc.tempo.enabled).toBe(false);
  });

  it("leaves the grid off when the files are speech", async () => {
    rig = makeRig();
    rig.audio.set("/in/host.wav", M(3));
    rig.on.set("analyze_beats", () => ({
      bpm: 143.1,
      confidence: 0.134,
      beatOffsetSec: 0,
      downbeatOffsetSec: 0,
    }));
    await importFiles(["/in/host.wav"]);
    const doc = rig.core.doc.peek();
    expect(doc.tempo.enabled).toBe(false);
    expect(doc.tracks[0]!.clips[0]!.detectedBpm).toBeUndefined();
  });

  it("imports onto the three tracks of a project that has none", async () => {
    rig = makeRig({ ...newProject("p"), tracks: [] });
    rig.audio.set("/in/a.wav", M(3));
    await importFiles(["/in/a.wav"]);
    expect(rig.core.doc.peek().tracks.map((tr) => tr.clips.length)).toEqual([1, 0, 0]);
  });

  it("keeps each imported file's grant and uses its resolved path", async () => {
    rig = makeRig();
    rig.audio.set("/in/a.wav", M(3));
    rig.on.set("create_security_bookmark", () => ({
      originalPath: "/in/a.wav",
      path: "/moved/a.wav",
      bookmark: "b1",
    }));
    await importFiles(["/in/a.wav"]);
    const s = Object.values(rig.core.doc.peek().sources)[0]!;
    expect(s.path).toBe("/moved/a.wav");
  });
});

it.each([
  ["a.wav", true],
  ["B.MP3", true],
  ["c.aif", true],
  ["d.wma", false],
  ["wav", false],
])("isAudioPath(%s) = %s", (p, ok) => expect(isAudioPath(`/x/${p}`)).toBe(ok));

// The confidences are what the core's beat analysis measured on generated audio of each kind.
it.each<[string, unknown, number | undefined]>([
  ["click track, 120 BPM", { bpm: 120, confidence: 0.653 }, 120],
  ["click track, 96 BPM", { bpm: 96, confidence: 0.417 }, 96],
  ["drum loop, 80 BPM", { bpm: 80, confidence: 0.408 }, 80],
  ["noise, tremolo, hat and kick, 90 BPM", { bpm: 90, confidence: 0.377 }, 90],
  ["song with drums, 126 BPM, 6 s", { bpm: 126, confidence: 0.27 }, 126],
  ["chords and bass without drums, 72 BPM", { bpm: 72, confidence: 0.628 }, 72],
  ["espeak-ng, two voices back to back", { bpm: 117.6, confidence: 0.134 }, undefined],
  ["espeak-ng, two voices mixed", { bpm: 181.3, confidence: 0.17 }, undefined],
  ["espeak-ng, 3 s of Swedish", { bpm: 81.3, confidence: 0.214 }, undefined],
  ["white noise", { bpm: 127.5, confidence: 0.074 }, undefined],
  ["room tone with hum", { bpm: 82.5, confidence: 0.175 }, undefined],
  ["at the threshold", { bpm: 100, confidence: IMPORT_TEMPO_CONFIDENCE }, 100],
  ["just under it", { bpm: 100, confidence: IMPORT_TEMPO_CONFIDENCE - 0.001 }, undefined],
  ["300 limited to 240", { bpm: 300, confidence: 0.5 }, 240],
  ["12 limited to 40", { bpm: 12, confidence: 0.5 }, 40],
  ["no confidence", { bpm: 120 }, undefined],
  ["NaN", { bpm: Number.NaN, confidence: 0.9 }, undefined],
  ["no tempo found", null, undefined],
  ["a bare number", 120, undefined],
])("importTempo: %s", (_name, answer, want) => expect(importTempo(answer)).toBe(want));

it("names a clip by the file without its last extension", () => {
  setCurrentLang("en");
  expect(clipNameOf("/a/Interview.take.wav")).toBe("Interview.take");
  expect(clipNameOf("/a/.wav")).toBe("Clip");
});
