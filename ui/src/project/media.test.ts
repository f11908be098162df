import { beforeEach, describe, expect, it } from "vitest";
import { newProject, type Clip, type SourceEntry } from "../document/model";
import { makeClip } from "../document/testDocs";
import { setCurrentLang } from "../platform/i18n";
import { fileSizeText, mediaRows, metaLine, stateTag } from "./media";

const src = (id: string, path: string, extra: Partial<SourceEntry> = {}): SourceEntry => ({
  id,
  path,
  durationSec: 3725.9,
  channels: 2,
  sampleRate: 44100,
  peaks: [],
  ...extra,
});
const clip = (id: string, sourceId: string): Clip => makeClip(id, { sourceId, dur: 1, src: 1 });

beforeEach(() => setCurrentLang("en"));

it.each([
  [1_572_864, "1.5 MB"],
  [512_000, "500 kB"],
  [1_048_575, "1024 kB"],
  [1_048_576, "1.0 MB"],
  [3 * 1024 ** 3, "3.00 GB"],
])("fileSizeText(%i) = %s", (bytes, want) => expect(fileSizeText(bytes)).toBe(want));

describe("mediaRows", () => {
  it("lists used sources by clip count then Swedish name order, unused online ones, never an unused offline one", () => {
    const d = newProject("p");
    const doc = {
      ...d,
      sources: {
        a: src("a", "/m/ärta.wav"),
        b: src("b", "/m/zeta.wav"),
        c: src("c", "/m/alfa.wav"),
        u: src("u", "/m/unused.wav"),
        o: src("o", "/m/gone.wav", { offline: true }),
      },
      tracks: d.tracks.map((tr, i) =>
        i === 0 ? { ...tr, clips: [clip("1", "b"), clip("2", "b"), clip("3", "a"), clip("4", "c")] } : tr,
      ),
    };
    expect(mediaRows(doc).map((r) => [r.source.id, r.clips, r.firstClip?.id ?? null])).toEqual([
      ["b", 2, "1"],
      ["c", 1, "4"],
      ["a", 1, "3"],
      ["u", 0, null],
    ]);
  });
});

it.each([
  ["offline", { offline: true }, undefined, "missing"],
  ["no answer yet", {}, undefined, "checking"],
  ["gone", {}, { exists: false, isFile: false }, "missing"],
  ["a folder", {}, { exists: true, isFile: false, bytes: 4096 }, "missing"],
  ["with a size", {}, { exists: true, isFile: true, bytes: 1_572_864 }, "1.5 MB"],
  ["empty", {}, { exists: true, isFile: true, bytes: 0 }, "found"],
])("stateTag: %s", (_, extra, status, want) => {
  expect(stateTag(src("s", "/a.wav", extra), status).text).toBe(want);
});

it("words a source's format with the duration from one hour as h:mm:ss", () => {
  expect(metaLine(src("s", "/a.wav"), "en-US")).toBe("1:02:05 · 2 channels · 44,100 Hz");
});
