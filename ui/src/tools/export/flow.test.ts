import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Doc, Track } from "../../document/model";
import { setTransport } from "../../platform/bridge";
import { setCurrentLang, t, textOf } from "../../platform/i18n";
import { exportOverlay, jobs, requestJobCancel, resetJobsForTests } from "../../platform/jobs";
import { setSettingsStoreForTests, type KeyValueStore } from "../../platform/settings";
import { hideToast, toast } from "../../platform/toast";
import {
  confirmExport,
  exportStageText,
  saveChapters,
  startExport,
  startStems,
  storedExportTarget,
  type ExportHost,
} from "./flow";
import { DEFAULT_PRESET, dialogResult, type ExportSettings } from "./preset";
import type { ExportAnswer } from "./request";

interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

function memoryStore(): KeyValueStore & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

function project(name: string, clips = true): Pick<Doc, "name" | "tracks" | "sources" | "markers"> {
  const track = (id: string, tname: string, n: number) =>
    ({
      id,
      name: tname,
      clips: clips
        ? Array.from({ length: n }, (_, i) => ({
            id: `${id}c${i}`,
            sourceId: "s1",
            start: i,
            off: 0,
            dur: 1,
            src: 5,
            gain: 1,
            fadeIn: 0,
            fadeOut: 0,
            name: "",
          }))
        : [],
    }) as unknown as Track;
  return {
    name,
    tracks: [track("t1", "Voice", 2), track("t2", "Music", 1)],
    sources: {
      s1: { id: "s1", path: "/rec/take01.wav", durationSec: 5, channels: 2, sampleRate: 48000, peaks: [] },
    },
    markers: [{ id: "m1", t: 3, name: "Intro" }],
  };
}

const answer: ExportAnswer = {
  path: "/out/Interview.m4a",
  format: "AAC",
  sampleRate: 48000,
  bitDepth: null,
  bitrate: 192,
  durationSec: 35.2,
  targetLufs: -16,
  measuredLufs: -20,
  estimatedOutputLufs: -16,
  truePeakDbtp: -1.2,
  appliedGainDb: 4,
  limiter: true,
  chapters: 1,
  chaptersWritten: false,
  chaptersText: "00:00:03.000 Intro\n",
  reportTextPath: null,
  reportJsonPath: null,
  samplePeakDbfs: -3,
  clippedSamples: 0,
};

let posted: Posted[] = [];
let reply: (p: Posted) => Promise<string> = () => Promise.resolve("1null");
let store: ReturnType<typeof memoryStore>;

function fakeHost(over: Partial<ExportHost> = {}) {
  const toasts: string[] = [];
  const reports: (ExportAnswer | null)[] = [];
  const host: ExportHost = {
    doc: () => project("Interview"),
    timeSel: () => null,
    chooseSettings: vi.fn(async () => dialogResult({ ...DEFAULT_PRESET }, "whole", null)),
    saveDialog: vi.fn(async () => "/out/Interview"),
    folderDialog: vi.fn(async () => "/home/me/Shows"),
    showReport: (a) => reports.push(a),
    toast: (text) => toasts.push(textOf(text)),
    ...over,
  };
  return { host, toasts, reports };
}

beforeEach(() => {
  setCurrentLang("en");
  store = memoryStore();
  setSettingsStoreForTests(store);
  posted = [];
  reply = () => Promise.resolve("1null");
  setTransport({
    post: (m) => {
      const p = JSON.parse(m) as Posted;
      posted.push(p);
      return reply(p);
    },
  });
});

afterEach(() => {
  resetJobsForTests();
  hideToast();
  setSettingsStoreForTests(undefined);
});

describe("entry points", () => {
  it("refuse an empty project and a missing selection; warn of offline clips", async () => {
    const empty = fakeHost({ doc: () => project("x", false) });
    await startExport(empty.host, "whole");
    expect(empty.toasts).toEqual(["Nothing to export yet"]);
    expect(await startStems(empty.host)).toBeNull();

    const noSel = fakeHost({ timeSel: () => ({ from: 2, to: 2 }) });
    await startExport(noSel.host, "selection");
    expect(noSel.toasts).toEqual(["Select a time range first"]);
    expect(noSel.host.chooseSettings).not.toHaveBeenCalled();

    const offline = fakeHost({
      doc: () => {
        const d = project("x");
        return { ...d, sources: { s1: { ...d.sources.s1!, offline: true } } };
      },
      chooseSettings: vi.fn(async () => null),
    });
    await startExport(offline.host, "whole");
    expect(offline.toasts).toEqual(["3 clips have no audio file and will be silent in the export"]);
    expect(offline.host.chooseSettings).toHaveBeenCalledWith({
      initial: DEFAULT_PRESET,
      selection: null,
      initialScope: "whole",
      hasChapters: true,
    });
  });

  it("opens the dialog on the selection with the stored preset", async () => {
    store.data.set("mv.exportPreset", '{"format":"MP3","bitrate":128}');
    const f = fakeHost({
      timeSel: () => ({ from: 12.4, to: 47.6 }),
      chooseSettings: vi.fn(async () => null),
    });
    await startExport(f.host, "selection");
    expect(f.host.chooseSettings).toHaveBeenCalledWith({
      initial: { ...DEFAULT_PRESET, bitrate: 128 },
      selection: { from: 12.4, to: 47.6 },
      initialScope: "selection",
      hasChapters: true,
    });
  });
});

