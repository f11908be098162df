import { beforeEach, describe, expect, it } from "vitest";
import { setCurrentLang, t } from "../../platform/i18n";
import { exportedToast, levelWarning, reportRows } from "./report";
import type { ExportAnswer } from "./request";

const answer: ExportAnswer = {
  path: "/music/Interview.m4a",
  format: "AAC",
  sampleRate: 48000,
  bitDepth: null,
  bitrate: 192,
  durationSec: 754.2,
  targetLufs: -16,
  measuredLufs: -21.43,
  estimatedOutputLufs: -16.0,
  truePeakDbtp: -1.04,
  appliedGainDb: 5.43,
  limiter: true,
  chapters: 3,
  chaptersWritten: true,
  chaptersText: null,
  reportTextPath: null,
  reportJsonPath: null,
  samplePeakDbfs: -3,
  clippedSamples: 0,
};

const rows = (a: ExportAnswer) => reportRows(a, t).map((r) => [r.labelKey, r.value, r.saveChapters ?? false]);

beforeEach(() => setCurrentLang("en"));

describe("numbers in the report follow the interface language; a zero has no sign", () => {
  it.each([
    ["en", -0.04, "-0.04", "0.0 dB", "-16.0 LUFS", "-1.0 dBTP"],
    ["en", 5.43, "5.43", "+5.4 dB", "-16.0 LUFS", "-1.0 dBTP"],
    ["sv", -0.04, "-0.04", "0,0 dB", "−16,0 LUFS", "−1,0 dBTP"],
    ["sv", -3.26, "-3.26", "−3,3 dB", "−16,0 LUFS", "−1,0 dBTP"],
  ] as const)("%s, gain %d", (lang, gainDb, _, gain, loudness, peak) => {
    setCurrentLang(lang);
    const shown = Object.fromEntries(
      reportRows({ ...answer, appliedGainDb: gainDb, truePeakDbtp: -1.04 }, t).map((r) => [
        r.labelKey,
        r.value,
      ]),
    );
    expect(shown["app.fieldGain"]!.startsWith(`${gain} `)).toBe(true);
    expect(shown["app.fieldLoudness"]!.startsWith(loudness)).toBe(true);
    expect(shown["app.fieldTruePeak"]).toBe(peak);
  });
});

describe("the report dialog", () => {
  it("shows a normalised export", () => {
    expect(rows(answer)).toEqual([
      ["app.fieldFile", "/music/Interview.m4a", false],
      ["app.fieldFormat", "AAC · 48,000 Hz · 192 kbps", false],
      ["app.fieldDuration", "12:34", false],
      ["app.fieldLoudness", "-16.0 LUFS (target -16)", false],
      ["app.fieldTruePeak", "-1.0 dBTP", false],
      ["app.fieldGain", "+5.4 dB · limiter on", false],
      ["app.fieldChapters", "3 chapters, saved next to the audio file", false],
      ["app.fieldReport", "No report file was written", false],
    ]);
  });

  it.each([
    [
      "a raw export",
      {
        bitDepth: 32,
        bitrate: null,
        format: "WAV",
        targetLufs: null,
        estimatedOutputLufs: null,
        truePeakDbtp: null,
        appliedGainDb: 0,
        limiter: false,
        chapters: 0,
      },
      {
        "app.fieldFormat": "WAV · 48,000 Hz · 32 bit",
        "app.fieldLoudness": "Not normalized",
        "app.fieldTruePeak": "Not measured",
        "app.fieldGain": "0.0 dB · limiter off",
      },
    ],
    ["one chapter", { chapters: 1 }, { "app.fieldChapters": "1 chapter, saved next to the audio file" }],
    [
      "chapters not written",
      { chaptersWritten: false, chaptersText: "00:00:03.000 Intro\n" },
      { "app.fieldChapters": "Not saved next to the audio file." },
    ],
    [
      "a report file",
      { reportTextPath: "/m/a.m4a.report.txt", reportJsonPath: "/m/a.m4a.report.json" },
      { "app.fieldReport": "/m/a.m4a.report.txt" },
    ],
    ["a cut", { appliedGainDb: -3.26 }, { "app.fieldGain": "-3.3 dB · limiter on" }],
  ])("%s", (_name, over, want) => {
    const shown = Object.fromEntries(
      reportRows({ ...answer, ...over } as ExportAnswer, t).map((r) => [r.labelKey, r.value]),
    );
    expect(shown).toMatchObject(want);
    if ((over as Partial<ExportAnswer>).chapters === 0) expect(shown["app.fieldChapters"]).toBeUndefined();
  });

  it("groups the sample rate's digits as the interface language does", () => {
    setCurrentLang("sv");
    const format = reportRows({ ...answer, bitrate: null, bitDepth: 24, format: "WAV" }, t)[1]!.value;
    expect(format).toMatch(/^WAV · 48\s000 Hz · 24 bit$/);
  });

  it("offers to save chapters only when their text came back", () => {
    const save = (a: Partial<ExportAnswer>) => reportRows({ ...answer, ...a }, t).some((r) => r.saveChapters);
    expect(save({ chaptersWritten: false, chaptersText: "x" })).toBe(true);
    expect(save({})).toBe(false);
  });
});

