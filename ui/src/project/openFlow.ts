// Loading a project's audio: every path the project names is imported and checked against its
// fingerprint, missing files are searched for in likely folders, the user locates the rest one
// by one or by folder (the relink dialog), and only then is the document replaced. What stays
// missing opens as offline placeholders. The same machinery relinks placeholders later and
// swaps one source for another file.
//
// `openProject(project, path)` is the one loader every open goes through: project files,
// imported sessions (a path ending in ".sesx": the document opens unsaved, without a path) and
// restored autosaves (a made-up relative name). A session's files are looked for only in its
// own folder, and outside it only where the user agreed to the file.

import { batch, signal } from "@preact/signals";
import type { Doc, SourceEntry, SourceInfo, SourceMeta } from "../document/model";
import { Channel } from "../platform/bridge";
import { errorText, t, tr } from "../platform/i18n";
import { busyOverlay, finishJob, startJob, showBusyOverlay } from "../platform/jobs";
import { isRememberableDir, readMediaDirs, rememberMediaDir } from "../platform/settings";
import {
  activateProjectBookmarks,
  forgetBookmarkMaps,
  resolvedPathOf,
  restoreBookmarkMaps,
} from "./bookmarks";
import { projectEnv } from "./env";
import { fingerprintTexts } from "./fingerprintTexts";
import { importOne, type ImportProgress } from "./importFlow";
import { baseName, dirName, isAbsolutePath, joinPath, projectStem } from "./paths";
import { applyProject, sourceRequests, type ProjectObject } from "./projectFile";
import { matchesFingerprint } from "../document/fingerprint";
import { wholeClockText } from "../document/timeText";
import { rememberRecent } from "./recents";
import { pathsReallyInside, sessionPlace } from "./sessionFolder";

export interface MissingSource {
  origPath: string;
  fileName: string;
  clipCount: number;
  sourceMeta?: SourceMeta;
}

export interface PendingOpen {
  project: ProjectObject;
  pathToSource: Map<string, SourceEntry>;
  /** Written paths whose file was found elsewhere: the project changes to the new place. */
  relinked: Set<string>;
  path: string;
  savedPath: string | null;
}

export interface SearchProgress {
  stage: "scan" | "check";
  done: number;
  total: number;
  name: string;
}

export const pendingOpen = signal<PendingOpen | null>(null);
export const missingList = signal<readonly MissingSource[] | null>(null);
export const autoFoundCount = signal(0);
export const searching = signal(false);
export const searchStopped = signal(false);
export const searchProgress = signal<SearchProgress | null>(null);
/**
 * Where the project of a restored autosave was last saved: Save proposes it, since the restored
 * document itself is unsaved. None for every other document.
 */
export const recoveredPath = signal<string | null>(null);
/** The absolute path the current document was read from; the search base without a `path`. */
export const loadedFromPath = signal<string | null>(null);

export const SEARCH_FOLDERS_MAX = 24;

/** The last component after "/" or "\". */
export function fileNameOf(p: string): string {
  return p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
}

function isSession(path: string): boolean {
  return /\.sesx$/i.test(path);
}

const folderOf = (p: string): string | null => (isAbsolutePath(p) ? dirName(p) : null);

/** Folders the automatic search walks, most likely first: at most 24, never a system folder. */
export function searchFolders(
  base: string,
  missing: readonly string[],
  found: readonly string[],
  remembered: readonly string[],
): string[] {
  const baseDir = folderOf(base);
  const foundDirs = found.map(folderOf).filter((d): d is string => d !== null);
  const missingDirs = missing.map(folderOf).filter((d): d is string => d !== null);
  const parents = [...(baseDir ? [baseDir] : []), ...foundDirs, ...missingDirs].map(dirName);
  const out: string[] = [];
  for (const d of [...(baseDir ? [baseDir] : []), ...foundDirs, ...missingDirs, ...remembered, ...parents]) {
    if (out.length >= SEARCH_FOLDERS_MAX) break;
    const dir = d.replace(/[/\\]+$/, "");
    if (dir === "" || !isRememberableDir(dir) || out.includes(dir)) continue;
    out.push(dir);
  }
  return out;
}

