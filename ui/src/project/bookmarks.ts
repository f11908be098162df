// Grants that keep files reachable across runs. Project files and collected folders are
// remembered in the settings ("mv.projectSecurityBookmarks"); imported audio files in the open
// document's two maps, which the project file writes out as its `securityBookmarks`.

import type { Invoke } from "../platform/invokeType";
import { readProjectBookmarks, writeSetting, type ProjectBookmark } from "../platform/settings";

export interface ResolvedBookmark {
  originalPath: string;
  path: string;
  bookmark: string;
  stale?: boolean;
}

/** Bookmark text by path: the path a file was imported or written under and its resolved path. */
export let bookmarkByPath = new Map<string, string>();
/** Path written in a project to the path its bookmark resolved to at open. */
export let resolvedPathOf = new Map<string, string>();
let saved: { byPath: Map<string, string>; resolved: Map<string, string> } | null = null;

/** The first path without one trailing separator, "/", the second without one leading one. */
export function bookmarkJoin(a: string, b: string): string {
  return `${a.replace(/[/\\]$/, "")}/${b.replace(/^[/\\]/, "")}`;
}

function asResolved(v: unknown): ResolvedBookmark | null {
  if (typeof v !== "object" || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.path !== "string" || typeof r.bookmark !== "string") return null;
  const out: ResolvedBookmark = {
    originalPath: typeof r.originalPath === "string" ? r.originalPath : r.path,
    path: r.path,
    bookmark: r.bookmark,
  };
  if (r.stale === true) out.stale = true;
  return out;
}

export function rememberBookmark(
  oldPath: string,
  newPath: string,
  result: ResolvedBookmark,
  relative: string | undefined,
): void {
  try {
    const all = readProjectBookmarks();
    delete all[oldPath];
    const entry: ProjectBookmark = { grantPath: result.path, bookmark: result.bookmark };
    if (relative !== undefined) entry.projectRelativePath = relative;
    all[newPath] = entry;
    writeSetting("mv.projectSecurityBookmarks", JSON.stringify(all));
  } catch {
    // Storage failures only cost the grant on the next run.
  }
}

/** A grant for a project file or a folder above it; failures reach the caller. */
export async function grantBookmark(
  invoke: Invoke,
  filePath: string,
  grantPath: string = filePath,
): Promise<ResolvedBookmark> {
  const result = asResolved(await invoke("create_security_bookmark", { path: grantPath }));
  if (!result) throw new Error("malformed bookmark");
  const prefix = `${grantPath.replace(/[/\\]$/, "")}/`;
  const relative = filePath.startsWith(prefix) ? filePath.slice(prefix.length) : undefined;
  const reached = relative !== undefined ? bookmarkJoin(result.path, relative) : result.path;
  rememberBookmark(filePath, reached, result, relative);
  return { ...result, originalPath: filePath, path: reached };
}

/** The remembered grant of a project file, activated again; none when there is none. */
export async function resumeBookmark(invoke: Invoke, filePath: string): Promise<ResolvedBookmark | null> {
  const entry = readProjectBookmarks()[filePath];
  if (!entry) return null;
  const answer = await invoke("activate_security_bookmarks", {
    entries: [{ path: entry.grantPath, bookmark: entry.bookmark }],
    replace: false,
  });
  const result = Array.isArray(answer) ? asResolved(answer[0]) : null;
  if (!result) return null;
  const rel = entry.projectRelativePath;
  const reached = rel !== undefined ? bookmarkJoin(result.path, rel) : result.path;
  rememberBookmark(filePath, reached, result, rel);
  return { ...result, originalPath: filePath, path: reached };
}

/** An imported file's grant goes under the imported and the resolved path. */
export function noteImportBookmark(importedPath: string, result: ResolvedBookmark): void {
  bookmarkByPath.set(importedPath, result.bookmark);
  bookmarkByPath.set(result.path, result.bookmark);
  resolvedPathOf.set(importedPath, result.path);
}

/** Empties both maps and activates a project's written bookmarks one by one. */
export async function activateProjectBookmarks(invoke: Invoke, written: unknown): Promise<void> {
  bookmarkByPath = new Map();
  resolvedPathOf = new Map();
  if (typeof written !== "object" || written === null || Array.isArray(written)) return;
  for (const [path, bookmark] of Object.entries(written as Record<string, unknown>)) {
    if (typeof bookmark !== "string") continue;
    try {
      const answer = await invoke("activate_security_bookmarks", {
        entries: [{ path, bookmark }],
        replace: false,
      });
      const result = Array.isArray(answer) ? asResolved(answer[0]) : null;
      if (!result) continue;
      bookmarkByPath.set(path, result.bookmark);
      bookmarkByPath.set(result.path, result.bookmark);
      resolvedPathOf.set(path, result.path);
    } catch {
      // A bookmark that no longer resolves: its audio is searched for like any missing file.
    }
  }
}

/** The maps as the project file writes them. */
export function bookmarksForSave(): Record<string, string> {
  return Object.fromEntries(bookmarkByPath);
}

export function saveBookmarkMaps(): void {
  saved = { byPath: new Map(bookmarkByPath), resolved: new Map(resolvedPathOf) };
}

export function restoreBookmarkMaps(): void {
  if (!saved) return;
  bookmarkByPath = saved.byPath;
  resolvedPathOf = saved.resolved;
  saved = null;
}

export function forgetBookmarkMaps(): void {
  saved = null;
}

/** New project: no grants of the old one are kept. */
export function clearBookmarkMaps(): void {
  bookmarkByPath = new Map();
  resolvedPathOf = new Map();
  saved = null;
}