describe("the confirmed export", () => {
  it("stores the preset, offers the name, exports and reports", async () => {
    reply = (p) => Promise.resolve(p.cmd === "export_audio" ? `1${JSON.stringify(answer)}` : "1null");
    const f = fakeHost();
    const s: ExportSettings = { ...DEFAULT_PRESET, exportRange: { from: 12.4, to: 47.6 } };
    const out = await confirmExport(f.host, s);
    expect(out).toEqual({ status: "done", result: answer });
    expect(JSON.parse(store.data.get("mv.exportPreset")!)).toEqual(DEFAULT_PRESET);
    expect(storedExportTarget.value).toBe(-16);
    expect(f.host.saveDialog).toHaveBeenCalledWith({
      defaultPath: "Interview-12-48s.m4a",
      filters: [{ name: "AAC", extensions: ["m4a"] }],
    });
    const call = posted.find((p) => p.cmd === "export_audio")!;
    const jobId = jobs.value[0]!.id;
    expect(call.args.request).toEqual({
      format: "AAC",
      sampleRate: 48000,
      path: "/out/Interview.m4a",
      jobId,
      writeReport: false,
      targetLufs: -16,
      limiter: true,
      bitrate: 192,
      chapters: [{ t: 3, name: "Intro" }],
      rangeStart: 12.4,
      rangeEnd: 47.6,
    });
    expect(f.reports).toEqual([null, answer]);
    expect(jobs.value[0]).toMatchObject({
      kind: "export",
      label: "Exporting Interview.m4a",
      status: "done",
      detail: answer.path,
    });
    expect(toast.value?.text).toBe("Exported: Interview.m4a @ -16 LUFS");
    expect(exportOverlay.value.pct).toBeNull();
  });

  it("names the loudness the export reached when it missed the target", async () => {
    const short = { ...answer, estimatedOutputLufs: -17.3 };
    reply = (p) => Promise.resolve(p.cmd === "export_audio" ? `1${JSON.stringify(short)}` : "1null");
    await confirmExport(fakeHost().host, { ...DEFAULT_PRESET, exportRange: null });
    expect(toast.value?.text).toBe("Exported: Interview.m4a @ -17.3 LUFS (target -16)");
  });

  it("shows the preparing title until progress arrives, then the percent", async () => {
    let finish: (v: string) => void = () => {};
    reply = (p) =>
      p.cmd === "export_audio" ? new Promise<string>((r) => (finish = r)) : Promise.resolve("1null");
    const f = fakeHost();
    const running = confirmExport(f.host, dialogResult({ ...DEFAULT_PRESET }, "whole", null));
    await vi.waitFor(() => expect(posted.some((p) => p.cmd === "export_audio")).toBe(true));
    expect(exportOverlay.value).toMatchObject({ title: "Preparing export", pct: 0 });
    const call = posted.find((p) => p.cmd === "export_audio")!;
    const channel = Number(String(call.args.channel).split(":")[1]);
    window.__MORVANE_IPC__!.channel(channel, { index: 0, message: { progress: 41.6, stage: "render" } });
    expect(exportOverlay.value).toMatchObject({ title: "Exporting", pct: 41.6 });
    finish(`1${JSON.stringify(answer)}`);
    await running;
  });

  it.each([
    ["cancelled", "0cancelled", "cancelled", "Export cancelled"],
    [
      "failed",
      "0err.nothingToExport",
      "failed",
      "Export failed: There's nothing to export — the timeline is empty.",
    ],
  ])("ends %s", async (_name, coreReply, status, text) => {
    reply = (p) => Promise.resolve(p.cmd === "export_audio" ? coreReply : "1null");
    const f = fakeHost();
    await confirmExport(f.host, dialogResult({ ...DEFAULT_PRESET }, "whole", null));
    expect(jobs.value[0]!.status).toBe(status);
    expect(toast.value?.text).toBe(text);
    expect(f.reports).toEqual([null]);
  });

  it("cancels from the overlay", async () => {
    let finish: (v: string) => void = () => {};
    reply = (p) =>
      p.cmd === "export_audio" ? new Promise<string>((r) => (finish = r)) : Promise.resolve("1null");
    const f = fakeHost();
    const running = confirmExport(f.host, dialogResult({ ...DEFAULT_PRESET }, "whole", null));
    await vi.waitFor(() => expect(exportOverlay.value.jobId).not.toBeNull());
    requestJobCancel(exportOverlay.value.jobId!);
    expect(posted.find((p) => p.cmd === "cancel_job")?.args).toEqual({ jobId: exportOverlay.value.jobId });
    finish("0cancelled");
    await running;
    expect(jobs.value[0]!.status).toBe("cancelled");
    expect(toast.value?.text).toBe("Export cancelled");
  });

  it("stops when the save dialog is cancelled", async () => {
    const f = fakeHost({ saveDialog: vi.fn(async () => null) });
    expect(await confirmExport(f.host, dialogResult({ ...DEFAULT_PRESET }, "whole", null))).toBeNull();
    expect(posted).toEqual([]);
  });
});

