// Markers on the project timeline and cue marks inside a clip's audio: removing, renaming,
// colouring and moving markers, and toggling, noting and moving a clip's cue marks. Pure
// functions over the document; markers stay sorted by time and cue marks by source time.

import {
  clamp,
  clipEnd,
  markNear,
  toggleMark,
  type Clip,
  type CueMark,
  type Doc,
  type Marker,
} from "./model";
import { commit } from "./ops";
import { findClip, type EditOutcome } from "./clipEdit";

function withMarkers(doc: Doc, markers: Marker[]): Doc {
  return commit(doc, { ...doc, markers: [...markers].sort((a, b) => a.t - b.t) });
}

function changeMarker(doc: Doc, id: string, change: (m: Marker) => Marker | null): Doc {
  const i = doc.markers.findIndex((m) => m.id === id);
  if (i < 0) return doc;
  const next = change(doc.markers[i]!);
  const markers = [...doc.markers];
  if (next) markers[i] = next;
  else markers.splice(i, 1);
  return withMarkers(doc, markers);
}

export function deleteMarker(doc: Doc, args: { id: string }): Doc {
  return changeMarker(doc, args.id, () => null);
}

export function renameMarker(doc: Doc, args: { id: string; name: string }): Doc {
  return changeMarker(doc, args.id, (m) => (m.name === args.name ? m : { ...m, name: args.name }));
}

/** A marker colour; "" is the default colour. */
export function setMarkerColor(doc: Doc, args: { id: string; color: string }): Doc {
  return changeMarker(doc, args.id, (m) => {
    const next = { ...m };
    if (args.color) next.color = args.color;
    else delete next.color;
    return next;
  });
}

/** The marker at a new time (at least 0); `sort` false keeps the list order while dragging. */
export function moveMarker(doc: Doc, args: { id: string; t: number; sort?: boolean }): Doc {
  const t = Math.max(0, args.t);
  const i = doc.markers.findIndex((m) => m.id === args.id);
  if (i < 0) return doc;
  const markers = doc.markers.map((m, j) => (j === i ? { ...m, t } : m));
  if (args.sort === false) return commit(doc, { ...doc, markers });
  return withMarkers(doc, markers);
}

/** The marker row the panel highlights: the last one at or before the playhead. */
export function activeMarker(markers: readonly Marker[], playhead: number): string | null {
  let id: string | null = null;
  for (const m of markers) if (m.t <= playhead + 1e-9) id = m.id;
  return id;
}

/** The panel's time: minutes, ":", two-digit seconds, "." and the tenths rounded down. */
export function markerTimeText(t: number): string {
  const tenths = Math.floor(Math.max(0, t) * 10 + 1e-9);
  const m = Math.floor(tenths / 600);
  const s = Math.floor((tenths % 600) / 10);
  return `${m}:${String(s).padStart(2, "0")}.${tenths % 10}`;
}

// ---------------------------------------------------------------------------------------------
// Cue marks.

/** The first selected clip (track order, then list order) that holds the playhead, edges included. */
export function cueTarget(doc: Doc, selection: readonly string[], t: number): Clip | null {
  const chosen = new Set(selection);
  for (const track of doc.tracks)
    for (const c of track.clips) if (chosen.has(c.id) && t >= c.start && t <= clipEnd(c)) return c;
  return null;
}

function setMarks(doc: Doc, clipId: string, marks: CueMark[]): EditOutcome {
  const p = findClip(doc, clipId);
  if (!p) return { error: "app.clipMarkNeedsClip" };
  const clip = { ...p.clip, marks };
  const tracks = doc.tracks.map((t, i) =>
    i === p.track ? { ...t, clips: t.clips.map((c, ci) => (ci === p.index ? clip : c)) } : t,
  );
  return { doc: commit(doc, { ...doc, tracks }), touched: [] };
}

/** Key N: the cue mark nearest the playhead within 50 ms goes, else one is added there. */
export function toggleCueMark(doc: Doc, args: { selection: readonly string[]; t: number }): EditOutcome {
  const c = cueTarget(doc, args.selection, args.t);
  if (!c) return { error: "app.clipMarkNeedsClip" };
  return setMarks(doc, c.id, toggleMark(c.marks, c.off + (args.t - c.start)));
}

/**
 * Shift+N: the mark at the playhead to edit, added first when there is none. Answers the edit
 * (absent when the mark existed) and the clip and index of the mark.
 */
export function cueMarkToEdit(
  doc: Doc,
  args: { selection: readonly string[]; t: number },
): { error: string } | { outcome: EditOutcome | null; clipId: string; index: number } {
  const c = cueTarget(doc, args.selection, args.t);
  if (!c) return { error: "app.clipMarkNeedsClip" };
  const at = c.off + (args.t - c.start);
  const found = markNear(c.marks, at);
  if (found >= 0) return { outcome: null, clipId: c.id, index: found };
  const marks = toggleMark(c.marks, at);
  return { outcome: setMarks(doc, c.id, marks), clipId: c.id, index: markNear(marks, at) };
}

/** The note editor's commit: a trimmed note, or none when empty (the mark stays). */
export function setCueNote(doc: Doc, args: { clipId: string; index: number; note: string }): EditOutcome {
  const p = findClip(doc, args.clipId);
  const mark = p?.clip.marks?.[args.index];
  if (!p || !mark) return { error: "app.clipMarkNeedsClip" };
  const note = args.note.trim();
  const next: CueMark = note ? { t: mark.t, note } : { t: mark.t };
  return setMarks(
    doc,
    args.clipId,
    p.clip.marks!.map((m, i) => (i === args.index ? next : m)),
  );
}

export function deleteCueMark(doc: Doc, args: { clipId: string; index: number }): EditOutcome {
  const p = findClip(doc, args.clipId);
  if (!p?.clip.marks?.[args.index]) return { error: "app.clipMarkNeedsClip" };
  return setMarks(
    doc,
    args.clipId,
    p.clip.marks.filter((_, i) => i !== args.index),
  );
}

/** A cue mark dragged to source time t, kept inside the clip's visible audio. */
export function moveCueMark(doc: Doc, args: { clipId: string; index: number; t: number }): EditOutcome {
  const p = findClip(doc, args.clipId);
  if (!p?.clip.marks?.[args.index]) return { error: "app.clipMarkNeedsClip" };
  const c = p.clip;
  const t = clamp(args.t, c.off, c.off + c.dur);
  const marks = c.marks!.map((m, i) => (i === args.index ? { ...m, t } : m)).sort((a, b) => a.t - b.t);
  return setMarks(doc, c.id, marks);
}