function metaOf(s: SourceInfo): SourceMeta {
  return { durationSec: s.durationSec, channels: s.channels, sampleRate: s.sampleRate };
}

/** The first candidate that imports and matches the fingerprint; others are removed again. */
export async function tryCandidates(
  paths: readonly string[],
  expected: SourceMeta | undefined,
  channel: Channel<ImportProgress>,
): Promise<{ source: SourceInfo; path: string } | null> {
  const { invoke } = projectEnv();
  for (const path of paths) {
    if (expected) {
      try {
        const probe = (await invoke("probe_audio", { path })) as SourceMeta | null;
        if (probe && !matchesFingerprint(probe, expected, fingerprintTexts).ok) continue;
      } catch {
        // A failing probe does not rule the file out.
      }
    }
    let source: SourceInfo;
    try {
      source = await importOne(path, channel);
    } catch {
      continue;
    }
    if (matchesFingerprint(metaOf(source), expected, fingerprintTexts).ok) return { source, path };
    await invoke("remove_source", { id: source.id }).catch(() => undefined);
  }
  return null;
}

/**
 * Looks for missing files in the search folders, or only in `within` when given (the folder of
 * the session at `base`, whose files really inside it are the only ones kept); answers what
 * matched, by written path.
 */
export async function findMissingSources(
  list: readonly MissingSource[],
  base: string,
  foundPaths: readonly string[],
  within?: string,
): Promise<Map<string, SourceInfo>> {
  const out = new Map<string, SourceInfo>();
  if (list.length === 0) return out;
  const folders =
    within !== undefined
      ? [within].filter(isRememberableDir)
      : searchFolders(
          base,
          list.map((m) => m.origPath),
          foundPaths,
          readMediaDirs(),
        );
  if (folders.length === 0) return out;
  searchProgress.value = { stage: "scan", done: 0, total: list.length, name: "" };
  const { invoke } = projectEnv();
  let answer: unknown;
  try {
    answer = await invoke("locate_sources_in_dirs", {
      dirs: folders,
      names: [...new Set(list.map((m) => m.fileName))],
    });
  } catch {
    return out;
  }
  const byName = groupByName(answer);
  if (within !== undefined) {
    // The walk follows links: what it found through one that leads out of the folder is not in it.
    const inside = await pathsReallyInside(invoke, base, [...byName.values()].flat());
    for (const [name, paths] of byName) {
      const kept = paths.filter((p) => inside.has(p));
      if (kept.length > 0) byName.set(name, kept);
      else byName.delete(name);
    }
  }
  const channel = new Channel<ImportProgress>(() => undefined);
  for (let i = 0; i < list.length; i++) {
    if (searchStopped.peek()) break;
    const m = list[i]!;
    searchProgress.value = { stage: "check", done: i, total: list.length, name: m.fileName };
    const candidates = byName.get(m.fileName);
    if (!candidates) continue;
    const hit = await tryCandidates(candidates, m.sourceMeta, channel);
    if (hit) {
      out.set(m.origPath, hit.source);
      rememberMediaDir(dirName(hit.path));
    }
  }
  return out;
}

function groupByName(answer: unknown): Map<string, string[]> {
  const byName = new Map<string, string[]>();
  if (!Array.isArray(answer)) return byName;
  for (const e of answer) {
    if (typeof e !== "object" || e === null) continue;
    const { name, path } = e as { name?: unknown; path?: unknown };
    if (typeof name !== "string" || typeof path !== "string") continue;
    byName.set(name, [...(byName.get(name) ?? []), path]);
  }
  return byName;
}

function labelName(project: ProjectObject, path: string): string {
  if (typeof project.name === "string" && project.name !== "") return project.name;
  const last = baseName(path);
  return last !== "" ? last : t("app.projectFallback");
}

