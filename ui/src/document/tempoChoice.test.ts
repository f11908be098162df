import { describe, expect, it } from "vitest";
import { newProject, type Clip } from "./model";
import { projectTempos, settledTempo, tempiAgree } from "./tempoChoice";

const clip = (id: string, detectedBpm?: number): Clip => ({
  id,
  name: id,
  sourceId: "s" + id,
  start: 0,
  off: 0,
  dur: 5,
  src: 5,
  gain: 1,
  fadeIn: 0,
  fadeOut: 0,
  ...(detectedBpm === undefined ? {} : { detectedBpm }),
});

describe("settling an unsure tempo", () => {
  it.each([
    ["a sure reading", { bpm: 120 }, [], 120],
    ["a sure reading against other clips", { bpm: 120 }, [80], 120],
    ["unsure, nothing known", { bpm: 128, alternateBpm: 85.3 }, [], undefined],
    ["unsure, the project at neither", { bpm: 128, alternateBpm: 85.3 }, [100, 64], undefined],
    ["unsure, a clip at its BPM", { bpm: 128, alternateBpm: 85.3 }, [127.2], 128],
    ["unsure, a clip at the other tempo", { bpm: 120, alternateBpm: 80 }, [80.5], 80],
    ["unsure, clips at both", { bpm: 90, alternateBpm: 180 }, [180, 90], 90],
    ["nothing found", undefined, [120], undefined],
  ])("%s", (_name, reading, known, want) => expect(settledTempo(reading, known)).toBe(want));

  it("counts tempi within 2 % as agreeing", () => {
    expect(tempiAgree(120, 122.4)).toBe(true);
    expect(tempiAgree(120, 122.5)).toBe(false);
    expect(tempiAgree(120, Number.NaN)).toBe(false);
  });

  it("knows the other clips' tempi and the project's while its grid is on", () => {
    const d = newProject("p");
    const doc = { ...d, tracks: [{ ...d.tracks[0]!, clips: [clip("a", 100), clip("b", 128), clip("c")] }] };
    expect(projectTempos(doc, new Set(["sb"]))).toEqual([100]);
    expect(projectTempos({ ...doc, tempo: { ...doc.tempo, bpm: 90, enabled: true } })).toEqual([
      100, 128, 90,
    ]);
  });
});
