// Unsaved work survives a crash: while the document is unsaved, a payload is written 1.8 s after
// the last change to the web view's storage ("mv.autosave") and to the core's recovery store.
// At start the newest left-behind version is offered; the menu restores any kept version.

import { effect, signal } from "@preact/signals";
import type { Doc } from "../document/model";
import { currentLang, errorText, t, tr } from "../platform/i18n";
import { whenCrashing } from "../platform/crash";
import { stopRecordingGuard } from "../platform/quit";
import { clearAutosave, readAutosave, writeSettingChecked } from "../platform/settings";
import { autosavedAt } from "../platform/ui";
import { bookmarksForSave } from "./bookmarks";
import { projectEnv } from "./env";
import { loadProjectObject, openPath, replacingDocument } from "./lifecycle";
import { onDocumentLoaded, recoveredPath } from "./openFlow";
import { isAbsolutePath } from "./paths";
import {
  autosavePayloadText,
  buildProjectFile,
  checkProject,
  mergeRecoveryLists,
  prewriteClips,
  summarizeRecovery,
  type RecoverySummary,
} from "./projectFile";

export const AUTOSAVE_DELAY_MS = 1800;

export type RecoveryItem = RecoverySummary;

/** The versions the recovery dialog offers, with the local copy's text; null hides it. */
export const recoveryChoice = signal<{ items: RecoveryItem[]; localText: string | null } | null>(null);

let autosaveWarned = false;

/**
 * The payload text of the document as a save writes it, with every source path absolute: a
 * restore has no folder to resolve a project-relative path against (a collected project's).
 */
export function autosavePayload(doc: Doc, savedAt: number): string {
  const built = buildProjectFile(doc, { bookmarks: bookmarksForSave(), saveDir: null });
  return autosavePayloadText(built.project, savedAt, doc.path ?? recoveredPath.peek());
}

/** How long one idle slice of the warm-up may take. */
const WARM_SLICE_MS = 4;

/**
 * After a load, writes the document's clips as the autosave will, a few milliseconds at a time
 * between other work, so that the first autosave after an edit reuses them like every later one.
 * Answers a function that stops it.
 */
export function warmAutosave(
  doc: Doc,
  timers: { set(f: () => void, ms: number): unknown; clear(h: unknown): void },
  now: () => number = () => performance.now(),
): () => void {
  const work = prewriteClips(doc, { saveDir: null });
  let timer: unknown = null;
  const step = () => {
    timer = null;
    const until = now() + WARM_SLICE_MS;
    do {
      if (work.next().done) return;
    } while (now() < until);
    timer = timers.set(step, 0);
  };
  timer = timers.set(step, 0);
  return () => {
    if (timer !== null) timers.clear(timer);
    timer = null;
  };
}

/** The item followed by the list, newest first, one entry per time (the item wins ties). */
export function newestFirst(item: RecoveryItem | undefined, list: readonly RecoveryItem[]): RecoveryItem[] {
  return mergeRecoveryLists([...(item ? [item] : []), ...list]);
}

export function recoveryCandidate(id: string, text: string | null | undefined): RecoveryItem | undefined {
  return typeof text === "string" ? summarizeRecovery(id, text) : undefined;
}

/** Writes one autosave now; answers whether either place took it. */
export async function writeAutosaveNow(): Promise<void> {
  const env = projectEnv();
  const savedAt = env.now();
  const text = autosavePayload(env.core.doc.peek(), savedAt);
  const localOk = writeSettingChecked("mv.autosave", text);
  if (localOk) {
    autosavedAt.value = savedAt;
    autosaveWarned = false;
  }
  try {
    await env.invoke("write_recovery", { payload: text });
    autosavedAt.value = savedAt;
    autosaveWarned = false;
  } catch {
    if (!localOk && !autosaveWarned) {
      autosaveWarned = true;
      env.toast(tr("app.autosaveFailed"));
    }
  }
}

