import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Clip, Doc, Track } from "../../document/model";
import { testClip } from "../testClips";
import { freshProject } from "../../document/store";
import { setTransport } from "../../platform/bridge";
import { setCurrentLang } from "../../platform/i18n";
import { jobs, resetJobsForTests } from "../../platform/jobs";
import { resetSidePanelForTests } from "../../platform/sidePanel";
import { hideToast, toast } from "../../platform/toast";
import {
  cancelTranscription,
  exportTranscript,
  resetTranscriptFlowForTests,
  seekToSourceTime,
  transcribeSelected,
  type TranscriptHost,
} from "./flow";
import { resetTranscriptForTests, transcript, transcriptBusy, type Transcript } from "./state";

interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = unknown | Error | Promise<unknown>;

/** A core that answers each command from a script and records the calls. */
function fakeCore(script: Record<string, (p: Posted) => Answer>) {
  const posted: Posted[] = [];
  const restore = setTransport({
    async post(m) {
      const p = JSON.parse(m) as Posted;
      posted.push(p);
      const f = script[p.cmd];
      if (!f) return "1null";
      try {
        const v = await f(p);
        return "1" + JSON.stringify(v ?? null);
      } catch (e) {
        return "0" + (e instanceof Error ? e.message : String(e));
      }
    },
  });
  return { posted, restore, cmds: () => posted.map((p) => p.cmd) };
}

