// Selection rules of the timeline, as pure functions over the document: selecting and toggling
// clips (groups act as one), the clips a marquee or a time selection takes in, the edit points
// the playhead jumps between, and the Selection / View panel's edits.

import type { Doc, Track } from "../document/model";
import { findClip, groupMembers } from "../document/clipEdit";
import { hasRange, type TimeSel } from "../document/timeSel";
import { laneTops } from "./viewMath";

export { hasRange, type TimeSel };

/**
 * Selecting a clip: its whole group with the clip last; else, when it is selected together with
 * others, it moves to the end (becoming primary); else it alone.
 */
export function selectClip(doc: Pick<Doc, "tracks">, selection: readonly string[], id: string): string[] {
  const place = findClip(doc, id);
  const group = place?.clip.groupId;
  if (group)
    return [
      ...groupMembers(doc, group)
        .map((p) => p.clip.id)
        .filter((x) => x !== id),
      id,
    ];
  if (selection.includes(id) && selection.length > 1) return [...selection.filter((x) => x !== id), id];
  return [id];
}

/** Toggling adds the clip at the end or removes it, ignoring groups. */
export function toggleClip(selection: readonly string[], id: string): string[] {
  return selection.includes(id) ? selection.filter((x) => x !== id) : [...selection, id];
}

export function allClipIds(tracks: readonly Track[]): string[] {
  return tracks.flatMap((t) => t.clips.map((c) => c.id));
}

/** Drops ids of clips that no longer exist, keeping the order. */
export function liveSelection(tracks: readonly Track[], selection: readonly string[]): string[] {
  const ids = new Set(allClipIds(tracks));
  const kept = selection.filter((id) => ids.has(id));
  return kept.length === selection.length ? (selection as string[]) : kept;
}

export interface Rect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/**
 * Clips a marquee touches: content-pixel rectangle against each clip's horizontal extent and its
 * track's row.
 */
export function clipsInRect(tracks: readonly Track[], rect: Rect, origin: number, zoom: number): string[] {
  const tops = laneTops(tracks);
  const [x0, x1] = [Math.min(rect.x0, rect.x1), Math.max(rect.x0, rect.x1)];
  const [y0, y1] = [Math.min(rect.y0, rect.y1), Math.max(rect.y0, rect.y1)];
  const out: string[] = [];
  tracks.forEach((t, i) => {
    if (tops[i + 1]! < y0 || tops[i]! > y1) return;
    for (const c of t.clips) {
      const cx0 = (c.start - origin) * zoom;
      const cx1 = cx0 + c.dur * zoom;
      if (cx1 >= x0 && cx0 <= x1) out.push(c.id);
    }
  });
  return out;
}

/** Clips on the tracks from `a` to `b` (indexes, any order) that overlap the time range. */
export function clipsInRange(tracks: readonly Track[], a: number, b: number, sel: TimeSel): string[] {
  const lo = Math.max(0, Math.min(a, b));
  const hi = Math.min(tracks.length - 1, Math.max(a, b));
  const out: string[] = [];
  for (let i = lo; i <= hi; i++) {
    for (const c of tracks[i]!.clips) if (c.start < sel.to && c.start + c.dur > sel.from) out.push(c.id);
  }
  return out;
}

/** Union keeping the order of first appearance. */
export function union(a: readonly string[], b: readonly string[]): string[] {
  return [...new Set([...a, ...b])];
}

/** Every clip start and end plus every marker time, or the marker times only; sorted. */
export function editPoints(doc: Pick<Doc, "tracks" | "markers">, markersOnly: boolean): number[] {
  const pts = doc.markers.map((m) => m.t);
  if (!markersOnly) for (const t of doc.tracks) for (const c of t.clips) pts.push(c.start, c.start + c.dur);
  return pts.sort((x, y) => x - y);
}

/** The previous point before t − 1 ms, or the next after t + 1 ms; null when none. */
export function stepPoint(points: readonly number[], t: number, dir: -1 | 1): number | null {
  if (dir < 0) {
    let found: number | null = null;
    for (const p of points) if (p < t - 0.001) found = p;
    return found;
  }
  for (const p of points) if (p > t + 0.001) return p;
  return null;
}

/**
 * An edit of the Selection / View panel: the new selection, or null when the result would not be
 * a range (the panel then says "Select a time range first").
 */
export function panelEdit(sel: TimeSel | null, field: "begin" | "end", value: number): TimeSel | null {
  const begin = sel?.from ?? 0;
  const end = sel?.to ?? 0;
  const next =
    field === "begin"
      ? { from: Math.min(value, end), to: Math.max(value, end) }
      : { from: Math.min(begin, value), to: Math.max(begin, value) };
  return hasRange(next) ? next : null;
}

export interface TrackSelection {
  ids: string[];
  anchor: string | null;
}

export interface TrackPressMods {
  secondary: boolean;
  shift: boolean;
  command: boolean;
}

/**
 * A press on a track header outside its controls: the new track selection, and whether a
 * release within 4 px should then select the track alone (a drag reorders instead).
 */
export function pressTrack(
  tracks: readonly { id: string }[],
  sel: TrackSelection,
  id: string,
  mods: TrackPressMods,
): { sel: TrackSelection; aloneOnRelease: boolean } {
  const selected = sel.ids.includes(id);
  if (mods.secondary) return { sel: { ids: selected ? sel.ids : [id], anchor: id }, aloneOnRelease: false };
  if (selected && !mods.command && !mods.shift) return { sel: { ...sel, anchor: id }, aloneOnRelease: true };
  if (mods.shift && sel.anchor !== null) {
    const order = tracks.map((t) => t.id);
    const a = order.indexOf(sel.anchor);
    const b = order.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a <= b ? [a, b] : [b, a];
      return { sel: { ids: order.slice(lo, hi + 1), anchor: id }, aloneOnRelease: false };
    }
  }
  if (mods.command) {
    const ids = selected ? sel.ids.filter((x) => x !== id) : [...sel.ids, id];
    return { sel: { ids, anchor: id }, aloneOnRelease: false };
  }
  return { sel: { ids: [id], anchor: id }, aloneOnRelease: false };
}