describe("the toast after an export", () => {
  it.each<[string, number | null, number | null, string]>([
    ["on target", -14, -14.0, "Exported: Song.wav @ -14 LUFS"],
    ["half an LU under counts as reached", -14, -14.5, "Exported: Song.wav @ -14 LUFS"],
    ["half an LU over counts as reached", -14, -13.5, "Exported: Song.wav @ -14 LUFS"],
    [
      "just beyond half an LU names the reached loudness",
      -14,
      -14.51,
      "Exported: Song.wav @ -14.5 LUFS (target -14)",
    ],
    ["a mastered song far under its target", -14, -16.84, "Exported: Song.wav @ -16.8 LUFS (target -14)"],
    ["louder than the target", -16, -14.2, "Exported: Song.wav @ -14.2 LUFS (target -16)"],
    ["loudness unknown claims none", -14, null, "Exported: Song.wav"],
    ["no target: no loudness", null, -20.3, "Exported: Song.wav"],
  ])("%s", (_name, target, reached, want) => {
    expect(
      exportedToast("Song.wav", { ...answer, targetLufs: target, estimatedOutputLufs: reached }, target, t),
    ).toBe(want);
  });

  it("speaks the interface language", () => {
    setCurrentLang("sv");
    expect(exportedToast("Låt.wav", { ...answer, estimatedOutputLufs: -17 }, -14, t)).toBe(
      "Exporterad: Låt.wav @ −17,0 LUFS (mål −14)",
    );
  });
});

describe("what the written file's levels break", () => {
  it.each<[string, Partial<ExportAnswer>, string | null]>([
    [
      "a raw 24-bit export that clipped",
      { limiter: false, targetLufs: null, clippedSamples: 12304, samplePeakDbfs: 5.42, truePeakDbtp: 0.9 },
      "12,304 samples clipped, peak +5.4 dBFS: export as 32-bit float or turn on the limiter",
    ],
    [
      "a ceiling the limiter promised and passed",
      { truePeakDbtp: -0.7 },
      "True peak -0.7 dBTP, over the −1 ceiling",
    ],
    [
      "a target without the limiter promises the ceiling too",
      { limiter: false, truePeakDbtp: 0.26 },
      "True peak +0.3 dBTP, over the −1 ceiling",
    ],
    ["at the ceiling as shown", { truePeakDbtp: -0.96 }, null],
    [
      "a float export above full scale promised nothing",
      { limiter: false, targetLufs: null, truePeakDbtp: 5.1 },
      null,
    ],
  ])("%s", (_name, over, want) => {
    const a = { ...answer, ...over };
    expect(levelWarning(a, t)).toBe(want);
    const toast = exportedToast("Song raw 24bit.wav", a, a.targetLufs, t);
    if (want === null) expect(toast).not.toContain(". ");
    else expect(toast.endsWith(`. ${want}`)).toBe(true);
    const row = reportRows(a, t).find((r) => r.labelKey === "app.fieldLevelWarning");
    expect(row?.value ?? null).toBe(want);
  });

  it("speaks the interface language", () => {
    setCurrentLang("sv");
    expect(levelWarning({ ...answer, clippedSamples: 53012, samplePeakDbfs: 5.36 }, t)).toMatch(
      /^53\s012 sampel klipptes, topp \+5,4 dBFS: exportera som 32-bitars flyttal eller slå på limitern$/,
    );
  });
});
