import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "./bridge";
import { setCurrentLang, setLanguagePref, t, tr } from "./i18n";
import {
  JOBS_LIMIT,
  busyJob,
  busyOverlay,
  cancelledJobIds,
  exportOverlay,
  showBusyOverlay,
  clearFinishedJobs,
  errorText,
  finishJob,
  importErrorText,
  isCancelledError,
  jobs,
  newJobId,
  patchJob,
  requestJobCancel,
  resetJobsForTests,
  runBlockingJob,
  startJob,
  beginProcessingChain,
  endProcessingChain,
  setCurrentSubJob,
} from "./jobs";
import { activeTab, resetSidePanelForTests } from "./sidePanel";
import { hideToast, showToast, toast } from "./toast";

interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

function fakeCore(answer: (p: Posted) => Promise<string> = () => Promise.resolve("1null")) {
  const posted: Posted[] = [];
  const restore = setTransport({
    post: (m) => {
      const p = JSON.parse(m) as Posted;
      posted.push(p);
      return answer(p);
    },
  });
  return { posted, restore };
}

/** Sends a progress message on the channel a call carried. */
function progress(p: Posted, index: number, message: unknown): void {
  const id = Number(String(p.args.channel).split(":")[1]);
  window.__MORVANE_IPC__!.channel(id, { index, message });
}

beforeEach(() => setCurrentLang("en"));
afterEach(() => {
  resetJobsForTests();
  resetSidePanelForTests();
  hideToast();
});

describe("the job list", () => {
  it("makes ids from the time and a counter that starts at 1", () => {
    expect(newJobId(1000)).toBe("job-1000-1");
    expect(newJobId(1001)).toBe("job-1001-2");
  });

  it("a job with the id of an existing row replaces it and leads the list", () => {
    startJob("export", "A", true, "x");
    startJob("export", "B", true, "y");
    finishJob("x", "done");
    startJob("ai", "C", false, "x");
    expect(jobs.value.map((j) => [j.id, j.label, j.status, j.progress, j.cancelable])).toEqual([
      ["x", "C", "running", -1, false],
      ["y", "B", "running", -1, true],
    ]);
    expect(jobs.value[0]!.stage).toBe("Starting");
  });

  it("keeps 25 rows: the oldest finished row goes first, a running one only when all run", () => {
    for (let i = 0; i < JOBS_LIMIT; i++) startJob("ai", `j${i}`, true, `j${i}`);
    finishJob("j5", "done");
    startJob("ai", "new", true, "new");
    expect(jobs.value).toHaveLength(25);
    expect(jobs.value.some((j) => j.id === "j5")).toBe(false);
    expect(jobs.value.some((j) => j.id === "j0")).toBe(true);
    startJob("ai", "newer", true, "newer");
    expect(jobs.value).toHaveLength(25);
    expect(jobs.value.some((j) => j.id === "j0")).toBe(false);
  });

  it("patches, finishes and clears; a missing id changes nothing", () => {
    startJob("export", "E", true, "e");
    startJob("ai", "F", true, "f");
    patchJob("e", { progress: 40, stage: "Mastering" });
    patchJob("missing", { progress: 1 });
    finishJob("f", "failed", "boom");
    finishJob("e", "done");
    const [f, e] = jobs.value;
    expect([e!.progress, e!.stage, e!.status]).toEqual([100, "Mastering", "done"]);
    expect([f!.progress, f!.detail, f!.status, typeof f!.finishedAt]).toEqual([
      -1,
      "boom",
      "failed",
      "number",
    ]);
    startJob("ai", "G", true, "g");
    clearFinishedJobs();
    expect(jobs.value.map((j) => j.id)).toEqual(["g"]);
  });

  it("a job other than an import opens the jobs tab of a closed panel only", () => {
    startJob("import", "I");
    expect(activeTab.value).toBe(null);
    startJob("export", "E");
    expect(activeTab.value).toBe("jobs");
    activeTab.value = "markers";
    startJob("ai", "P");
    expect(activeTab.value).toBe("markers");
  });

  it("the busy job is the newest running one that is not an import", () => {
    startJob("export", "E", true, "e");
    startJob("import", "I", true, "i");
    expect(busyJob()?.id).toBe("e");
    finishJob("e", "done");
    expect(busyJob()).toBeUndefined();
  });
});

