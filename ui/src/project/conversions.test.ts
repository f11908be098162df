import { beforeEach, describe, expect, it } from "vitest";
import type { SourceEntry } from "../document/model";
import { setCurrentLang, textOf, type ShownText } from "../platform/i18n";
import type { JobStatus } from "../platform/jobs";
import {
  ConversionJobs,
  conversionJobId,
  conversionLabel,
  readConversions,
  type RateConversion,
} from "./conversions";

const source = (id: string, path: string): SourceEntry => ({
  id,
  path,
  durationSec: 10,
  channels: 2,
  sampleRate: 44100,
  peaks: [],
});
const sources = { a: source("a", "/music/bed.flac"), b: source("b", "C:\\rec\\voice.wav") };
const conv = (id: number, progress: number, sourceId: string | null = "a"): RateConversion => ({
  id,
  sourceId,
  rate: 48000,
  progress,
});

interface Row {
  label: string;
  progress?: number;
  stage?: string;
  status: JobStatus;
  cancelable: boolean;
}

function rig() {
  const rows = new Map<string, Row>();
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const cancelled = new Set<string>();
  let answer: unknown = [];
  const jobs = new ConversionJobs({
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === "rate_conversions") {
        return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
      }
      return Promise.resolve(true);
    },
    sources: () => sources,
    startJob: (kind, label, cancelable = true, id) => {
      expect(kind).toBe("import");
      rows.set(id!, { label: textOf(label), status: "running", cancelable });
      return id!;
    },
    patchJob: (id, f: { stage?: ShownText; progress?: number }) => {
      const r = rows.get(id)!;
      if (f.progress !== undefined) r.progress = f.progress;
      if (f.stage !== undefined) r.stage = textOf(f.stage);
    },
    finishJob: (id, status) => {
      rows.get(id)!.status = status;
    },
    cancelRequested: (id) => cancelled.has(id),
  });
  return {
    rows,
    calls,
    cancelled,
    jobs,
    answer: (a: unknown) => (answer = a),
  };
}

beforeEach(() => setCurrentLang("en"));

describe("conversion jobs", () => {
  it("shows one cancelable row per conversion, follows its progress and ends it when it is gone", async () => {
    const r = rig();
    r.answer([conv(1, 0.25), conv(2, 0, "b")]);
    expect(await r.jobs.poll()).toBe(true);
    expect([...r.rows.keys()]).toEqual([conversionJobId(1), conversionJobId(2)]);
    expect(r.rows.get("convert-1")).toEqual({
      label: "Converting bed.flac to 48000 Hz",
      progress: 25,
      stage: "Converting for clean playback",
      status: "running",
      cancelable: true,
    });
    expect(r.rows.get("convert-2")!.label).toBe("Converting voice.wav to 48000 Hz");

    r.answer([conv(2, 0.5, "b")]);
    expect(await r.jobs.poll()).toBe(true);
    expect(r.rows.get("convert-1")!.status).toBe("done");
    expect(r.rows.get("convert-2")!.progress).toBe(50);

    r.answer([]);
    expect(await r.jobs.poll()).toBe(false);
    expect(r.rows.get("convert-2")!.status).toBe("done");
    expect(r.calls.every(([cmd]) => cmd === "rate_conversions")).toBe(true);
  });

  it("sends a cancelled row's cancel once and ends the row as cancelled", async () => {
    const r = rig();
    r.answer([conv(7, 0.1)]);
    await r.jobs.poll();
    r.cancelled.add("convert-7");
    r.answer([conv(7, 0.2)]);
    await r.jobs.poll();
    await r.jobs.poll();
    expect(r.calls.filter(([cmd]) => cmd === "cancel_rate_conversion")).toEqual([
      ["cancel_rate_conversion", { id: 7 }],
    ]);
    expect(r.rows.get("convert-7")!.progress).toBe(10); // no progress after the cancel
    r.answer([]);
    await r.jobs.poll();
    expect(r.rows.get("convert-7")!.status).toBe("cancelled");
  });

  it("keeps its rows when the core cannot answer", async () => {
    const r = rig();
    r.answer([conv(3, 0.4)]);
    await r.jobs.poll();
    r.answer(new Error("gone"));
    expect(await r.jobs.poll()).toBe(true);
    expect(r.rows.get("convert-3")!.status).toBe("running");
  });
});

describe("readConversions and labels", () => {
  it.each([
    [null, []],
    [{}, []],
    [[{ id: "x", rate: 1 }, 5, null], []],
    [
      [{ id: 4, sourceId: null, rate: 44100, progress: 1.5 }],
      [{ id: 4, sourceId: null, rate: 44100, progress: 1 }],
    ],
    [[{ id: 4, sourceId: "a", rate: 96000 }], [{ id: 4, sourceId: "a", rate: 96000, progress: 0 }]],
  ])("reads %j", (answer, want) => expect(readConversions(answer)).toEqual(want));

  it("names the file, or a source when the project no longer has it, in both languages", () => {
    expect(textOf(conversionLabel(conv(1, 0, "gone"), sources))).toBe("Converting a source to 48000 Hz");
    setCurrentLang("sv");
    expect(textOf(conversionLabel(conv(1, 0), sources))).toBe("Konverterar bed.flac till 48000 Hz");
    expect(textOf(conversionLabel(conv(1, 0, null), sources))).toBe("Konverterar en källa till 48000 Hz");
  });
});