/** Follows the document: schedules autosaves while unsaved, clears them once saved. */
export function startAutosave(
  timers: { set(f: () => void, ms: number): unknown; clear(h: unknown): void } = {
    set: (f, ms) => setTimeout(f, ms),
    clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  },
): () => void {
  const env = projectEnv();
  let wasDirty = false;
  let timer: unknown = null;
  let stopWarm = () => {};
  const stopLoaded = onDocumentLoaded(() => {
    stopWarm();
    stopWarm = warmAutosave(env.core.doc.peek(), timers);
  });
  const stop = effect(() => {
    const d = env.core.doc.value;
    // What the file is built from; reading it makes every change of these a new run.
    void [d.name, d.master, d.masterGain, d.tempo, d.buses, d.tracks, d.sources, d.markers];
    if (timer !== null) {
      timers.clear(timer);
      timer = null;
    }
    if (!d.dirty) {
      autosavedAt.value = null;
      if (wasDirty) {
        try {
          clearAutosave();
        } catch {
          // Nothing to clear.
        }
        env.invoke("clear_active_recovery").catch(() => undefined);
      }
      wasDirty = false;
      return;
    }
    wasDirty = true;
    timer = timers.set(() => {
      timer = null;
      void writeAutosaveNow();
    }, AUTOSAVE_DELAY_MS);
  });
  // The crash screen keeps the page alive but unmounts the views: the waiting write goes now.
  const stopCrash = whenCrashing(() => {
    if (timer === null) return;
    timers.clear(timer);
    timer = null;
    void writeAutosaveNow();
  });
  return () => {
    stop();
    stopLoaded();
    stopWarm();
    stopCrash();
    if (timer !== null) timers.clear(timer);
  };
}

export function recoveryWhen(savedAt: number): string {
  const locale = currentLang() === "sv" ? "sv-SE" : "en-US";
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(
    new Date(savedAt),
  );
}

function readLocal(): string | null {
  try {
    return readAutosave();
  } catch {
    return null;
  }
}

/** Hooks run after the start-up check (the recording flow's take left unplaced). */
const afterStartupHooks = new Set<() => void | Promise<void>>();
export function afterStartupRecovery(f: () => void | Promise<void>): () => void {
  afterStartupHooks.add(f);
  return () => afterStartupHooks.delete(f);
}

let startupChecked = false;
const waitingForStartup: (() => void)[] = [];

/** Settles once the start-up check has ended (at once when it has). */
export function afterStartupCheck(): Promise<void> {
  return startupChecked ? Promise.resolve() : new Promise((r) => waitingForStartup.push(r));
}

export async function startupRecoveryCheck(): Promise<void> {
  try {
    // An open that came first keeps the document; the left-behind work stays in the menu.
    await replacingDocument(offerLeftBehindWork);
    for (const f of [...afterStartupHooks]) await f();
  } finally {
    startupChecked = true;
    for (const go of waitingForStartup.splice(0)) go();
  }
}

let systemOpens: Promise<void> = Promise.resolve();

/**
 * Opens a file the system or the recent list asked for. The start-up check holds the document
 * while it asks about left-behind work, and a file given at start arrives meanwhile: such opens
 * wait for the check and then run one after the other, so none is refused for the check's sake.
 * Recovered work is unsaved, so the open asks before replacing it.
 */
export function openWhenStarted(path: string, newGrant: boolean): Promise<void> {
  const next = systemOpens.then(async () => {
    await afterStartupCheck();
    await openPath(path, false, newGrant);
  });
  systemOpens = next.catch(() => undefined);
  return next;
}

/** Tests start before the start-up check. */
export function resetStartupForTests(): void {
  startupChecked = false;
  waitingForStartup.length = 0;
  systemOpens = Promise.resolve();
}

