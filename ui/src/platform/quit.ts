// Leaving the application: the stop-recording guard that quit, new, open and restore run
// first, the quit flow (menu, Ctrl+Q and the window's close request), and the crash quit used
// while the crash screen shows.
//
// How the recording flow registers: `registerStopRecordingGuard(guard)`, where the guard
// answers "stop" (the user stops the recording and repeats the action) or "go" (nothing is
// recorded). Until a recording flow registers, the guard answers "go".

import { appWindow, invoke } from "./bridge";
import { askConfirm } from "./confirm";
import { t } from "./i18n";
import { busyJob, isActive, jobs, requestJobCancel, type JobEntry } from "./jobs";

export type GuardAnswer = "stop" | "go";
type Guard = () => Promise<GuardAnswer>;

let guard: Guard | null = null;

export function registerStopRecordingGuard(g: Guard): () => void {
  guard = g;
  return () => {
    if (guard === g) guard = null;
  };
}

export async function stopRecordingGuard(): Promise<GuardAnswer> {
  return guard ? guard() : "go";
}

export interface QuitDeps {
  guard(): Promise<GuardAnswer>;
  unsaved(): boolean;
  hasClip(): boolean;
  projectName(): string;
  jobs(): readonly JobEntry[];
  /** The confirm dialog; a failure to show counts as OK. */
  confirm(message: string, options: { title: string; kind: "warning" }): Promise<boolean>;
  cancelJob(id: string): void;
  destroy(): Promise<void>;
  sleep(ms: number): Promise<void>;
  now(): number;
}

export const QUIT_POLL_MS = 100;
export const QUIT_WAIT_MS = 5000;

/** The message to confirm a quit with, or null when the window may close unasked. */
export function quitMessage(unsaved: boolean, busy: JobEntry | undefined, hasClip: boolean, name: string) {
  if (busy && unsaved) return t("app.confirmQuitBusyUnsaved", { job: busy.label });
  if (busy) return t("app.confirmQuitBusy", { job: busy.label });
  if (unsaved) return t("app.confirmUnsavedClose");
  if (hasClip) return t("app.confirmQuit", { name });
  return null;
}

function stillBusy(list: readonly JobEntry[]): boolean {
  return list.some((j) => isActive(j) && j.kind !== "import");
}

/** Runs the quit flow; a failure anywhere leaves the application open. Answers whether it quit. */
export async function quitFlow(deps: QuitDeps): Promise<boolean> {
  try {
    if ((await deps.guard()) === "stop") return false;
    const busy = busyJob(deps.jobs());
    const message = quitMessage(deps.unsaved(), busy, deps.hasClip(), deps.projectName());
    if (message !== null) {
      const ok = await deps.confirm(message, { title: t("app.quitTitle"), kind: "warning" });
      if (!ok) return false;
    }
    if (busy) {
      for (const j of deps.jobs()) if (isActive(j) && j.kind !== "import") deps.cancelJob(j.id);
      const end = deps.now() + QUIT_WAIT_MS;
      while (stillBusy(deps.jobs()) && deps.now() < end) await deps.sleep(QUIT_POLL_MS);
    }
    await deps.destroy();
    return true;
  } catch {
    return false;
  }
}

/** The quit flow's dependencies in the running page. */
export function liveQuitDeps(
  doc: () => { dirty: boolean; name: string; tracks: { clips: unknown[] }[] },
): QuitDeps {
  return {
    guard: stopRecordingGuard,
    unsaved: () => doc().dirty,
    hasClip: () => doc().tracks.some((tr) => tr.clips.length > 0),
    projectName: () => doc().name,
    jobs: () => jobs.peek(),
    confirm: (message, options) => askConfirm(message, options, true),
    cancelJob: requestJobCancel,
    destroy: () => appWindow.destroy(),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    now: () => Date.now(),
  };
}

let quitting = false;

/** One quit at a time: a second Ctrl+Q while the first asks does nothing. */
export async function runQuit(deps: QuitDeps): Promise<void> {
  if (quitting) return;
  quitting = true;
  try {
    await quitFlow(deps);
  } finally {
    quitting = false;
  }
}

export interface CrashQuitDeps {
  recordingActive(): Promise<boolean>;
  takeUnplaced(): Promise<boolean>;
  confirm(
    message: string,
    options: { title: string; kind: "warning"; okLabel: string; cancelLabel: string },
  ): Promise<boolean>;
  destroy(): Promise<void>;
}

/** The quit of the crash screen: asks only when a recording runs or a take is not placed. */
export async function crashQuit(deps: CrashQuitDeps): Promise<boolean> {
  try {
    const recording = await deps.recordingActive().catch(() => false);
    const unplaced = recording ? false : await deps.takeUnplaced().catch(() => false);
    if (recording || unplaced) {
      const ok = await deps.confirm(t(unplaced ? "crash.quitWithUnplacedTake" : "crash.quitWhileRecording"), {
        title: t(unplaced ? "app.quitTitle" : "app.recordingInProgress"),
        kind: "warning",
        okLabel: t("crash.quit"),
        cancelLabel: t("common.cancel"),
      });
      if (!ok) return false;
    }
    await deps.destroy().catch(() => undefined);
    return true;
  } catch {
    return false;
  }
}

export function liveCrashQuitDeps(): CrashQuitDeps {
  return {
    recordingActive: async () => {
      const s = await invoke<{ active?: unknown }>("recording_status");
      return s?.active === true;
    },
    takeUnplaced: async () => (await invoke<unknown>("take_unplaced")) === true,
    confirm: (message, options) => askConfirm(message, options, true),
    destroy: () => appWindow.destroy(),
  };
}
