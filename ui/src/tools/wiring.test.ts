import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PageCore } from "../document/store";
import { newProject, type Clip, type Doc, type Track } from "../document/model";
import { makeTrack } from "../document/testDocs";
import { runCommand } from "../commands/run";
import { resetRegistryForTests } from "../platform/commandRegistry";
import { setTransport } from "../platform/bridge";
import { setCurrentLang } from "../platform/i18n";
import { busyOverlay, jobs, requestJobCancel, resetJobsForTests } from "../platform/jobs";
import { resetSidePanelForTests } from "../platform/sidePanel";
import { hideToast, toast } from "../platform/toast";
import { registerToolCommands, toolActions } from "./wiring";
import { setToolSelection } from "../platform/toolContext";

interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

function clip(id: string, sourceId: string): Clip {
  return { id, name: id, sourceId, start: 0, off: 0, dur: 2, src: 2, gain: 1, fadeIn: 0, fadeOut: 0 };
}

function project(): Doc {
  const doc = newProject("p");
  const voice: Track = makeTrack("t1", { name: "Voice", clips: [clip("c1", "s1")] });
  doc.tracks = [voice, { ...voice, id: "t2", clips: [clip("c2", "s2")] }];
  for (const id of ["s1", "s2"])
    doc.sources[id] = { id, path: `/a/${id}.wav`, durationSec: 2, channels: 1, sampleRate: 48000, peaks: [] };
  return doc;
}

/** A core behind the bridge: answers each command and can hold one answer back. */
function fakeCore() {
  const posted: Posted[] = [];
  const held: { resolve: (reply: string) => void; p: Posted }[] = [];
  const restore = setTransport({
    post: (m) => {
      const p = JSON.parse(m) as Posted;
      posted.push(p);
      if (p.cmd === "cancel_job" || p.cmd === "remove_source" || p.cmd === "set_edit_graph")
        return Promise.resolve("1null");
      return new Promise<string>((resolve) => held.push({ resolve, p }));
    },
  });
  const progress = (p: Posted, index: number, value: number) => {
    const id = Number(String(p.args.channel).split(":")[1]);
    window.__MORVANE_IPC__!.channel(id, { index, message: { progress: value, stage: "repair" } });
  };
  return { posted, held, restore, progress };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

let stops: (() => void)[] = [];
beforeEach(() => setCurrentLang("en"));
afterEach(() => {
  stops.forEach((s) => s());
  stops = [];
  resetRegistryForTests();
  resetJobsForTests();
  resetSidePanelForTests();
  hideToast();
});

function core() {
  return new PageCore({
    initial: project(),
    invoke: async () => null,
    requestFrame: () => 0,
    cancelFrame: () => undefined,
  });
}

describe("the tools in the live page", () => {
  it("one-click-podcast runs auto-fix with the busy overlay and a job row", async () => {
    const fake = fakeCore();
    stops.push(fake.restore);
    const c = core();
    stops.push(
      registerToolCommands(c),
      setToolSelection(() => ["c2"]),
    );
    runCommand("one-click-podcast");
    await flush();
    expect(fake.held.map((h) => h.p.cmd)).toEqual(["auto_fix"]);
    const req = fake.held[0]!.p.args.req as Record<string, unknown>;
    const chain = jobs.value[0]!.id;
    expect(chain).toMatch(/^ai-\d+-\d+$/);
    expect(req).toEqual({ sourceId: "s2", targetLufs: -16, jobId: `${chain}-0`, allowDenoise: true });
    expect(busyOverlay.value).toMatchObject({
      name: "Fixing audio",
      pct: -1,
      cancelable: true,
      jobId: chain,
    });
    fake.progress(fake.held[0]!.p, 0, 40);
    expect(busyOverlay.value?.pct).toBe(40);
    expect(jobs.value[0]).toMatchObject({ progress: 40, stage: "Fixing audio", status: "running" });
    // Another chain meanwhile is refused.
    runCommand("one-click-podcast");
    expect(toast.value?.text).toBe("Wait until the current job is done, then try again.");

    const source = {
      id: "f1",
      path: "/d/sources/fix-f1.wav",
      durationSec: 2,
      channels: 1,
      sampleRate: 48000,
      peaks: [],
    };
    fake.held[0]!.resolve(
      "1" +
        JSON.stringify({
          source,
          report: {
            lufsBefore: -20,
            lufsAfter: -16.2,
            denoised: false,
            leveled: false,
            clicks: 0,
            spikes: 0,
          },
        }),
    );
    await flush();
    expect(busyOverlay.value).toBeNull();
    expect(jobs.value[0]).toMatchObject({ status: "done", progress: 100 });
    expect(toast.value?.text).toBe("Done · -16 LUFS");
    expect(c.doc.value.tracks[1]!.clips[0]!.sourceId).toBe("f1");
    expect(toolActions(c).abState()).toEqual({ available: true, showingOriginal: false });
    c.undo();
    expect(c.doc.value.tracks[1]!.clips[0]!.sourceId).toBe("s2");
  });

  it("cancelling from the overlay cancels the running core job and changes nothing", async () => {
    const fake = fakeCore();
    stops.push(fake.restore);
    const c = core();
    const done = toolActions(c).repair(0.5);
    await flush();
    const chain = jobs.value[0]!.id;
    requestJobCancel(chain);
    const cancels = fake.posted.filter((p) => p.cmd === "cancel_job").map((p) => p.args.jobId);
    expect(cancels).toEqual([chain, `${chain}-0`]);
    fake.held[0]!.resolve("0cancelled");
    expect(await done).toBe(false);
    expect(jobs.value[0]!.status).toBe("cancelled");
    expect(toast.value?.text).toBe("Processing cancelled");
    expect(busyOverlay.value).toBeNull();
    expect(c.doc.value.tracks[0]!.clips[0]!.sourceId).toBe("s1");
  });
});
