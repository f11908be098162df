// The clip operations beyond split, move and copy: trims to the playhead and to the time
// selection, nudge, duplicate, group, the deletes (with and without ripple, whole clips or a time
// range), close gap, the clip's own properties (name, note, colour, gain), revealing the whole
// file and the stacking order. Like those in clipEdit, each is pure and answers the new document
// with the selection it leaves, the tracks the crossfade rule looks at again and the toast to
// show, or the text key of the message that says why nothing happened.

import {
  EDGE_EPSILON,
  clamp,
  clipEnd,
  newId,
  snapToSample,
  type Clip,
  type DjFxSpan,
  type Doc,
  type SourceEntry,
  type Track,
} from "./model";
import { commit } from "./ops";
import {
  clipRate,
  cloneClip,
  findClip,
  trimEndTo,
  trimStartTo,
  type ClipPlace,
  type EditOutcome,
} from "./clipEdit";

const HALF_SAMPLE = 0.5 / 48000;

function withTracks(doc: Doc, tracks: Track[]): Doc {
  return commit(doc, { ...doc, tracks });
}

function places(doc: Doc, ids: readonly string[]): ClipPlace[] {
  return ids.map((id) => findClip(doc, id)).filter((p): p is ClipPlace => p !== undefined);
}

/** Replaces clips by id with their edited copies; answers the ids of the tracks that changed. */
function replaceClips(doc: Doc, edited: ReadonlyMap<string, Clip>): { tracks: Track[]; touched: string[] } {
  // Each edited clip is found through the clip index; only its track's list is copied.
  const byTrack = new Map<number, [number, Clip][]>();
  for (const [id, clip] of edited) {
    const p = findClip(doc, id);
    if (!p) continue;
    const list = byTrack.get(p.track);
    if (list) list.push([p.index, clip]);
    else byTrack.set(p.track, [[p.index, clip]]);
  }
  const touched: string[] = [];
  const tracks = doc.tracks.map((t, ti) => {
    const list = byTrack.get(ti);
    if (!list) return t;
    touched.push(t.id);
    const clips = t.clips.slice();
    for (const [ci, clip] of list) clips[ci] = clip;
    return { ...t, clips };
  });
  return { tracks, touched };
}

function noFadeIn(c: Clip): Clip {
  return { ...c, fadeIn: 0, autoFadeIn: false };
}

function noFadeOut(c: Clip): Clip {
  return { ...c, fadeOut: 0, autoFadeOut: false };
}

// ---------------------------------------------------------------------------------------------
// Trims.

/** "trim-start" / "trim-end": every selected unlocked clip with the playhead a sample inside. */
export function trimToPlayhead(
  doc: Doc,
  args: { selection: readonly string[]; t: number; side: "start" | "end" },
): EditOutcome {
  if (args.selection.length === 0) return { error: "app.selectClipFirst" };
  const edited = new Map<string, Clip>();
  for (const p of places(doc, args.selection)) {
    const c = p.clip;
    if (c.locked) continue;
    const r = clipRate(doc, c);
    if (args.t < c.start + 1 / r || args.t > clipEnd(c) - 1 / r) continue;
    edited.set(
      c.id,
      args.side === "start" ? noFadeIn(trimStartTo(c, args.t, r)) : noFadeOut(trimEndTo(c, args.t, r)),
    );
  }
  if (edited.size === 0) return { error: "app.placePlayheadInClip" };
  const { tracks, touched } = replaceClips(doc, edited);
  return { doc: withTracks(doc, tracks), touched };
}

/** "trim-to-selection": every selected unlocked clip cut to its overlap with the time selection. */
export function trimToSelection(
  doc: Doc,
  args: { selection: readonly string[]; from: number; to: number },
): EditOutcome {
  if (args.selection.length === 0) return { error: "app.selectClipFirst" };
  if (!(args.to - args.from >= EDGE_EPSILON)) return { error: "app.selectRangeFirst" };
  const edited = new Map<string, Clip>();
  for (const p of places(doc, args.selection)) {
    const c = p.clip;
    if (c.locked) continue;
    const r = clipRate(doc, c);
    const a = Math.max(c.start, args.from);
    const b = Math.min(clipEnd(c), args.to);
    if (b - a < 1 / r) continue;
    const left = trimStartTo(c, a, r);
    edited.set(c.id, noFadeOut(noFadeIn(trimEndTo(left, b, r))));
  }
  if (edited.size === 0) return { error: "app.selectionNoOverlap" };
  const { tracks, touched } = replaceClips(doc, edited);
  return { doc: withTracks(doc, tracks), touched };
}

