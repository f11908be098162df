// Undo history by whole snapshots. An operation pushes the state before its change; undo puts a
// snapshot back. Snapshots can share records with the live document because the document is
// never mutated in place. Two rules keep the list short: pushes under one coalescing key within
// 350 ms make one entry, and a push after which nothing changed (a "phantom") is dropped by the
// next push, undo or redo. Deferred pushes (state before an asynchronous job) are never dropped
// that way, since their change is still to come.

import type { DocContent, Track } from "./model";

export const HISTORY_LIMIT = 200;
export const COALESCE_MS = 350;
const SLOW_SNAPSHOT_MS = 8;

export type Snapshot = DocContent;

export interface HistoryEntry {
  k: string;
  at: number;
  snap: Snapshot;
}

export interface HistoryView {
  rows: { k: string; at: number }[];
  pos: number;
}

export interface HistoryCallbacks {
  /** The current document's seven members. */
  snapshot(): Snapshot;
  /** Puts a snapshot back into the document. */
  restore(snap: Snapshot): void;
  onNothingToUndo(): void;
  onNothingToRedo(): void;
  /** Receives every diagnostic line; failures are the receiver's to ignore. */
  log?(line: string): void;
  /** Called after every change of the list or the position. */
  onView?(view: HistoryView): void;
  /** Monotonic milliseconds. */
  now?(): number;
  /** Wall-clock milliseconds. */
  wallNow?(): number;
}

interface LastPush {
  entry: HistoryEntry;
  savedFuture: HistoryEntry[];
  deferred: boolean;
}

/**
 * Whether two snapshots hold the same content. Records are never changed in place, so a record
 * shared by both is equal without looking inside; only records that differ by identity are
 * compared by their JSON text, and the first real difference ends the comparison. A snapshot
 * costs nothing to take and an edit is compared by the few records it replaced.
 */
export function sameSnapshot(a: Snapshot, b: Snapshot): boolean {
  if (a === b) return true;
  if (a.masterGain !== b.masterGain) return false;
  if (!sameTracks(a.tracks, b.tracks)) return false;
  return (
    sameText(a.markers, b.markers) &&
    sameText(a.abByTrack, b.abByTrack) &&
    sameText(a.master ?? null, b.master ?? null) &&
    sameText(a.tempo, b.tempo) &&
    sameText(a.buses, b.buses)
  );
}