async function offerLeftBehindWork(): Promise<void> {
  const env = projectEnv();
  const local = readLocal();
  let active: string | null = null;
  try {
    const a = await env.invoke("load_active_recovery");
    active = typeof a === "string" ? a : null;
  } catch {
    active = null;
  }
  const activeItem = recoveryCandidate("active.json", active);
  const choice = newestFirst(recoveryCandidate("local", local), activeItem ? [activeItem] : [])[0];
  if (choice) {
    const text = choice.id === "local" ? local! : active!;
    let recover = false;
    try {
      recover = await env.confirm(t("app.recoverOnStartup", { when: recoveryWhen(choice.savedAt) }), {
        title: t("app.restoreAutosaveTitle"),
        kind: "warning",
        okLabel: t("app.recoverNow"),
        cancelLabel: t("app.recoverLater"),
      });
    } catch {
      recover = false;
    }
    if (recover) {
      await restoreAutosaveNow(text);
    } else {
      let held = choice.id !== "local";
      if (!held) {
        try {
          await env.invoke("write_recovery", { payload: local });
          held = true;
        } catch {
          held = false;
        }
      }
      await env.invoke("set_aside_recovery").catch(() => undefined);
      // The local copy goes only once the core keeps the version.
      if (held) {
        try {
          clearAutosave();
        } catch {
          // Kept; offered again next time.
        }
      }
    }
  }
}

export async function restoreAutosave(text: string): Promise<void> {
  await replacingDocument(() => restoreAutosaveNow(text));
}

async function restoreAutosaveNow(text: string): Promise<void> {
  const env = projectEnv();
  if (env.core.doc.peek().dirty) {
    let ok = false;
    try {
      ok = await env.confirm(t("app.confirmUnsavedRestore"), {
        title: t("app.restoreAutosaveTitle"),
        kind: "warning",
      });
    } catch {
      env.toast(tr("app.confirmFailed"));
      return;
    }
    if (!ok) return;
  }
  try {
    const payload = JSON.parse(text) as { savedAt?: unknown; project?: unknown; path?: unknown };
    const project = checkProject((payload?.project ?? null) as never);
    const name =
      typeof project.name === "string" && project.name !== "" ? project.name : t("app.autosaveProjectName");
    const savedPath = typeof payload.path === "string" && isAbsolutePath(payload.path) ? payload.path : null;
    await loadProjectObject(project, `${name}.morvn`, { savedPath });
    env.toast(
      typeof payload.savedAt === "number"
        ? tr("app.autosaveRestoredAt", { when: recoveryWhen(payload.savedAt) })
        : tr("app.autosaveRestored"),
    );
  } catch (e) {
    env.toast(tr("app.autosaveRestoreFailed", { e: errorText(e) }));
  }
}

export async function loadRecoveryItem(item: RecoveryItem, local: string | null): Promise<void> {
  await replacingDocument(() => loadRecoveryItemNow(item, local));
}

async function loadRecoveryItemNow(item: RecoveryItem, local: string | null): Promise<void> {
  const env = projectEnv();
  let text: string | null = null;
  if (item.id === "local") text = local;
  else {
    try {
      const v = await env.invoke("load_recovery", { id: item.id });
      text = typeof v === "string" ? v : null;
    } catch {
      text = null;
    }
  }
  if (text === null) {
    env.toast(tr("app.noAutosave"));
    return;
  }
  await restoreAutosaveNow(text);
}

export async function chooseRecovery(): Promise<void> {
  await replacingDocument(chooseRecoveryNow);
}

async function chooseRecoveryNow(): Promise<void> {
  if ((await stopRecordingGuard()) === "stop") return;
  const env = projectEnv();
  const local = readLocal();
  let list: RecoveryItem[] = [];
  try {
    const v = await env.invoke("list_recoveries");
    list = Array.isArray(v) ? (v as RecoveryItem[]).filter((e) => typeof e?.savedAt === "number") : [];
  } catch {
    list = [];
  }
  const items = newestFirst(recoveryCandidate("local", local), list);
  if (items.length === 0) env.toast(tr("app.noAutosave"));
  else if (items.length === 1) await loadRecoveryItemNow(items[0]!, local);
  else recoveryChoice.value = { items, localText: local };
}