// ---------------------------------------------------------------------------------------------
// Nudge.

/**
 * The nudge step in seconds: one screen pixel at the zoom in whole samples at 48 kHz (at least
 * one) in "pixel" mode, else the fixed step in milliseconds; ten of them with Shift.
 */
export function nudgeStep(mode: string, zoom: number, fixedMs: number, steps: number): number {
  const one = mode === "fixed" ? fixedMs / 1000 : Math.max(1, Math.round(48000 / zoom)) / 48000;
  return one * steps;
}

export function nudge(doc: Doc, args: { selection: readonly string[]; delta: number }): EditOutcome {
  if (args.selection.length === 0) return { error: "app.selectClipFirst" };
  const edited = new Map<string, Clip>();
  for (const p of places(doc, args.selection)) {
    if (p.clip.locked) continue;
    const start = Math.max(0, p.clip.start + args.delta);
    if (start !== p.clip.start) edited.set(p.clip.id, { ...p.clip, start });
  }
  if (edited.size === 0) return { doc, touched: [] };
  const { tracks, touched } = replaceClips(doc, edited);
  return { doc: withTracks(doc, tracks), touched };
}

// ---------------------------------------------------------------------------------------------
// Duplicate and group.

/** Ctrl+D: copies of the selected clips right after each, ungrouped; they become the selection. */
export function duplicateSelected(doc: Doc, args: { selection: readonly string[] }): EditOutcome {
  const chosen = places(doc, args.selection);
  if (chosen.length === 0) return { doc, touched: [] };
  const tracks = [...doc.tracks];
  const selection: string[] = [];
  for (const p of chosen) {
    const copy = cloneClip(p.clip);
    copy.start = p.clip.start + p.clip.dur;
    delete copy.groupId;
    tracks[p.track] = { ...tracks[p.track]!, clips: [...tracks[p.track]!.clips, copy] };
    selection.push(copy.id);
  }
  return { doc: withTracks(doc, tracks), selection, touched: [] };
}

/** The clip menu's duplicate: one copy right after the clip, in its group; the selection stays. */
export function duplicateOne(doc: Doc, args: { clipId: string }): EditOutcome {
  const p = findClip(doc, args.clipId);
  if (!p) return { error: "app.selectClipFirst" };
  const copy = cloneClip(p.clip);
  copy.start = p.clip.start + p.clip.dur;
  const tracks = doc.tracks.map((t, i) => (i === p.track ? { ...t, clips: [...t.clips, copy] } : t));
  return { doc: withTracks(doc, tracks), touched: [] };
}

export function groupClips(doc: Doc, args: { selection: readonly string[] }): EditOutcome {
  if (args.selection.length < 2) return { error: "app.selectTwoToGroup" };
  const g = newId("g");
  const edited = new Map(places(doc, args.selection).map((p) => [p.clip.id, { ...p.clip, groupId: g }]));
  const { tracks } = replaceClips(doc, edited);
  return {
    doc: withTracks(doc, tracks),
    touched: [],
    toast: { key: "app.clipsGroupedN", values: { n: args.selection.length } },
  };
}

export function ungroupClips(doc: Doc, args: { selection: readonly string[] }): EditOutcome {
  if (args.selection.length === 0) return { doc, touched: [] };
  const edited = new Map<string, Clip>();
  for (const p of places(doc, args.selection)) {
    if (p.clip.groupId === undefined) continue;
    const c = { ...p.clip };
    delete c.groupId;
    edited.set(c.id, c);
  }
  const { tracks } = replaceClips(doc, edited);
  return {
    doc: edited.size > 0 ? withTracks(doc, tracks) : doc,
    touched: [],
    toast: { key: "app.ungrouped" },
  };
}

// ---------------------------------------------------------------------------------------------
// Delete.