/** Sends progress on the channel a call carried. */
function progress(p: Posted, index: number, pct: number, stage: string): void {
  const id = Number(String(p.args.channel).split(":")[1]);
  window.__MORVANE_IPC__!.channel(id, { index, message: { progress: pct, stage } });
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const clip = (id: string, sourceId: string, start: number, off: number, dur: number): Clip =>
  testClip(id, sourceId, start, dur, { off, src: 60 });

function docWith(clips: Clip[]): Doc {
  const d = freshProject();
  const [first, ...rest] = d.tracks;
  return { ...d, name: "Pod: ep 1", tracks: [{ ...(first as Track), clips }, ...rest] };
}

function host(
  doc: Doc,
  selection: string[],
  seeks: [number, string][] = [],
): TranscriptHost & { reloads: number } {
  const h = {
    reloads: 0,
    doc: () => doc,
    selection: () => selection,
    seek: (time: number, clipId: string) => void seeks.push([time, clipId]),
    modelId: () => "sv-small",
    reloadModels: () => void (h.reloads += 1),
  };
  return h;
}

const SEGMENTS = [
  { start: 0, end: 1.5, text: "Hej allihop.", words: [{ start: 0.1, end: 0.5, text: "Hej" }] },
  { start: 1.5, end: 3, text: "Välkomna.", words: [] },
];
const OLD: Transcript = { sourceId: "old", segments: [{ start: 0, end: 1, text: "old", words: [] }] };

beforeEach(() => setCurrentLang("en"));
afterEach(() => {
  resetJobsForTests();
  resetSidePanelForTests();
  resetTranscriptForTests();
  resetTranscriptFlowForTests();
  hideToast();
});

describe("transcribing the selected clip", () => {
  it("asks for a clip first", async () => {
    const core = fakeCore({});
    await transcribeSelected(host(docWith([]), []));
    await transcribeSelected(host(docWith([]), ["gone"]));
    expect(core.posted).toEqual([]);
    expect(toast.value?.text).toBe("Select a clip to transcribe");
    core.restore();
  });

  it("transcribes the primary clip's whole source with a present model", async () => {
    const core = fakeCore({
      whisper_status: () => true,
      transcribe_source: (p) => {
        progress(p, 0, 40, "transcribe");
        expect(transcriptBusy.value).toEqual({ stage: "transcribe", pct: 40 });
        return SEGMENTS;
      },
    });
    const h = host(docWith([clip("a", "s-a", 0, 0, 10), clip("b", "s-b", 12, 3, 5)]), ["b", "a"]);
    await transcribeSelected(h);
    expect(core.cmds()).toEqual(["whisper_status", "transcribe_source"]);
    const call = core.posted[1]!.args;
    expect(call.sourceId).toBe("s-a");
    expect(call.modelId).toBe("sv-small");
    expect(String(call.jobId)).toMatch(/^tr-\d+$/);
    expect(transcript.value).toEqual({ sourceId: "s-a", segments: SEGMENTS });
    expect(jobs.value[0]).toMatchObject({ kind: "transcribe", status: "done", detail: "2 segments" });
    expect(toast.value?.text).toBe("Transcribed — 2 segments");
    expect(transcriptBusy.value).toBeNull();
    expect(h.reloads).toBe(0);
    core.restore();
  });

  it("downloads a missing model once under the same job, then transcribes", async () => {
    const seen: unknown[] = [];
    const core = fakeCore({
      whisper_status: () => false,
      whisper_download: (p) => {
        seen.push(transcriptBusy.value, jobs.value[0]!.stage);
        progress(p, 0, 12.5, "download-model");
        seen.push(transcriptBusy.value);
        return null;
      },
      transcribe_source: () => [],
    });
    const h = host(docWith([clip("a", "s-a", 0, 0, 10)]), ["a"]);
    await transcribeSelected(h);
    expect(core.cmds()).toEqual(["whisper_status", "whisper_download", "transcribe_source"]);
    expect(core.posted[1]!.args.jobId).toBe(core.posted[2]!.args.jobId);
    expect(core.posted[1]!.args.modelId).toBe("sv-small");
    expect(seen).toEqual([
      { stage: "download", pct: -1 },
      "Loading language model",
      { stage: "download", pct: 12.5 },
    ]);
    expect(h.reloads).toBe(1);
    expect(toast.value?.text).toBe("Transcribed — 0 segments");
    core.restore();
  });

  it("cancelling during the download stops before transcribing and keeps the old transcript", async () => {
    transcript.value = OLD;
    const download = deferred<unknown>();
    const core = fakeCore({
      whisper_status: () => false,
      whisper_download: () => download.promise,
      cancel_job: () => {
        download.reject(new Error("cancelled"));
        return null;
      },
    });
    const running = transcribeSelected(host(docWith([clip("a", "s-a", 0, 0, 10)]), ["a"]));
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    cancelTranscription();
    expect(jobs.value[0]!.status).toBe("cancelling");
    await running;
    expect(core.cmds()).toEqual(["whisper_status", "whisper_download", "cancel_job"]);
    expect(core.posted[2]!.args.jobId).toBe(core.posted[1]!.args.jobId);
    expect(jobs.value[0]!.status).toBe("cancelled");
    expect(toast.value?.text).toBe("Transcription cancelled");
    expect(transcript.value).toBe(OLD);
    expect(transcriptBusy.value).toBeNull();
    core.restore();
  });

  it("a cancel that comes as the download finishes still stops before transcribing", async () => {
    const download = deferred<unknown>();
    const core = fakeCore({ whisper_status: () => false, whisper_download: () => download.promise });
    const running = transcribeSelected(host(docWith([clip("a", "s-a", 0, 0, 10)]), ["a"]));
    await new Promise((r) => setTimeout(r, 0));
    cancelTranscription();
    download.resolve(null);
    await running;
    expect(core.cmds()).not.toContain("transcribe_source");
    expect(jobs.value[0]!.status).toBe("cancelled");
    core.restore();
  });

  it.each([
    ["model_missing", "Transcription failed: model_missing"],
    [
      "err.sourceNotFound",
      "Transcription failed: The audio for this clip isn't loaded. Relink the file and try again.",
    ],
    ["transcribe task: panicked: boom", "Transcription failed: transcribe task: panicked: boom"],
  ])("a failure %s keeps the old transcript and says %s", async (error, text) => {
    transcript.value = OLD;
    const core = fakeCore({
      whisper_status: () => true,
      transcribe_source: () => {
        throw new Error(error);
      },
    });
    await transcribeSelected(host(docWith([clip("a", "s-a", 0, 0, 10)]), ["a"]));
    expect(toast.value?.text).toBe(text);
    expect(jobs.value[0]).toMatchObject({ status: "failed" });
    expect(transcript.value).toBe(OLD);
    core.restore();
  });

  it("refuses a second transcription while one runs", async () => {
    const status = deferred<unknown>();
    const core = fakeCore({ whisper_status: () => status.promise, transcribe_source: () => [] });
    const h = host(docWith([clip("a", "s-a", 0, 0, 10)]), ["a"]);
    const first = transcribeSelected(h);
    await transcribeSelected(h);
    expect(toast.value?.text).toBe("Wait until the current job is done, then try again.");
    status.resolve(true);
    await first;
    expect(core.cmds()).toEqual(["whisper_status", "transcribe_source"]);
    core.restore();
  });
});

describe("jumping to a segment or word", () => {
  it("moves the playhead into the clip whose window holds the time", () => {
    const seeks: [number, string][] = [];
    const doc = docWith([clip("a", "s", 0, 0, 5), clip("b", "s", 20, 10, 5)]);
    transcript.value = { sourceId: "s", segments: SEGMENTS };
    seekToSourceTime(host(doc, [], seeks), 12);
    seekToSourceTime(host(doc, [], seeks), 1);
    expect(seeks).toEqual([
      [22, "b"],
      [1, "a"],
    ]);
  });

  it("says the clip is gone when no clip uses the source", () => {
    transcript.value = { sourceId: "s", segments: SEGMENTS };
    seekToSourceTime(host(docWith([clip("a", "other", 0, 0, 5)]), []), 1);
    expect(toast.value?.text).toBe("The clip no longer exists");
  });
});

describe("exporting the transcript", () => {
  it("asks for a transcript first", async () => {
    const core = fakeCore({});
    await exportTranscript("x");
    transcript.value = { sourceId: "s", segments: [] };
    await exportTranscript("x");
    expect(core.posted).toEqual([]);
    expect(toast.value?.text).toBe("Select a clip to transcribe");
    core.restore();
  });

  it.each([
    ["/home/me/ep1", "/home/me/ep1.srt", "1\n00:00:00,000 --> 00:00:01,500\nHej allihop.\n\n"],
    ["/home/me/ep1.VTT", "/home/me/ep1.VTT", "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHej allihop."],
    ["/home/me/ep1.txt", "/home/me/ep1.txt", "Hej allihop.\nVälkomna.\n"],
  ])("a chosen %s is saved as %s", async (chosen, path, start) => {
    transcript.value = { sourceId: "s", segments: SEGMENTS };
    const core = fakeCore({ "shell:dialog.save": () => chosen });
    await exportTranscript("Pod: ep 1");
    expect(core.posted[0]!.args).toMatchObject({
      defaultPath: "Pod_ep_1.srt",
      filters: [
        { name: "SubRip (SRT)", extensions: ["srt"] },
        { name: "WebVTT", extensions: ["vtt"] },
        { name: "Text", extensions: ["txt"] },
      ],
    });
    expect(core.posted[1]).toMatchObject({ cmd: "save_text_file", args: { path } });
    expect(String(core.posted[1]!.args.contents).startsWith(start)).toBe(true);
    expect(toast.value?.text).toBe("Transcript exported.");
    core.restore();
  });

  it("stops when the dialog is cancelled and shows the core's refusal", async () => {
    transcript.value = { sourceId: "s", segments: SEGMENTS };
    let core = fakeCore({ "shell:dialog.save": () => null });
    await exportTranscript("x");
    expect(core.cmds()).toEqual(["shell:dialog.save"]);
    core.restore();
    core = fakeCore({
      "shell:dialog.save": () => "/home/me/ep1.sub",
      save_text_file: () => {
        throw new Error("transcript file extension not allowed: .sub");
      },
    });
    await exportTranscript("x");
    expect(toast.value?.text).toBe("Could not save: transcript file extension not allowed: .sub");
    core.restore();
  });
});
