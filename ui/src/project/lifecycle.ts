// The project's life on the page: New, Open (dialog, path, recent, dropped or sent by the
// system), Save and Save As, and Collect into a portable folder. Loading the audio is the
// loader's (openFlow); this module is the sequence of questions, core calls and messages
// around it.

import { signal } from "@preact/signals";
import { newProject as blankProject, type Doc } from "../document/model";
import { errorText, t, tr } from "../platform/i18n";
import {
  busyOverlay,
  finishJob,
  loadingDocument,
  patchJob,
  startJob,
  showBusyOverlay,
} from "../platform/jobs";
import { stopRecordingGuard } from "../platform/quit";
import {
  bookmarksForSave,
  clearBookmarkMaps,
  forgetBookmarkMaps,
  grantBookmark,
  restoreBookmarkMaps,
  resumeBookmark,
  saveBookmarkMaps,
} from "./bookmarks";
import { projectEnv } from "./env";
import {
  loadedFromPath,
  openIsPending,
  openProject,
  recoveredPath,
  runAfterLoadHooks,
  type OpenOptions,
  type OpenOutcome,
} from "./openFlow";
import { baseName, dirName, isAbsolutePath, projectStem } from "./paths";
import {
  buildProjectFile,
  parseProject,
  saveName,
  serializeProject,
  type ProjectObject,
} from "./projectFile";
import { forgetRecent, rememberRecent } from "./recents";

export const collecting = signal(false);
/** The application's own media folder, asked once at start; null when unknown. */
export const appMediaDir = signal<string | null>(null);
let lastAppMediaWarning: string | null = null;

/** Hooks of the session importer: set once it is built. */
export type SessionOpener = (path: string, text: string) => Promise<void>;
let sessionOpener: SessionOpener | null = null;
export function provideSessionOpener(f: SessionOpener): () => void {
  sessionOpener = f;
  return () => {
    if (sessionOpener === f) sessionOpener = null;
  };
}

/**
 * Runs a flow that replaces the document under the one loading guard, held from its first
 * question to its end. Refused (false) while an open waits for its relink dialog, a collect runs
 * or another such flow holds the guard; the last is said in the toast, since the request may
 * come from the menu or the system while an overlay hides what runs.
 */
export async function replacingDocument(flow: () => Promise<void>): Promise<boolean> {
  if (openIsPending() || collecting.peek()) return false;
  if (loadingDocument.peek()) {
    projectEnv().toast(tr("app.waitForJob"));
    return false;
  }
  loadingDocument.value = true;
  try {
    await flow();
  } finally {
    loadingDocument.value = false;
  }
  return true;
}

/** Asks before dropping unsaved work; false ends the operation. */
async function unsavedQuestion(text: string, title: string): Promise<boolean> {
  const env = projectEnv();
  try {
    return await env.confirm(text, { title, kind: "warning" });
  } catch {
    env.toast(tr("app.confirmFailed"));
    return false;
  }
}

function hasClip(doc: Doc): boolean {
  return doc.tracks.some((tr) => tr.clips.length > 0);
}

/** The exact graph the core gets for a new project's tracks. */
export function newProjectGraph(doc: Doc): unknown {
  return {
    master: null,
    buses: [],
    tracks: doc.tracks.map((tr) => ({
      vol: tr.vol,
      pan: tr.pan,
      volPoints: [],
      panPoints: [],
      mute: tr.mute,
      solo: tr.solo,
      eqEnabled: false,
      highPassHz: null,
      bands: [],
      compressor: null,
      deesser: null,
      gate: null,
      delay: null,
      reverb: null,
      outputBusId: null,
      sends: [],
      clips: [],
    })),
  };
}

/** Hooks run after New: the transport stops, the playhead goes to 0, selections clear. */
const newHooks = new Set<() => void>();
export function onNewProject(f: () => void): () => void {
  newHooks.add(f);
  return () => newHooks.delete(f);
}

export async function newProject(): Promise<void> {
  await replacingDocument(newProjectNow);
}

async function newProjectNow(): Promise<void> {
  if ((await stopRecordingGuard()) === "stop") return;
  const env = projectEnv();
  const doc = env.core.doc.peek();
  if (doc.dirty || hasClip(doc)) {
    const ok = doc.dirty
      ? await unsavedQuestion(t("app.confirmUnsavedNew"), t("app.unsavedWork"))
      : await unsavedQuestion(t("app.confirmNewProject", { name: doc.name }), t("app.newProjectTitle"));
    if (!ok) return;
  }
  const quiet = (p: Promise<unknown>) => p.catch(() => undefined);
  void quiet(env.invoke("transport_pause"));
  void quiet(env.invoke("retain_sources", { ids: [] }));
  void quiet(env.invoke("clear_security_bookmarks"));
  clearBookmarkMaps();
  const next = blankProject(t("app.newProject"), (n) => t("track.newTrack", { n }));
  void quiet(env.invoke("set_edit_graph", { project: newProjectGraph(next) }));
  env.core.load(next);
  loadedFromPath.value = null;
  recoveredPath.value = null;
  void quiet(env.invoke("seek", { sec: 0 }));
  for (const f of [...newHooks]) f();
  runAfterLoadHooks();
  env.toast(tr("app.newProjectStarted"));
}