/** Candidates of a request: relative ones joined to the project's folder, bookmarks resolved. */
function candidatePaths(candidates: readonly string[], path: string): string[] {
  const dir = isAbsolutePath(path) ? dirName(path) : null;
  const out: string[] = [];
  for (const c of candidates) {
    // A Windows path (a drive letter, backslashes) names nothing here; a session's alternates
    // for it and the search may still find the file.
    if (!isAbsolutePath(c) && /^[A-Za-z]:|\\/.test(c)) continue;
    let p = isAbsolutePath(c) ? c : dir ? joinPath(dir, c) : c;
    p = resolvedPathOf.get(c) ?? resolvedPathOf.get(p) ?? p;
    if (!out.includes(p)) out.push(p);
  }
  return out;
}

/**
 * A session's candidates: those in its folder (by the core's answer on the real paths when there
 * is one, else by the text), and those outside it that the user allowed.
 */
function sessionCandidates(
  candidates: readonly string[],
  path: string,
  allowed: ReadonlySet<string>,
  inside: ReadonlySet<string> | undefined,
): string[] {
  const out: string[] = [];
  for (const c of candidates) {
    const place = sessionPlace(c, path);
    if (!place || out.includes(place.path)) continue;
    const isInside = inside ? inside.has(place.path) : place.inside;
    if (isInside || allowed.has(place.path)) out.push(place.path);
  }
  return out;
}

export interface OpenOptions {
  /** A session's files outside its folder that the user agreed to import. */
  allowOutside?: ReadonlySet<string>;
  /** A session's paths that the core found inside its folder, links followed. */
  sessionInside?: ReadonlySet<string>;
  /** Where a restored autosave's project was last saved, proposed by the next Save. */
  savedPath?: string | null;
}

export type OpenOutcome = "opened" | "pending";

/**
 * Loads a project's audio and replaces the document, or leaves the relink dialog open
 * ("pending", finished by `finishOpen` or `cancelOpen`). Throws when the project cannot be
 * read or applied; the previous document and its sources stay as they were.
 */
export async function openProject(
  project: ProjectObject,
  path: string,
  opts: OpenOptions = {},
): Promise<OpenOutcome> {
  const env = projectEnv();
  const savedPath = opts.savedPath ?? null;
  const session = isSession(path);
  const allowed = opts.allowOutside ?? new Set<string>();
  const candidates = (r: { candidates: string[] }) =>
    session
      ? sessionCandidates(r.candidates, path, allowed, opts.sessionInside)
      : candidatePaths(r.candidates, path);
  const loaded = new Map<string, SourceEntry>();
  try {
    await activateProjectBookmarks(env.invoke, project.securityBookmarks);
    const requests = sourceRequests(project);
    const n = requests.length;
    const name = labelName(project, path);
    let done = 0;
    const overlay = (extra: number) => {
      showBusyOverlay({
        name: tr("app.openingProject", { name, k: Math.min(done + 1, Math.max(1, n)), n: Math.max(1, n) }),
        pct: n === 0 ? -1 : (done / n) * 100 + extra,
        cancelable: false,
        jobId: "open-project",
      });
    };
    overlay(0);
    const channel = new Channel<ImportProgress>((m) => {
      const p = typeof m?.progress === "number" ? m.progress : -1;
      overlay(p >= 0 ? p / Math.max(1, n) : 0);
    });
    const clipPaths = clipUses(project);
    const missingOrder: string[] = [];
    try {
      for (const r of requests) {
        const hit = await tryCandidates(candidates(r), r.expected, channel);
        if (hit) loaded.set(r.path, { ...hit.source });
        else if (clipPaths.has(r.path)) missingOrder.push(r.path);
        done += 1;
        overlay(0);
      }
    } finally {
      busyOverlay.value = null;
    }
    if (missingOrder.length === 0) {
      applyLoaded(project, loaded, path, savedPath);
      return "opened";
    }
    const list: MissingSource[] = missingOrder.map((p) => {
      const m: MissingSource = { origPath: p, fileName: fileNameOf(p), clipCount: clipPaths.get(p)!.count };
      const meta = clipPaths.get(p)!.meta;
      if (meta) m.sourceMeta = meta;
      return m;
    });
    batch(() => {
      pendingOpen.value = { project, pathToSource: loaded, relinked: new Set(), path, savedPath };
      searching.value = true;
      searchStopped.value = false;
    });
    let found: Map<string, SourceInfo>;
    try {
      // A session's search stays in its folder: a file found elsewhere by its name is a file
      // outside the folder that nobody agreed to.
      found = await findMissingSources(
        list,
        path,
        [...loaded.values()].map((s) => s.path),
        session && isAbsolutePath(path) ? dirName(path) : undefined,
      );
    } finally {
      searching.value = false;
      searchProgress.value = null;
    }
    for (const [p, s] of found) {
      loaded.set(p, { ...s });
      pendingOpen.peek()?.relinked.add(p);
    }
    const left = list.filter((m) => !found.has(m.origPath));
    if (left.length === 0) {
      pendingOpen.value = null;
      applyLoaded(project, loaded, path, savedPath, true);
      env.toast(tr("relink.autoAll", { n: found.size }));
      return "opened";
    }
    batch(() => {
      autoFoundCount.value = found.size;
      missingList.value = left;
    });
    return "pending";
  } catch (e) {
    // A failed open releases what it had imported, as a cancel does.
    pendingOpen.value = null;
    for (const s of loaded.values()) await env.invoke("remove_source", { id: s.id }).catch(() => undefined);
    throw e;
  }
}