/** The clip menu's delete of one clip; with ripple the later clips of its track close up. */
export function deleteOne(doc: Doc, args: { clipId: string; ripple: boolean }): EditOutcome {
  const p = findClip(doc, args.clipId);
  if (!p) return { error: "app.selectClipFirst" };
  const gone = p.clip;
  const tracks = doc.tracks.map((t, i) => {
    if (i !== p.track) return t;
    const clips = t.clips
      .filter((c) => c.id !== gone.id)
      .map((c) =>
        args.ripple && c.start > gone.start ? { ...c, start: Math.max(0, c.start - gone.dur) } : c,
      );
    return { ...t, clips };
  });
  return { doc: withTracks(doc, tracks), touched: [] };
}

/** Deletes the selected clips; with ripple each later clip moves left by what went before it. */
export function deleteSelected(
  doc: Doc,
  args: { selection: readonly string[]; ripple: boolean },
): EditOutcome {
  if (args.selection.length === 0) return { doc, touched: [] };
  const chosen = new Set(args.selection);
  const tracks = doc.tracks.map((t) => {
    const gone = t.clips.filter((c) => chosen.has(c.id));
    if (gone.length === 0) return t;
    const clips = t.clips
      .filter((c) => !chosen.has(c.id))
      .map((c) => {
        if (!args.ripple) return c;
        const shift = gone.filter((g) => g.start < c.start).reduce((s, g) => s + g.dur, 0);
        return shift > 0 ? { ...c, start: Math.max(0, c.start - shift) } : c;
      });
    return { ...t, clips };
  });
  return { doc: withTracks(doc, tracks), selection: [], touched: [] };
}

function spansFrom(fx: readonly DjFxSpan[] | undefined, keep: (s: DjFxSpan) => boolean): Clip["fx"] {
  const kept = (fx ?? []).filter(keep);
  return kept.length > 0 ? kept : undefined;
}

function setSpans(c: Clip, fx: Clip["fx"]): Clip {
  const next = { ...c };
  if (fx) next.fx = fx;
  else delete next.fx;
  return next;
}

/**
 * Deletes the time range [from, to] on every track (or only in the clips of `ids`): clips after
 * it close up with ripple, clips across it are cut into the parts outside it.
 */
export function deleteRange(
  doc: Doc,
  args: { from: number; to: number; ripple: boolean; ids?: ReadonlySet<string> },
): EditOutcome {
  const from = snapToSample(args.from, 48000);
  const to = snapToSample(args.to, 48000);
  if (to - from < EDGE_EPSILON) return { doc, touched: [] };
  const w = to - from;
  const left = (c: Clip): Clip => (args.ripple ? { ...c, start: Math.max(0, c.start - w) } : c);
  const tracks = doc.tracks.map((t) => {
    let changed = false;
    const clips: Clip[] = [];
    for (const c of t.clips) {
      if (args.ids && !args.ids.has(c.id)) {
        clips.push(c);
        continue;
      }
      const end = clipEnd(c);
      if (c.start >= to - HALF_SAMPLE) {
        const moved = left(c);
        changed ||= moved !== c;
        clips.push(moved);
        continue;
      }
      if (end <= from + HALF_SAMPLE) {
        clips.push(c);
        continue;
      }
      changed = true;
      const r = clipRate(doc, c);
      const cutStart = c.start + snapToSample(Math.max(c.start, from) - c.start, r);
      const cutEnd = c.start + snapToSample(Math.min(end, to) - c.start, r);
      if (cutStart >= c.start + HALF_SAMPLE) {
        const srcAt = c.off + (cutStart - c.start);
        const piece = trimEndTo(c, cutStart, r);
        clips.push(
          noFadeOut(
            setSpans(
              piece,
              spansFrom(c.fx, (s) => s.start < srcAt),
            ),
          ),
        );
      }
      if (end >= cutEnd + HALF_SAMPLE) {
        const srcAt = c.off + (cutEnd - c.start);
        const piece = { ...trimStartTo(c, cutEnd, r), id: newId("c") };
        clips.push(
          left(
            noFadeIn(
              setSpans(
                piece,
                spansFrom(c.fx, (s) => s.start >= srcAt),
              ),
            ),
          ),
        );
      }
    }
    return changed ? { ...t, clips } : t;
  });
  return { doc: withTracks(doc, tracks), selection: [], touched: [] };
}