export async function openWithDialog(): Promise<void> {
  await replacingDocument(openWithDialogNow);
}

async function openWithDialogNow(): Promise<void> {
  if ((await stopRecordingGuard()) === "stop") return;
  const env = projectEnv();
  if (env.core.doc.peek().dirty) {
    if (!(await unsavedQuestion(t("app.confirmUnsavedOpen"), t("app.unsavedWork")))) return;
  }
  const path = await env.openDialog({
    multiple: false,
    filters: [{ name: t("app.sessionFilter"), extensions: ["morvn", "morv", "sesx"] }],
  });
  if (typeof path !== "string" || path === "") return;
  await openPathNow(path, true, true);
}

/**
 * The loader every open ends in: a parsed project object (any version; older ones are migrated
 * while applying) and the path it came from. A path ending in ".sesx" opens unsaved without a
 * path; a relative made-up name (a restored autosave) opens without a path. Loads the audio,
 * searches for what is missing and shows the relink dialog ("pending" until the user ends it);
 * what stays missing opens as offline placeholders. Throws when the project cannot be applied,
 * leaving the previous document, its sources and its bookmark maps as they were. `opts.savedPath`
 * is where a restored autosave's project was last saved, proposed by the next Save.
 */
export async function loadProjectObject(
  project: ProjectObject,
  path: string,
  opts: OpenOptions = {},
): Promise<OpenOutcome> {
  saveBookmarkMaps();
  try {
    const outcome = await openProject(project, path, opts);
    if (outcome === "opened") forgetBookmarkMaps();
    return outcome;
  } catch (e) {
    restoreBookmarkMaps();
    throw e;
  }
}

export async function openPath(path: string, skipConfirm = false, newGrant = false): Promise<void> {
  await replacingDocument(() => openPathNow(path, skipConfirm, newGrant));
}

async function openPathNow(path: string, skipConfirm: boolean, newGrant: boolean): Promise<void> {
  if ((await stopRecordingGuard()) === "stop") return;
  const env = projectEnv();
  if (!skipConfirm && env.core.doc.peek().dirty) {
    if (!(await unsavedQuestion(t("app.confirmUnsavedOpen"), t("app.unsavedWork")))) return;
  }
  try {
    let read = path;
    if (newGrant) {
      read = (await grantBookmark(env.invoke, path)).path;
    } else {
      try {
        read = (await resumeBookmark(env.invoke, path))?.path ?? path;
      } catch {
        // Opened at the given path.
      }
    }
    if (read !== path) forgetRecent(path);
    if (/\.sesx$/i.test(read)) {
      const text = (await env.invoke("open_session_file", { path: read })) as string;
      if (!sessionOpener) throw new Error(t("err.notAProject"));
      await sessionOpener(read, text);
      return;
    }
    const text = (await env.invoke("open_project_file", { path: read })) as string;
    await loadProjectObject(parseProject(text), read);
  } catch (e) {
    env.toast(tr("app.openFailed", { e: errorText(e) }));
  }
}

/** GTK's save dialog adds no extension: a bare name gets ".morvn". */
export function withProjectExtension(p: string): string {
  return /\.(morvn|morv)$/i.test(p) ? p : `${p}.morvn`;
}

function usesAppMedia(doc: Doc, dir: string | null): boolean {
  if (!dir) return false;
  const used = new Set(doc.tracks.flatMap((tr) => tr.clips.map((c) => c.sourceId)));
  return [...used].some((id) => {
    const s = doc.sources[id];
    return !!s && !s.projectPath && s.path.startsWith(`${dir}/`);
  });
}

export async function saveProject(saveAs = false): Promise<boolean> {
  const env = projectEnv();
  const doc = env.core.doc.peek();
  let target = saveAs ? null : doc.path;
  if (!target) {
    const chosen = await env.saveDialog({
      // A recovered project is proposed where it was saved, so Save does not make a second copy.
      defaultPath: recoveredPath.peek() ?? `${doc.name}.morvn`,
      filters: [{ name: t("app.projectFilter"), extensions: ["morvn"] }],
    });
    if (!chosen) return false;
    target = withProjectExtension(chosen);
    if (target !== chosen) {
      // The dialog asked about the name typed, not about the one the extension makes.
      let exists = false;
      try {
        exists =
          ((await env.invoke("file_status", { path: target })) as { exists?: boolean } | null)?.exists ===
          true;
      } catch {
        exists = false;
      }
      if (exists) {
        let ok = false;
        try {
          ok = await env.confirm(t("app.confirmReplaceFile", { name: baseName(target) }), {
            title: t("app.replaceFileTitle"),
            kind: "warning",
          });
        } catch {
          ok = false;
        }
        if (!ok) return false;
      }
    }
  }
  const stem = projectStem(target);
  const name = stem !== "" ? stem : doc.name;
  const built = buildProjectFile(
    { ...doc, name },
    { bookmarks: bookmarksForSave(), saveDir: dirName(target) },
  );
  try {
    await env.invoke("save_project_file", { path: target, contents: serializeProject(built.project) });
    target = (await grantBookmark(env.invoke, target)).path;
  } catch (e) {
    await saveFailed(e, target);
    return false;
  }
  const cur = env.core.doc.peek();
  env.core.replace({ ...cur, name, path: target, dirty: cur === doc ? false : cur.dirty });
  recoveredPath.value = null;
  if (isAbsolutePath(target)) rememberRecent(target, name);
  const warn = usesAppMedia(doc, appMediaDir.peek()) && lastAppMediaWarning !== target;
  if (warn) lastAppMediaWarning = target;
  const shown = baseName(target);
  env.toast(
    built.dropped > 0
      ? tr("app.savedButDropped", { name: shown, n: built.dropped })
      : warn
        ? tr("app.savedWithAppMedia", { name: shown })
        : tr("app.savedAs", { name: shown }),
  );
  return true;
}