/** Clip paths with their clip count and the first clip's fingerprint. */
function clipUses(project: ProjectObject): Map<string, { count: number; meta?: SourceMeta }> {
  const out = new Map<string, { count: number; meta?: SourceMeta }>();
  for (const tr of project.tracks) {
    if (typeof tr !== "object" || tr === null || Array.isArray(tr)) continue;
    const clips = (tr as { clips?: unknown }).clips;
    if (!Array.isArray(clips)) continue;
    for (const c of clips) {
      if (typeof c !== "object" || c === null) continue;
      const { sourcePath, sourceMeta } = c as { sourcePath?: unknown; sourceMeta?: unknown };
      if (typeof sourcePath !== "string" || sourcePath === "") continue;
      const e = out.get(sourcePath);
      if (e) e.count += 1;
      else {
        const entry: { count: number; meta?: SourceMeta } = { count: 1 };
        const m = readMeta(sourceMeta);
        if (m) entry.meta = m;
        out.set(sourcePath, entry);
      }
    }
  }
  return out;
}

function readMeta(v: unknown): SourceMeta | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const { durationSec, channels, sampleRate } = v as Record<string, unknown>;
  const fin = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);
  return fin(durationSec) && fin(channels) && fin(sampleRate)
    ? { durationSec, channels, sampleRate }
    : undefined;
}

/** Hooks the rest of the page runs when a document was replaced by a load or New. */
const afterLoadHooks = new Set<() => void>();
export function onDocumentLoaded(f: () => void): () => void {
  afterLoadHooks.add(f);
  return () => afterLoadHooks.delete(f);
}
export function runAfterLoadHooks(): void {
  for (const f of [...afterLoadHooks]) {
    try {
      f();
    } catch (e) {
      console.error("[morvane] after-load hook failed", e);
    }
  }
}

/**
 * Applies the project and ends the open: path, recents, history, the toast. A project whose
 * files were found elsewhere opens unsaved, so that a save keeps their new places.
 */