function sameText(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

function sameTracks(a: readonly Track[], b: readonly Track[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  // Identity and clip counts first: most real changes show there without writing out any text.
  for (let i = 0; i < a.length; i++) {
    const x = a[i]!;
    const y = b[i]!;
    if (x !== y && x.clips.length !== y.clips.length) return false;
  }
  for (let i = 0; i < a.length; i++) if (!sameTrack(a[i]!, b[i]!)) return false;
  return true;
}

function sameTrack(a: Track, b: Track): boolean {
  if (a === b) return true;
  const ca = a.clips;
  const cb = b.clips;
  if (ca !== cb) {
    if (ca.length !== cb.length) return false;
    for (let j = 0; j < ca.length; j++) if (!sameText(ca[j], cb[j])) return false;
  }
  const { clips: _a, ...ownA } = a;
  const { clips: _b, ...ownB } = b;
  return JSON.stringify(ownA) === JSON.stringify(ownB);
}

export class History {
  private past: HistoryEntry[] = [];
  private future: HistoryEntry[] = [];
  private last: LastPush | null = null;
  private lastPushTime = -Infinity;
  private lastKey = "history.edit";
  private readonly cb: HistoryCallbacks;
  private readonly now: () => number;
  private readonly wallNow: () => number;

  constructor(cb: HistoryCallbacks) {
    this.cb = cb;
    this.now = cb.now ?? (() => performance.now());
    this.wallNow = cb.wallNow ?? (() => Date.now());
  }

  pushHistory(coalesce = false, label = "history.edit", key: string = label): HistoryEntry | undefined {
    const now = this.now();
    if (coalesce && now - this.lastPushTime < COALESCE_MS && key === this.lastKey) {
      this.lastPushTime = now;
      return undefined;
    }
    this.lastKey = key;
    this.lastPushTime = now;
    return this.push(label, false);
  }

  pushDeferredHistory(label = "history.edit"): HistoryEntry {
    this.lastKey = label;
    this.lastPushTime = this.now();
    return this.push(label, true);
  }

  private push(label: string, deferred: boolean): HistoryEntry {
    const t0 = this.now();
    const snap = this.cb.snapshot();
    const took = this.now() - t0;
    if (took > SLOW_SNAPSHOT_MS) this.log(`SLOW snapshot ${Math.round(took)} ms for "${label}"`);

    let folded = false;
    if (
      this.last &&
      !this.last.deferred &&
      this.isNewest(this.last.entry) &&
      sameSnapshot(this.last.entry.snap, snap)
    ) {
      this.past.pop();
      this.future = this.last.savedFuture;
      folded = true;
    }
    const entry: HistoryEntry = { k: label, at: this.wallNow(), snap };
    this.past.push(entry);
    if (this.past.length > HISTORY_LIMIT) this.past.shift();
    this.last = { entry, savedFuture: this.future, deferred };
    this.log(`push "${label}" deferred=${deferred} folded=${folded} keptFuture=${this.future.length}`);
    this.emitView();
    return entry;
  }

  /**
   * Called whenever the live document changes. A real change after a push discards the redo
   * branch; a push followed by no change keeps it.
   */
  noteLiveChange(live: Snapshot = this.cb.snapshot()): void {
    if (!this.last) return;
    if (sameSnapshot(live, this.last.entry.snap)) return;
    this.last = null;
    if (this.future.length > 0) {
      const n = this.future.length;
      this.future = [];
      this.log(`branch cleared future=${n}`);
      this.emitView();
    }
  }

  discardDeferredHistory(entry: HistoryEntry): boolean {
    const last = this.last;
    if (!last || !last.deferred || last.entry !== entry || !this.isNewest(entry)) return false;
    if (!sameSnapshot(this.cb.snapshot(), last.entry.snap)) return false;
    this.past.pop();
    this.future = last.savedFuture;
    this.last = null;
    this.log("discarded failed deferred push");
    this.emitView();
    return true;
  }

  undo(): void {
    this.log("undo pressed");
    this.dropPhantom();
    if (this.past.length === 0) {
      this.cb.onNothingToUndo();
      return;
    }
    this.jumpHistory(this.past.length - 1);
  }

  redo(): void {
    this.log("redo pressed");
    this.dropPhantom();
    if (this.future.length === 0) {
      this.cb.onNothingToRedo();
      return;
    }
    this.jumpHistory(this.past.length + 1);
  }

  jumpHistory(position: number): void {
    const p = Math.max(0, Math.min(Math.round(position), this.past.length + this.future.length));
    if (p === this.past.length) return;
    this.last = null;
    let current = this.cb.snapshot();
    while (this.past.length > p) {
      const e = this.past.pop()!;
      this.future.push({ k: e.k, at: e.at, snap: current });
      current = e.snap;
    }
    while (this.past.length < p) {
      const e = this.future.pop()!;
      this.past.push({ k: e.k, at: e.at, snap: current });
      current = e.snap;
    }
    this.log(`jump to=${p}`);
    this.cb.restore(current);
    this.emitView();
  }

  resetHistory(): void {
    this.past = [];
    this.future = [];
    this.last = null;
    this.emitView();
  }

  histView(): HistoryView {
    const rows = this.past.map((e) => ({ k: e.k, at: e.at }));
    for (let i = this.future.length - 1; i >= 0; i--) {
      const e = this.future[i]!;
      rows.push({ k: e.k, at: e.at });
    }
    return { rows, pos: this.past.length };
  }

  pastLength(): number {
    return this.past.length;
  }

  /** Whether any kept snapshot, to undo or to redo, satisfies `test`. */
  someSnapshot(test: (snap: Snapshot) => boolean): boolean {
    return this.past.some((e) => test(e.snap)) || this.future.some((e) => test(e.snap));
  }

  private dropPhantom(): void {
    const last = this.last;
    if (!last || last.deferred || !this.isNewest(last.entry)) return;
    if (!sameSnapshot(this.cb.snapshot(), last.entry.snap)) return;
    this.past.pop();
    this.future = last.savedFuture;
    this.last = null;
    this.log("dropped phantom push");
    this.emitView();
  }

  private isNewest(entry: HistoryEntry): boolean {
    return this.past.length > 0 && this.past[this.past.length - 1] === entry;
  }

  private log(event: string): void {
    try {
      this.cb.log?.(`HIST ${event} · past=${this.past.length} future=${this.future.length}`);
    } catch {
      // Diagnostics never interfere with editing.
    }
  }

  private emitView(): void {
    this.cb.onView?.(this.histView());
  }
}

/** Hours and minutes on the 24-hour clock, as the history panel shows an entry's time. */
export function historyTimeText(at: number): string {
  const d = new Date(at);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export type RowState = "current" | "done" | "undone";

/** Row 0 is "Project start"; row y (from 1) is the y-th entry of the view. */
export function rowState(y: number, pos: number): RowState {
  if (y === pos) return "current";
  return y <= pos ? "done" : "undone";
}
