// Recent projects: the list kept in "mv.recents", sent to the native menu after each change,
// and one summary per recent for the start card, gathered one file after another.

import { signal } from "@preact/signals";
import { readRecents, RECENTS_LIMIT, writeRecents, type RecentItem } from "../platform/settings";
import type { Invoke } from "../platform/invokeType";
import { resumeBookmark } from "./bookmarks";
import { parseProject, projectSummary, type ProjectSummary } from "./projectFile";

export type RecentSummary = ProjectSummary | { sesx: true } | { missing: true };

export const recents = signal<readonly RecentItem[]>([]);
export const recentSummaries = signal<ReadonlyMap<string, RecentSummary>>(new Map());

let invokeFn: Invoke | null = null;
let pass = 0;

/** Reads the stored list, tells the core and starts a summary pass. */
export function startRecents(invoke: Invoke): void {
  invokeFn = invoke;
  recents.value = readRecents();
  changed();
}

/** {path, name} first, without other entries of that path, at most eight. Pure. */
export function withRecentFirst(list: readonly RecentItem[], item: RecentItem): RecentItem[] {
  return [item, ...list.filter((r) => r.path !== item.path)].slice(0, RECENTS_LIMIT);
}

export function rememberRecent(path: string, name: string): void {
  recents.value = withRecentFirst(recents.peek(), { path, name });
  store();
}

export function forgetRecent(path: string): void {
  const next = recents.peek().filter((r) => r.path !== path);
  if (next.length === recents.peek().length) return;
  recents.value = next;
  store();
}

export function clearRecents(): void {
  recents.value = [];
  store();
}

function store(): void {
  try {
    writeRecents(recents.peek());
  } catch {
    // The list still works for this run.
  }
  changed();
}

function changed(): void {
  const invoke = invokeFn;
  if (!invoke) return;
  invoke("set_recent_projects", { recents: recents.peek() }).catch(() => undefined);
  void summaryPass(invoke);
}

/** Summaries of the first five recents; a newer pass makes this one drop its answers. */
async function summaryPass(invoke: Invoke): Promise<void> {
  const mine = ++pass;
  for (const item of recents.peek().slice(0, 5)) {
    let p = item.path;
    try {
      const r = await resumeBookmark(invoke, item.path);
      if (r) p = r.path;
    } catch {
      // The stored path is tried as it is.
    }
    let summary: RecentSummary;
    try {
      if (/\.sesx$/i.test(p)) {
        const st = (await invoke("file_status", { path: p })) as { exists?: boolean } | null;
        summary = st?.exists ? { sesx: true } : { missing: true };
      } else {
        const text = (await invoke("open_project_file", { path: p })) as string;
        summary = projectSummary(parseProject(text));
      }
    } catch {
      summary = { missing: true };
    }
    if (mine !== pass) return;
    const next = new Map(recentSummaries.peek());
    next.set(item.path, summary);
    recentSummaries.value = next;
  }
}

/** Tests start from an empty list with no core. */
export function resetRecentsForTests(): void {
  invokeFn = null;
  pass++;
  recents.value = [];
  recentSummaries.value = new Map();
}