describe("failure texts", () => {
  it.each<[unknown, boolean]>([
    ["cancelled", true],
    ["Cancelled", true],
    [new Error("export task failed: CANCELLED"), true],
    ["decode error: /home/u/cancelled/a.wav", false],
    ["failed", false],
  ])("%s counts as cancelled: %s", (e, cancelled) => {
    expect(isCancelledError(e)).toBe(cancelled);
  });

  it.each<[unknown, string]>([
    ["err.diskFull", "The disk is full. Free up some space and save again."],
    [new Error("plain"), "plain"],
    ["err.unknownKey", "err.unknownKey"],
  ])("errorText(%s)", (e, text) => {
    expect(errorText(e)).toBe(text);
  });

  it.each<[string, string]>([
    ["read failed (os error 60)", "app.cloudUnavailable"],
    ["read failed (os error 600)", "read failed (os error 600)"],
    ["unsupported_format: x", "Format not supported."],
  ])("importErrorText(%s)", (e, text) => {
    const cloud = "The file is only in the cloud";
    const got = importErrorText(e);
    if (text === "app.cloudUnavailable") expect(got.startsWith(cloud)).toBe(true);
    else expect(got).toBe(text);
  });
});

describe("cancel requests", () => {
  it("marks the row cancelling and asks the core; a chain also cancels its running sub-job", async () => {
    const core = fakeCore();
    try {
      const chain = beginProcessingChain();
      setCurrentSubJob(`${chain}-0`);
      busyOverlay.value = { name: "Processing audio", pct: 5, cancelable: true, jobId: chain };
      requestJobCancel(chain);
      expect(cancelledJobIds.has(chain)).toBe(true);
      expect(jobs.value[0]!.status).toBe("cancelling");
      expect(jobs.value[0]!.stage).toBe("Cancelling");
      expect(busyOverlay.value?.name).toBe("Cancelling");
      expect(core.posted.map((p) => [p.cmd, p.args.jobId])).toEqual([
        ["cancel_job", chain],
        ["cancel_job", `${chain}-0`],
      ]);
      endProcessingChain();
      expect(jobs.value[0]!.status).toBe("cancelled");
    } finally {
      core.restore();
    }
  });
});

describe("runBlockingJob", () => {
  it("gives each call its channel and job id, maps call k of n onto the whole and finishes done", async () => {
    const calls: Posted[] = [];
    const core = fakeCore((p) => {
      calls.push(p);
      return new Promise((resolve) =>
        setTimeout(() => {
          progress(p, 0, { progress: 50, stage: "decode" });
          resolve('1{"ok":true}');
        }, 0),
      );
    });
    try {
      const seen: number[] = [];
      const outcome = await runBlockingJob({
        kind: "ai",
        label: "Two steps",
        stageText: (s) => `stage ${s}`,
        run: async (ctx) => {
          await ctx.call("step_a", { x: 1 }, { k: 0, n: 2 });
          seen.push(busyOverlay.value!.pct);
          await ctx.call("step_b", {}, { k: 1, n: 2 });
          seen.push(busyOverlay.value!.pct);
          return 7;
        },
        apply: (r) => `result ${r}`,
        success: (r) => `done ${r}`,
      });
      expect(outcome).toEqual({ status: "done", result: 7 });
      expect(seen).toEqual([25, 75]);
      expect(calls.map((c) => c.args.jobId)).toEqual([jobs.value[0]!.id, jobs.value[0]!.id]);
      expect(calls[0]!.args.channel).not.toBe(calls[1]!.args.channel);
      expect(jobs.value[0]).toMatchObject({
        status: "done",
        progress: 100,
        detail: "result 7",
        stage: "stage decode",
      });
      expect(toast.value?.text).toBe("done 7");
      expect(busyOverlay.value).toBe(null);
    } finally {
      core.restore();
    }
  });

  it("stops between calls once cancelled and never shows a failure", async () => {
    const core = fakeCore();
    try {
      let cleaned = false;
      const outcome = await runBlockingJob({
        kind: "ai",
        label: "Chain",
        run: async (ctx) => {
          await ctx.call("step_a");
          requestJobCancel(ctx.id);
          await ctx.call("step_b");
          return 1;
        },
        onCancelled: () => (cleaned = true),
        failure: (e) => `failed ${e}`,
        cancelled: () => "stopped",
      });
      expect(outcome).toEqual({ status: "cancelled" });
      expect(core.posted.map((p) => p.cmd)).toEqual(["step_a", "cancel_job"]);
      expect(jobs.value[0]!.status).toBe("cancelled");
      expect(cancelledJobIds.size).toBe(0);
      expect(cleaned).toBe(true);
      expect(toast.value?.text).toBe("stopped");
    } finally {
      core.restore();
    }
  });

  it("a failure whose path holds the word cancelled is a failure, with the translated text", async () => {
    const core = fakeCore((p) =>
      Promise.resolve(p.cmd === "decode" ? "0decode error: /home/u/cancelled/a.wav" : "0err.diskFull"),
    );
    try {
      const a = await runBlockingJob({
        kind: "ai",
        label: "A",
        run: (ctx) => ctx.call("decode"),
        failure: (e) => e,
      });
      expect(a).toEqual({ status: "failed", error: "decode error: /home/u/cancelled/a.wav" });
      expect(jobs.value[0]!.status).toBe("failed");
      const b = await runBlockingJob({
        kind: "ai",
        label: "B",
        run: (ctx) => ctx.call("save"),
        failure: (e) => e,
      });
      expect(b).toEqual({ status: "failed", error: "The disk is full. Free up some space and save again." });
      expect(jobs.value[0]!.detail).toBe("The disk is full. Free up some space and save again.");
    } finally {
      core.restore();
    }
  });

  it("refuses a second blocking job while one runs", async () => {
    busyOverlay.value = { name: "Other", pct: -1, cancelable: true, jobId: "other" };
    let ran = false;
    const outcome = await runBlockingJob({
      kind: "project",
      label: "Collect",
      run: async () => (ran = true),
    });
    expect(outcome).toEqual({ status: "refused" });
    expect(ran).toBe(false);
    expect(jobs.value).toHaveLength(0);
    expect(toast.value?.text).toBe("Wait until the current job is done, then try again.");
  });
});