export interface DeleteRequest {
  selection: readonly string[];
  /** The time selection, when one exists. */
  range: { from: number; to: number } | null;
  ripple: boolean;
}

/** The Delete key and the "delete" / "ripple-delete" ids: the time range on all tracks, else the clips. */
export function deleteRequested(
  doc: Doc,
  req: DeleteRequest,
): { outcome: EditOutcome; label: string; range: boolean } {
  if (req.range && req.range.to - req.range.from > EDGE_EPSILON) {
    return {
      outcome: deleteRange(doc, { from: req.range.from, to: req.range.to, ripple: req.ripple }),
      label: "history.deleteRange",
      range: true,
    };
  }
  return {
    outcome: deleteSelected(doc, { selection: req.selection, ripple: req.ripple }),
    label: "history.deleteClip",
    range: false,
  };
}

/** Close the gap at t on a track: the later clips move left up to the clips before it. */
export function closeGap(doc: Doc, args: { trackId: string; t: number }): EditOutcome {
  const track = doc.tracks.find((x) => x.id === args.trackId);
  if (!track) return { error: "app.noGapHere" };
  const t = args.t;
  if (track.clips.some((c) => t > c.start + EDGE_EPSILON && t < clipEnd(c) - EDGE_EPSILON))
    return { error: "app.noGapHere" };
  const before = track.clips.filter((c) => clipEnd(c) <= t);
  const gapFrom = before.length > 0 ? Math.max(...before.map(clipEnd)) : 0;
  const after = track.clips.filter((c) => c.start > t).sort((a, b) => a.start - b.start);
  const next = after[0];
  if (!next) return { error: "app.noGapHere" };
  const gap = next.start - gapFrom;
  if (gap < EDGE_EPSILON) return { error: "app.noGapHere" };
  const tracks = doc.tracks.map((x) =>
    x !== track
      ? x
      : {
          ...x,
          clips: x.clips.map((c) =>
            c.start >= next.start ? { ...c, start: Math.max(0, c.start - gap) } : c,
          ),
        },
  );
  return {
    doc: withTracks(doc, tracks),
    touched: [],
    toast: { key: "app.gapClosed", values: { s: gap.toFixed(2) } },
  };
}

// ---------------------------------------------------------------------------------------------
// Clip properties.

function editOne(doc: Doc, clipId: string, change: (c: Clip) => Clip): EditOutcome {
  const p = findClip(doc, clipId);
  if (!p) return { error: "app.selectClipFirst" };
  const next = change(p.clip);
  if (next === p.clip) return { doc, touched: [] };
  const { tracks, touched } = replaceClips(doc, new Map([[clipId, next]]));
  return { doc: withTracks(doc, tracks), touched };
}

/** The label dialog: the trimmed name (the old one when empty) and the trimmed note (none when empty). */
export function renameClip(doc: Doc, args: { clipId: string; name: string; note: string }): EditOutcome {
  return editOne(doc, args.clipId, (c) => {
    const next = { ...c, name: args.name.trim() || c.name };
    const note = args.note.trim();
    if (note) next.note = note;
    else delete next.note;
    return next;
  });
}

/** A colour for the clip, or for every selected clip when it is one of them; "" is the track's. */
export function setClipColor(
  doc: Doc,
  args: { clipId: string; selection: readonly string[]; color: string },
): EditOutcome {
  const ids = args.selection.includes(args.clipId) ? args.selection : [args.clipId];
  const edited = new Map<string, Clip>();
  for (const p of places(doc, ids)) {
    const c = { ...p.clip };
    if (args.color) c.color = args.color;
    else delete c.color;
    edited.set(c.id, c);
  }
  if (edited.size === 0) return { error: "app.selectClipFirst" };
  const { tracks } = replaceClips(doc, edited);
  return { doc: withTracks(doc, tracks), touched: [] };
}

/** The gain that brings a clip's peak to −3 dBFS (at most 8), or the message for a silent clip. */
export function normalizeGain(
  peak: number | null | undefined,
): { gain: number; db: string } | { error: string } {
  if (typeof peak !== "number" || !(peak > 0)) return { error: "app.normalizeSilent" };
  const gain = Math.min(8, Math.pow(10, -3 / 20) / peak);
  const db = 20 * Math.log10(gain);
  return { gain, db: (db >= 0 ? "+" : "") + db.toFixed(1) };
}

