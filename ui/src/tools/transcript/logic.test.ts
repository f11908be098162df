import { describe, expect, it } from "vitest";
import type { Doc } from "../../document/model";
import { testClip, testTrack } from "../testClips";
import type { SpeechModel } from "../../platform/speechModels";
import {
  chooseModel,
  isLive,
  noteMb,
  playheadSourceTime,
  searchSegments,
  seekTarget,
  timeLabel,
} from "./logic";
import type { TranscriptSegment } from "./subtitles";

const model = (id: string, lang: string, tier: string, recommended = false, approxMb = 100): SpeechModel => ({
  id,
  lang,
  tier,
  approxMb,
  recommended,
  present: false,
});

const LIST = [
  model("sv-small", "sv", "fast", false, 175),
  model("sv-medium", "sv", "balanced", true, 540),
  model("en-base", "en", "fast", false, 148),
  model("en-small", "en", "balanced", true, 488),
];

describe("the speech model", () => {
  it.each([
    [LIST, "sv", "fast", "sv-small"],
    [LIST, "en", "best", "en-small"],
    [[model("x-sv", "sv", "fast"), model("y-sv", "sv", "balanced", true)], "sv", "best", "y-sv"],
    [null, "sv", "balanced", "sv-medium"],
    [[], "en", "fast", "en-small"],
  ] as const)("from %j for %s/%s is %s", (models, lang, tier, id) => {
    expect(chooseModel(models as readonly SpeechModel[] | null, lang, tier)).toBe(id);
  });

  it("names the chosen model's size, or 540 / 488 MB while the list lacks it", () => {
    expect(noteMb(LIST, "sv-small", "sv")).toBe(175);
    expect(noteMb(null, "sv-medium", "sv")).toBe(540);
    expect(noteMb([], "en-small", "en")).toBe(488);
  });
});

describe("the transcript list", () => {
  it.each([
    [0, "0:00"],
    [59.99, "0:59"],
    [61, "1:01"],
    [3725.4, "62:05"],
    [-2, "0:00"],
  ])("%s s reads %s", (s, label) => {
    expect(timeLabel(s)).toBe(label);
  });

  const segs: TranscriptSegment[] = [
    { start: 0, end: 2, text: "Hello World", words: [] },
    { start: 2, end: 4, text: "Hej världen", words: [] },
  ];
  it.each([
    ["", 2],
    ["   ", 2],
    ["  WORLD ", 1],
    ["världen", 1],
    ["zebra", 0],
  ])("the query %j keeps %s rows", (q, n) => {
    expect(searchSegments(segs, q)).toHaveLength(n);
  });

  it("is live from its start up to, not including, its end", () => {
    expect([isLive(1.99, 2, 4), isLive(2, 2, 4), isLive(3.99, 2, 4), isLive(4, 2, 4)]).toEqual([
      false,
      true,
      true,
      false,
    ]);
  });
});

const clip = (id: string, sourceId: string, start: number, off: number, dur: number) =>
  testClip(id, sourceId, start, dur, { off, src: 100 });
const track = testTrack;

describe("the playhead and the transcript's source", () => {
  // Two clips of source s: [10, 20) shows source 5..15, [30, 35) shows source 40..45.
  const doc: Pick<Doc, "tracks"> = {
    tracks: [
      track("t1", [clip("c1", "s", 10, 5, 10), clip("o", "other", 0, 0, 50)]),
      track("t2", [clip("c2", "s", 30, 40, 5)]),
    ],
  };

  it.each([
    [12, 7],
    [10, 5],
    [20, -1],
    [31, 41],
    [5, -1],
  ])("playhead %s is source time %s", (p, s) => {
    expect(playheadSourceTime(doc, "s", p)).toBe(s);
  });

  it.each([
    [7, { clipId: "c1", time: 12 }],
    [42, { clipId: "c2", time: 32 }],
    [100, { clipId: "c1", time: 105 }],
    [1, { clipId: "c1", time: 6 }],
  ])("a segment at source %s goes to %j", (s, target) => {
    expect(seekTarget(doc, "s", s)).toEqual(target);
  });

  it("goes nowhere when no clip uses the source, and never before 0", () => {
    expect(seekTarget(doc, "gone", 3)).toBeNull();
    const early = { tracks: [track("t", [clip("c", "s", 1, 10, 5)])] };
    expect(seekTarget(early, "s", 2)).toEqual({ clipId: "c", time: 0 });
  });
});