describe("stems", () => {
  it("exports one file per track into the chosen folder", async () => {
    reply = (p) =>
      Promise.resolve(
        p.cmd === "export_stems" ? '1["/home/me/Shows/a.wav","/home/me/Shows/b.wav"]' : "1null",
      );
    const f = fakeHost({ doc: () => project("Min podd: del 2!") });
    const out = await startStems(f.host);
    expect(out?.status).toBe("done");
    expect(f.host.folderDialog).toHaveBeenCalledWith("Choose a folder for the stems");
    const call = posted.find((p) => p.cmd === "export_stems")!;
    expect(call.args.request).toEqual({
      sampleRate: 48000,
      bitDepth: 24,
      dir: "/home/me/Shows",
      base: "Min_podd_del_2",
      names: ["Voice", "Music"],
      jobId: jobs.value[0]!.id,
      targetLufs: -16,
    });
    expect(jobs.value[0]).toMatchObject({ label: "Exporting separate tracks", detail: "2 files" });
    expect(toast.value?.text).toBe("2 stems exported to Shows");
  });

  it.each([
    ["0cancelled", "Stems export cancelled"],
    ["0output directory does not exist", "Stems export failed: output directory does not exist"],
  ])("%s", async (coreReply, text) => {
    reply = (p) => Promise.resolve(p.cmd === "export_stems" ? coreReply : "1null");
    await startStems(fakeHost().host);
    expect(toast.value?.text).toBe(text);
  });
});

describe("saving chapters afterwards", () => {
  it("writes the text where the user chose", async () => {
    const f = fakeHost({ saveDialog: vi.fn(async () => "/elsewhere/Interview.m4a.chapters.txt") });
    expect(await saveChapters(f.host, answer)).toBe("/elsewhere/Interview.m4a.chapters.txt");
    expect(f.host.saveDialog).toHaveBeenCalledWith({
      defaultPath: "/out/Interview.m4a.chapters.txt",
      filters: [{ name: "Chapters", extensions: ["txt"] }],
    });
    expect(posted).toEqual([
      {
        cmd: "save_text_file",
        args: { path: "/elsewhere/Interview.m4a.chapters.txt", contents: answer.chaptersText },
      },
    ]);
    expect(f.toasts).toEqual(["Chapters saved as Interview.m4a.chapters.txt"]);
  });

  it("reports a failure", async () => {
    reply = () => Promise.resolve("0Permission denied (os error 13)");
    const f = fakeHost();
    expect(await saveChapters(f.host, answer)).toBeNull();
    expect(f.toasts).toEqual(["Could not save: Permission denied (os error 13)"]);
  });
});

describe("the export job's stages", () => {
  it("names every pass in the interface language", () => {
    setCurrentLang("en");
    expect(exportStageText("encode-again", t)).toBe("Encoding again with a corrected gain");
    expect(exportStageText("limit-loudness", t)).toBe("Limiting toward the target");
    expect(exportStageText("convert", t)).toBe("Converting sources to the file's sample rate");
    setCurrentLang("sv");
    expect(exportStageText("encode", t)).toBe("Kodar och läser tillbaka");
    expect(exportStageText("convert", t)).toBe("Konverterar källorna till filens samplingsfrekvens");
    expect(exportStageText("something-new", t)).toBe("something-new");
  });
});