function applyLoaded(
  project: ProjectObject,
  loaded: Map<string, SourceEntry>,
  path: string,
  savedPath: string | null,
  relinked = false,
): void {
  const env = projectEnv();
  const session = isSession(path);
  const absolute = isAbsolutePath(path);
  const applied = applyProject(project, {
    loaded,
    filePath: absolute && !session ? path : null,
    fallbackName: t("app.projectFallback"),
    trackName: (n) => t("track.newTrack", { n }),
  });
  let name = applied.doc.name;
  if (!(typeof project.name === "string" && project.name !== "")) {
    const stem = session ? baseName(path).replace(/\.sesx$/i, "") : projectStem(path);
    name = stem !== "" ? stem : t("app.projectFallback");
  }
  const doc: Doc = {
    ...applied.doc,
    name,
    path: absolute && !session ? path : null,
    // A session and a restored autosave (a made-up relative name) are not saved anywhere yet.
    dirty: session || !absolute || relinked,
  };
  env.core.load(doc);
  loadedFromPath.value = absolute ? path : null;
  recoveredPath.value = savedPath;
  if (absolute) rememberRecent(path, name);
  env.invoke("retain_sources", { ids: applied.retainIds }).catch(() => undefined);
  runAfterLoadHooks();
  env.toast(
    applied.offlineClips > 0
      ? tr("app.openedOffline", { n: applied.offlineClips })
      : session
        ? tr("sesx.imported")
        : tr("app.projectOpened"),
  );
  void rebuildStretchedClips();
}

// -- The relink dialog's operations.

const AUDIO_FILTER = () => [
  { name: t("app.audioFilter"), extensions: ["wav", "mp3", "flac", "m4a", "aac", "ogg", "aiff", "aif"] },
];

function entryOf(origPath: string): MissingSource | undefined {
  return missingList.peek()?.find((m) => m.origPath === origPath);
}

/** Locate one missing file by hand; true when it matched. */
export async function relinkOne(origPath: string): Promise<boolean> {
  const env = projectEnv();
  const pending = pendingOpen.peek();
  const entry = entryOf(origPath);
  if (!pending || !entry) return false;
  const file = await env.openDialog({ multiple: false, filters: AUDIO_FILTER() });
  if (typeof file !== "string") return false;
  let source: SourceInfo;
  try {
    source = await importOne(file, new Channel<ImportProgress>(() => undefined));
  } catch (e) {
    env.toast(tr("app.relinkFailed", { e: errorText(e) }));
    return false;
  }
  const fp = matchesFingerprint(metaOf(source), entry.sourceMeta, fingerprintTexts);
  if (!fp.ok) {
    await env.invoke("remove_source", { id: source.id }).catch(() => undefined);
    env.toast(tr("app.sourceMismatch", { e: fp.errors.join(", ") }));
    return false;
  }
  pending.pathToSource.set(origPath, { ...source });
  pending.relinked.add(origPath);
  rememberMediaDir(dirName(file));
  if (fp.warnings.length > 0) env.toast(tr("app.relinkedWithWarning", { w: fp.warnings.join(", ") }));
  return true;
}

/** Locate the missing files in one folder; answers the written paths relinked. */
export async function relinkFromFolder(): Promise<string[]> {
  const env = projectEnv();
  const pending = pendingOpen.peek();
  const list = (missingList.peek() ?? []).filter((m) => !pending?.pathToSource.has(m.origPath));
  if (!pending || list.length === 0) return [];
  const dir = await env.openDialog({ directory: true });
  if (typeof dir !== "string") return [];
  let answer: unknown;
  try {
    answer = await env.invoke("locate_sources_in_dir", { dir, names: list.map((m) => m.fileName) });
  } catch (e) {
    env.toast(tr("app.relinkFailed", { e: errorText(e) }));
    return [];
  }
  const byName = groupByName(answer);
  const channel = new Channel<ImportProgress>(() => undefined);
  const done: string[] = [];
  for (const m of list) {
    const candidates = byName.get(m.fileName);
    if (!candidates) continue;
    const hit = await tryCandidates(candidates, m.sourceMeta, channel);
    if (!hit) continue;
    pending.pathToSource.set(m.origPath, { ...hit.source });
    pending.relinked.add(m.origPath);
    rememberMediaDir(dirName(hit.path));
    done.push(m.origPath);
  }
  env.toast(done.length > 0 ? tr("relink.folderRelinked", { n: done.length }) : tr("relink.folderNone"));
  return done;
}