describe("a change of language", () => {
  afterEach(async () => {
    await setLanguagePref("en");
    hideToast();
  });

  it("shows job rows and the toast on screen again in the new language, values kept", async () => {
    await setLanguagePref("en");
    const a = startJob("import", tr("app.jobImportingOne", { name: "intervju.wav" }));
    const b = startJob("ai", "Voice chain");
    patchJob(b, { stage: tr("app.startingStage") });
    requestJobCancel(a);
    showToast(tr("app.jobImportingOne", { name: "låt.wav" }));
    const rows = () => jobs.value.map((j) => [j.label, j.stage]);
    expect(rows()).toEqual([
      ["Voice chain", "Starting"],
      ["Importing intervju.wav", "Cancelling"],
    ]);
    await setLanguagePref("sv");
    expect(rows()).toEqual([
      ["Voice chain", "Startar"],
      ["Importerar intervju.wav", t("job.cancelling")],
    ]);
    expect(t("job.cancelling")).not.toBe("Cancelling");
    expect(toast.value?.text).toBe("Importerar låt.wav");
    finishJob(a, "done", tr("app.jobFilesCount", { n: 3 }));
    expect(jobs.value.find((j) => j.id === a)?.detail).toBe(t("app.jobFilesCount", { n: 3 }));
    patchJob(b, { stage: "Pass 2" });
    await setLanguagePref("en");
    expect(rows()[0]).toEqual(["Voice chain", "Pass 2"]);
    expect(jobs.value.find((j) => j.id === a)?.detail).toBe("3 files");
    expect(toast.value?.text).toBe("Importing låt.wav");
  });

  it("shows the busy overlay's title and detail, its cancelling title and the export title anew", async () => {
    await setLanguagePref("en");
    showBusyOverlay({
      name: tr("drift.measuring"),
      detail: tr("app.jobImportingOne", { name: "a.wav" }),
      pct: -1,
      cancelable: false,
    });
    await setLanguagePref("sv");
    expect([busyOverlay.value?.name, busyOverlay.value?.detail]).toEqual([
      "Mäter tempodrift…",
      "Importerar a.wav",
    ]);
    busyOverlay.value = null;

    const chain = beginProcessingChain();
    showBusyOverlay({ name: tr("app.jobProcessingAudio"), pct: -1, jobId: chain, cancelable: true });
    requestJobCancel(chain);
    expect(busyOverlay.peek()?.name).toBe("Avbryter");
    await setLanguagePref("en");
    expect(busyOverlay.peek()?.name).toBe("Cancelling");
    endProcessingChain();
    busyOverlay.value = null;

    let finish = () => {};
    const running = runBlockingJob({
      kind: "export",
      label: tr("app.exporting"),
      overlay: "export",
      exportTitle: tr("app.preparingExport"),
      run: () => new Promise<void>((r) => (finish = r)),
    });
    expect(exportOverlay.value.title).toBe("Preparing export");
    await setLanguagePref("sv");
    expect(exportOverlay.value.title).toBe("Förbereder export");
    finish();
    await running;
  });
});