/** Whether the clip hides part of its file (reveal is offered then). */
export function showsPartOfFile(c: Clip): boolean {
  return c.off > 1e-6 || c.dur < c.src - 1e-6;
}

/** "app.expandClip": the clip shows its whole file again, without fades. */
export function revealWholeFile(doc: Doc, args: { clipId: string }): EditOutcome {
  const p = findClip(doc, args.clipId);
  if (!p) return { error: "app.selectClipFirst" };
  if (!showsPartOfFile(p.clip)) return { error: "app.clipAlreadyWhole" };
  const c = p.clip;
  const next: Clip = {
    ...c,
    start: Math.max(0, c.start - c.off),
    off: 0,
    dur: c.src,
    fadeIn: 0,
    fadeOut: 0,
    autoFadeIn: false,
    autoFadeOut: false,
  };
  const { tracks, touched } = replaceClips(doc, new Map([[c.id, next]]));
  return { doc: withTracks(doc, tracks), touched, toast: { key: "app.clipExpanded" } };
}

export type StackMove = "front" | "forward" | "backward" | "back";

/** Whether a clip overlaps another clip of its track (the stacking items are offered then). */
export function overlapsAnother(doc: Doc, clipId: string): boolean {
  const p = findClip(doc, clipId);
  if (!p) return false;
  const c = p.clip;
  return doc.tracks[p.track]!.clips.some((o) => o !== c && o.start < clipEnd(c) && clipEnd(o) > c.start);
}

export function restack(doc: Doc, args: { clipId: string; move: StackMove }): EditOutcome {
  const p = findClip(doc, args.clipId);
  if (!p) return { error: "app.selectClipFirst" };
  const clips = [...doc.tracks[p.track]!.clips];
  const last = clips.length - 1;
  const to =
    args.move === "front"
      ? last
      : args.move === "back"
        ? 0
        : clamp(p.index + (args.move === "forward" ? 1 : -1), 0, last);
  if (to === p.index) return { doc, touched: [] };
  clips.splice(p.index, 1);
  clips.splice(to, 0, p.clip);
  const tracks = doc.tracks.map((t, i) => (i === p.track ? { ...t, clips } : t));
  return { doc: withTracks(doc, tracks), touched: [] };
}

/**
 * The answer of a stereo split: the clip takes the left source, and a new voice track right below
 * its track holds a copy on the right source. A clip that is gone or locked changes nothing.
 */
export function applyStereoSplit(
  doc: Doc,
  args: {
    clipId: string;
    left: SourceEntry;
    right: SourceEntry;
    leftSuffix: string;
    rightSuffix: string;
  },
): EditOutcome {
  const p = findClip(doc, args.clipId);
  if (!p || p.clip.locked) return { doc, touched: [] };
  const c = p.clip;
  const leftClip: Clip = { ...c, sourceId: args.left.id, name: `${c.name} (${args.leftSuffix})` };
  const rightName = `${c.name} (${args.rightSuffix})`;
  const rightClip: Clip = { ...cloneClip(c), sourceId: args.right.id, name: rightName };
  const track: Track = {
    id: newId("t"),
    name: rightName,
    kind: "voice",
    tag: "voice",
    color: "#7fb0b8",
    mute: false,
    solo: false,
    vol: 1,
    pan: 0,
    clips: [rightClip],
  };
  const tracks = doc.tracks.map((t, i) =>
    i === p.track ? { ...t, clips: t.clips.map((x) => (x.id === c.id ? leftClip : x)) } : t,
  );
  tracks.splice(p.track + 1, 0, track);
  const sources = { ...doc.sources, [args.left.id]: args.left, [args.right.id]: args.right };
  return { doc: commit(doc, { ...doc, tracks, sources }), touched: [], toast: { key: "app.stereoSplit" } };
}

/** The clip menu offers "Restore original source" for clips whose source has an original. */
export function canRestoreOriginal(doc: Doc, sourceId: string): boolean {
  return doc.originalOf[sourceId] !== undefined;
}

/** Whether the clip menu offers the revert: the clip's origin names its source. */
export function canRevertTempo(clip: Pick<Clip, "stretchOrigin">): boolean {
  return clip.stretchOrigin?.sourceId !== undefined;
}