function closeDialog(): void {
  batch(() => {
    pendingOpen.value = null;
    missingList.value = null;
    autoFoundCount.value = 0;
  });
}

/** Opens with what was found; the rest become offline placeholders. */
export function finishOpen(): void {
  const pending = pendingOpen.peek();
  if (pending) {
    try {
      applyLoaded(
        pending.project,
        pending.pathToSource,
        pending.path,
        pending.savedPath,
        pending.relinked.size > 0,
      );
    } catch (e) {
      // The project failed only while applying: the previous document stays, the open ends.
      cancelSources(pending);
      restoreBookmarkMaps();
      closeDialog();
      projectEnv().toast(tr("app.openFailed", { e: errorText(e) }));
      return;
    }
  }
  forgetBookmarkMaps();
  closeDialog();
}

function cancelSources(pending: PendingOpen): void {
  const { invoke } = projectEnv();
  for (const s of pending.pathToSource.values()) invoke("remove_source", { id: s.id }).catch(() => undefined);
}

export function cancelOpen(): void {
  const pending = pendingOpen.peek();
  if (pending) cancelSources(pending);
  restoreBookmarkMaps();
  closeDialog();
  projectEnv().toast(tr("app.openCancelled"));
}

/** Relink or open refused: an open is waiting for its relink dialog or its search. */
export function openIsPending(): boolean {
  return pendingOpen.peek() !== null;
}

// -- Sources of the open document.

/** Every clip of `oldId` takes the new source, trimmed to fit its length. Pure. */
export function swapClipSource(doc: Doc, oldId: string, next: SourceEntry): Doc {
  const len = next.durationSec;
  const tracks = doc.tracks.map((tr) => {
    if (!tr.clips.some((c) => c.sourceId === oldId)) return tr;
    return {
      ...tr,
      clips: tr.clips.map((c) => {
        if (c.sourceId !== oldId) return c;
        const off = Math.min(c.off, Math.max(0, len - 0.01));
        return { ...c, sourceId: next.id, off, src: len, dur: Math.min(c.dur, Math.max(0.01, len - off)) };
      }),
    };
  });
  return { ...doc, tracks, sources: { ...doc.sources, [next.id]: next } };
}

/** The media panel's selected source follows a swap. */
export const mediaSelectedSource = signal<string | null>(null);

/** Replaces one source by a file the user picks; true when replaced. */
export async function replaceSource(sourceId: string): Promise<boolean> {
  const env = projectEnv();
  const old = env.core.doc.peek().sources[sourceId];
  if (!old) return false;
  const file = await env.openDialog({ multiple: false, filters: AUDIO_FILTER() });
  if (typeof file !== "string") return false;
  let source: SourceInfo;
  try {
    source = await importOne(file, new Channel<ImportProgress>(() => undefined));
  } catch (e) {
    env.toast(tr("app.sourceSwapFailed", { e: errorText(e) }));
    return false;
  }
  const expected = old.offline ? old.offlineExpected : metaOf(old);
  const fp = matchesFingerprint(metaOf(source), expected, fingerprintTexts);
  if (!fp.ok) {
    await env.invoke("remove_source", { id: source.id }).catch(() => undefined);
    env.toast(tr("app.sourceMismatch", { e: fp.errors.join(", ") }));
    return false;
  }
  env.core.edit((d) => swapClipSource(d, sourceId, { ...source }), { label: "history.replaceSource" });
  if (mediaSelectedSource.peek() === sourceId) mediaSelectedSource.value = source.id;
  rememberMediaDir(dirName(file));
  env.toast(
    fp.warnings.length > 0
      ? tr("app.sourceSwappedWarning", { w: fp.warnings.join(", ") })
      : tr("app.sourceSwapped"),
  );
  return true;
}