async function saveFailed(e: unknown, target: string): Promise<void> {
  const env = projectEnv();
  if (errorText(e) === t("err.projectSaveInterrupted") || String(e).includes("err.projectSaveInterrupted")) {
    let reveal = false;
    try {
      reveal = await env.confirm(t("err.projectSaveInterrupted"), {
        title: t("app.saveInterruptedTitle"),
        kind: "warning",
        okLabel: t("media.revealInFinder"),
        cancelLabel: t("common.close"),
      });
    } catch {
      reveal = false;
    }
    if (reveal) {
      await env
        .invoke("reveal_save_backup", { path: target })
        .catch((err: unknown) => env.toast(errorText(err)));
    }
    return;
  }
  env.toast(tr("app.saveFailed", { e: errorText(e) }));
}

export async function collectProject(): Promise<void> {
  const env = projectEnv();
  if (collecting.peek()) return;
  if (busyOverlay.peek() !== null || loadingDocument.peek()) {
    env.toast(tr("app.waitForJob"));
    return;
  }
  const doc = env.core.doc.peek();
  if (!hasClip(doc)) {
    env.toast(tr("app.nothingToCollectYet"));
    return;
  }
  const folder = await env.openDialog({ directory: true, title: t("app.chooseFolderPortable") });
  if (typeof folder !== "string" || folder === "") return;
  const used = [...new Set(doc.tracks.flatMap((tr) => tr.clips.map((c) => c.sourceId)))]
    .map((id) => doc.sources[id])
    .filter((s) => s !== undefined);
  const offline = used.filter((s) => s.offline).length;
  const online = used.filter((s) => !s.offline);
  if (online.length === 0) {
    env.toast(tr("app.noSourcesToCollect"));
    return;
  }
  const label = tr("app.jobCollecting");
  const jobId = startJob("project", label, false);
  collecting.value = true;
  showBusyOverlay({
    name: label,
    pct: -1,
    detail: tr("app.stageCopyingSources"),
    cancelable: false,
    jobId,
  });
  patchJob(jobId, { stage: tr("app.stageCopyingSources"), progress: -1 });
  try {
    const copied = (await env.invoke("collect_project_files", {
      req: { destDir: folder, sources: online.map((s) => ({ sourceId: s.id, path: s.path })) },
    })) as { sourceId: string; path: string; relativePath: string }[];
    let target = `${folder.replace(/\/+$/, "")}/${saveName(doc.name)}`;
    const pathFor = Object.fromEntries(copied.map((c) => [c.sourceId, c.relativePath]));
    const built = buildProjectFile(doc, { pathFor, bookmarks: bookmarksForSave(), saveDir: folder });
    await env.invoke("save_project_file", { path: target, contents: serializeProject(built.project) });
    target = (await grantBookmark(env.invoke, target, folder)).path;
    const cur = env.core.doc.peek();
    const sources = { ...cur.sources };
    for (const c of copied) {
      const s = sources[c.sourceId];
      if (s) sources[c.sourceId] = { ...s, path: c.path, projectPath: c.relativePath };
    }
    const unchanged =
      cur.tracks === doc.tracks &&
      cur.markers === doc.markers &&
      cur.buses === doc.buses &&
      cur.master === doc.master &&
      cur.masterGain === doc.masterGain &&
      cur.tempo === doc.tempo;
    env.core.replace({ ...cur, sources, path: target, dirty: unchanged ? false : cur.dirty });
    if (isAbsolutePath(target)) rememberRecent(target, cur.name);
    finishJob(jobId, "done", target);
    const shown = baseName(target);
    env.toast(
      offline > 0
        ? tr("app.collectSavedOffline", { name: shown, n: offline })
        : tr("app.collectSaved", { name: shown }),
    );
  } catch (e) {
    finishJob(jobId, "failed", errorText(e));
    env.toast(tr("app.collectFailed", { e: errorText(e) }));
  } finally {
    collecting.value = false;
    busyOverlay.value = null;
  }
}
