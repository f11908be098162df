import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setSettingsStoreForTests } from "../../platform/settings";
import {
  DEFAULT_PRESET,
  applyPreset,
  dialogResult,
  enhanceOn,
  readPreset,
  storePreset,
  presetShown,
  setEnhance,
  setFormat,
  targetsOf,
  type ExportPreset,
  type PresetId,
} from "./preset";

const preset = (over: Partial<ExportPreset> = {}): ExportPreset => ({ ...DEFAULT_PRESET, ...over });

const stored = new Map<string, string>();
beforeEach(() => {
  stored.clear();
  setSettingsStoreForTests({
    getItem: (k) => stored.get(k) ?? null,
    setItem: (k, v) => void stored.set(k, v),
    removeItem: (k) => void stored.delete(k),
  });
});
afterEach(() => setSettingsStoreForTests(undefined));

describe("the stored preset", () => {
  it.each([
    ["nothing stored", null, DEFAULT_PRESET],
    ["not JSON", "{oops", DEFAULT_PRESET],
    ["not an object", "[1,2]", DEFAULT_PRESET],
    ["MP3 reads as AAC, the rest kept", '{"format":"MP3","bitrate":256}', preset({ bitrate: 256 })],
    ["an unknown format", '{"format":"OGG"}', DEFAULT_PRESET],
    [
      "values of the wrong type are ignored",
      '{"sampleRate":"44100","limiter":0,"targetLufs":-14}',
      preset({ targetLufs: -14 }),
    ],
    ["a format of another kind", '{"format":7}', DEFAULT_PRESET],
    [
      "a whole stored preset",
      '{"format":"FLAC","sampleRate":44100,"bitDepth":16,"bitrate":128,"master":false,"normalize":false,"targetLufs":-23,"limiter":false,"writeChapters":false}',
      preset({
        format: "FLAC",
        sampleRate: 44100,
        bitDepth: 16,
        bitrate: 128,
        normalize: false,
        targetLufs: -23,
        limiter: false,
        writeChapters: false,
      }),
    ],
  ])("%s", (_name, text, want) => {
    if (text !== null) stored.set("mv.exportPreset", text);
    expect(readPreset()).toEqual(want);
  });

  it("stores the preset without the range and reads it back", () => {
    const s = dialogResult(preset({ format: "WAV", bitDepth: 16 }), "selection", { from: 1, to: 9 });
    storePreset(s);
    expect(JSON.parse(stored.get("mv.exportPreset")!)).toEqual(preset({ format: "WAV", bitDepth: 16 }));
    expect(readPreset()).toEqual(preset({ format: "WAV", bitDepth: 16 }));
  });

  it("opens on podcast with AAC 192 kbit/s at 48 kHz, -16 LUFS and the limiter", () => {
    const p = readPreset();
    expect(presetShown(p)).toBe("podcast");
    expect([p.format, p.bitrate, p.sampleRate, p.normalize, p.targetLufs, p.limiter]).toEqual([
      "AAC",
      192,
      48000,
      true,
      -16,
      true,
    ]);
  });
});

describe("the dialog's rules", () => {
  it.each<[Partial<ExportPreset>, PresetId]>([
    [{ master: true }, "music"],
    [{ master: true, normalize: false, limiter: false }, "music"],
    [{ normalize: false, limiter: false }, "raw"],
    [{ normalize: false, limiter: true }, "podcast"],
    [{}, "podcast"],
  ])("%o shows as %s", (over, id) => {
    expect(presetShown(preset(over))).toBe(id);
  });

  it("presets set their fields and keep the others", () => {
    const start = preset({ writeChapters: false, bitrate: 320 });
    expect(applyPreset(start, "music")).toEqual({
      ...start,
      format: "WAV",
      bitDepth: 24,
      master: true,
      normalize: true,
      targetLufs: -14,
      limiter: true,
    });
    expect(applyPreset(start, "raw")).toEqual({
      ...start,
      format: "WAV",
      bitDepth: 32,
      master: false,
      normalize: false,
      limiter: false,
    });
    expect(applyPreset(applyPreset(start, "raw"), "podcast")).toMatchObject({
      format: "AAC",
      bitrate: 192,
      normalize: true,
      targetLufs: -16,
      limiter: true,
    });
  });

  it.each<[PresetId, Partial<ExportPreset>, boolean, Partial<ExportPreset>]>([
    ["music", { master: true }, false, { master: false, normalize: false, limiter: false }],
    ["music", { master: false }, true, { master: true, normalize: true, limiter: true }],
    ["podcast", { normalize: true }, false, { normalize: false, limiter: false, master: false }],
    ["podcast", { normalize: false, master: true }, true, { normalize: true, limiter: true, master: false }],
  ])("enhance on %s from %o to %s", (chosen, from, on, want) => {
    const p = preset(from);
    const next = setEnhance(p, chosen, on);
    expect(next).toMatchObject(want);
    expect(enhanceOn(next, chosen)).toBe(on);
  });

  it.each<[Partial<ExportPreset>, ExportPreset["format"], number]>([
    [{ format: "WAV", bitDepth: 32 }, "FLAC", 24],
    [{ format: "WAV", bitDepth: 16 }, "FLAC", 16],
    [{ format: "FLAC", bitDepth: 16 }, "WAV", 16],
    [{ format: "WAV", bitDepth: 32 }, "AAC", 32],
    [{ format: "AAC", bitDepth: 32 }, "FLAC", 24],
  ])("%o to %s keeps or fits the bit depth (%d)", (from, format, depth) => {
    expect(setFormat(preset(from), format)).toMatchObject({ format, bitDepth: depth });
  });

  it("offers the targets of mastering, of normalising, or none", () => {
    expect(targetsOf(preset({ master: true }))).toEqual([-16, -14, -9]);
    expect(targetsOf(preset())).toEqual([-23, -16, -14]);
    expect(targetsOf(preset({ normalize: false }))).toEqual([]);
  });

  it("passes the selection only for the selection scope and a selection over 0.05 s", () => {
    const sel = { from: 12.4, to: 47.6 };
    expect(dialogResult(preset(), "selection", sel).exportRange).toEqual(sel);
    expect(dialogResult(preset(), "whole", sel).exportRange).toBeNull();
    expect(dialogResult(preset(), "selection", { from: 1, to: 1.04 }).exportRange).toBeNull();
    expect(dialogResult(preset(), "selection", null).exportRange).toBeNull();
  });
});