/** Searches automatically for the placeholders of the open document. */
export async function relinkOffline(): Promise<void> {
  const env = projectEnv();
  const doc = env.core.doc.peek();
  const counts = new Map<string, number>();
  for (const tr of doc.tracks)
    for (const c of tr.clips) counts.set(c.sourceId, (counts.get(c.sourceId) ?? 0) + 1);
  const offline = Object.values(doc.sources).filter((s) => s.offline && counts.has(s.id));
  if (offline.length === 0) return;
  const entries: MissingSource[] = offline.map((s) => {
    const m: MissingSource = { origPath: s.path, fileName: fileNameOf(s.path), clipCount: counts.get(s.id)! };
    if (s.offlineExpected) m.sourceMeta = s.offlineExpected;
    return m;
  });
  searching.value = true;
  searchStopped.value = false;
  let found: Map<string, SourceInfo>;
  try {
    found = await findMissingSources(
      entries,
      doc.path ?? loadedFromPath.peek() ?? "",
      Object.values(doc.sources)
        .filter((s) => !s.offline)
        .map((s) => s.path),
    );
  } finally {
    searching.value = false;
    searchProgress.value = null;
  }
  if (found.size === 0) {
    env.toast(tr("relink.autoNone"));
    return;
  }
  env.core.edit(
    (d) => {
      let next = d;
      for (const s of offline) {
        const hit = found.get(s.path);
        if (hit) next = swapClipSource(next, s.id, { ...hit });
      }
      return next;
    },
    { label: "history.replaceSource" },
  );
  env.toast(tr("relink.autoRelinked", { n: found.size }));
}

/** Renders stretched audio again where it is missing but its original is present. */
export async function rebuildStretchedClips(): Promise<void> {
  const env = projectEnv();
  const doc = env.core.doc.peek();
  const online = (id: string | undefined) => !!id && !!doc.sources[id] && !doc.sources[id]!.offline;
  const todo = doc.tracks.flatMap((tr) =>
    tr.clips.filter(
      (c) =>
        c.stretchRatio !== undefined &&
        c.stretchOrigin?.sourceId &&
        !online(c.sourceId) &&
        online(c.stretchOrigin.sourceId),
    ),
  );
  if (todo.length === 0) return;
  const label = tr("music.stretching");
  const jobId = startJob("ai", label, false);
  showBusyOverlay({ name: label, pct: 0, cancelable: false, jobId });
  let n = 0;
  try {
    for (let i = 0; i < todo.length; i++) {
      const c = todo[i]!;
      const o = c.stretchOrigin!;
      try {
        const info = (await env.invoke("stretch_audio", {
          req: { sourceId: o.sourceId, off: o.off, dur: o.dur, ratio: c.stretchRatio },
        })) as SourceInfo;
        const cur = env.core.doc.peek();
        const len = info.durationSec;
        env.core.replace({
          ...cur,
          dirty: true,
          sources: { ...cur.sources, [info.id]: { ...info } },
          tracks: cur.tracks.map((tr) => ({
            ...tr,
            clips: tr.clips.map((x) =>
              x.id === c.id
                ? { ...x, sourceId: info.id, off: Math.min(x.off ?? 0, Math.max(0, len - 0.01)), src: len }
                : x,
            ),
          })),
        });
        n += 1;
      } catch {
        // A clip that cannot be rendered stays a placeholder.
      }
      showBusyOverlay({ name: label, pct: ((i + 1) / todo.length) * 100, cancelable: false, jobId });
    }
  } finally {
    busyOverlay.value = null;
  }
  const text = t("stretch.rebuilt", { n });
  finishJob(jobId, "done", text);
  if (n > 0) env.toast(text);
}

/** Expected format text of a missing file: "0:05 · 1 channel · 48,000 Hz". */
export function expectedText(meta: SourceMeta, locale: string): string {
  const ch =
    meta.channels === 1 ? t("media.channelsOne", { n: 1 }) : t("media.channelsMany", { n: meta.channels });
  return `${wholeClockText(meta.durationSec)} · ${ch} · ${meta.sampleRate.toLocaleString(locale)} Hz`;
}
