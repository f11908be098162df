// Clip editing on the sample grid. The three primitives (trim start, trim end, split) are shared
// by the operations below and by the pointer gestures of the timeline, which preview a trim by
// applying the primitive to the clip as it was at the press. Every operation is pure: it takes
// the document and its arguments and answers the new document with the selection it leaves and
// the tracks it touched (the automatic crossfade rule runs on those), or the text key of the
// message that says why nothing happened. Pushing the undo step is the caller's part, and the
// caller does it only for an answer that carries a document.

import {
  EDGE_EPSILON,
  clipGainAt,
  clipPanAt,
  newId,
  newTrack,
  sampleRateOrDefault,
  snapToSample,
  type Clip,
  type DjFxSpan,
  type Doc,
  type GainPoint,
  type PanPoint,
  type Track,
} from "./model";
import { commit } from "./ops";

export interface EditResult {
  doc: Doc;
  /** The clip selection after the edit; absent when the edit leaves it as it was. */
  selection?: string[];
  /** Track ids the automatic crossfade rule runs on. */
  touched: string[];
  /** The message shown after the edit (a text key and its values). */
  toast?: { key: string; values?: Record<string, string | number> };
}

/** An operation's answer: the edit, or the text key of the message shown instead. */
export type EditOutcome = EditResult | { error: string };

export function isEdit(o: EditOutcome): o is EditResult {
  return "doc" in o;
}

/** The sample rate a clip's times lie on: its source's, rounded, else 48000. */
export function clipRate(doc: Pick<Doc, "sources">, clip: Pick<Clip, "sourceId">): number {
  return sampleRateOrDefault(doc.sources[clip.sourceId]?.sampleRate ?? 0);
}

/** A time lies strictly inside a clip when it is more than 1/48000 s from both edges. */
export function strictlyInside(clip: Pick<Clip, "start" | "dur">, t: number): boolean {
  return t > clip.start + EDGE_EPSILON && t < clip.start + clip.dur - EDGE_EPSILON;
}

// ---------------------------------------------------------------------------------------------
// Curves.

interface CurveAccess<P> {
  at(points: readonly P[], x: number): number;
  make(t: number, v: number, from?: P): P;
}

const GAIN: CurveAccess<GainPoint> = { at: clipGainAt, make: (t, g) => ({ t, g }) };
const PAN: CurveAccess<PanPoint> = { at: clipPanAt, make: (t, p) => ({ t, p }) };

function rewindow<P extends { t: number }>(
  points: readonly P[],
  access: CurveAccess<P>,
  oldDur: number,
  a: number,
  len: number,
): P[] {
  const sorted = [...points].sort((p, q) => p.t - q.t);
  const valueAt = (abs: number) => access.at(sorted, oldDur > 0 ? abs / oldDur : 0);
  const out: P[] = [access.make(0, valueAt(a))];
  const push = (p: P) => {
    if (Math.abs(p.t - out[out.length - 1]!.t) <= 1e-12) return;
    out.push(p);
  };
  for (const p of sorted) {
    const abs = p.t * oldDur;
    if (abs > a + 1e-6 && abs < a + len - 1e-6) push({ ...p, t: (abs - a) / len });
  }
  push(access.make(1, valueAt(a + len)));
  return out;
}

/**
 * The clip's gain and pan curves re-windowed to [a, a + len] seconds of the clip as it was
 * (`oldDur` long): the new curves start and end with the old values at those times and keep
 * the points between. Clips without points keep none.
 */
export function rewindowCurves<C extends Pick<Clip, "gainPoints" | "panPoints">>(
  clip: C,
  oldDur: number,
  a: number,
  len: number,
): C {
  let next = clip;
  if (clip.gainPoints && clip.gainPoints.length > 0) {
    next = { ...next, gainPoints: rewindow(clip.gainPoints, GAIN, oldDur, a, len) };
  }
  if (clip.panPoints && clip.panPoints.length > 0) {
    next = { ...next, panPoints: rewindow(clip.panPoints, PAN, oldDur, a, len) };
  }
  return next;
}

// ---------------------------------------------------------------------------------------------
// Primitives.

/** A fade fraction of 0 stays 0 through every trim. */
function keepZero(before: number, after: number): number {
  return before === 0 ? 0 : after;
}

/** The clip with its left edge moved to t (source start and end limits kept). */
export function trimStartTo(clip: Clip, t: number, rate: number): Clip {
  const r = sampleRateOrDefault(rate);
  const one = 1 / r;
  let delta = Math.round((t - clip.start) * r);
  const lo = -Math.round(clip.off * r);
  const hi = Math.round(Math.max(one, clip.dur) * r) - 1;
  delta = Math.max(lo, Math.min(hi, delta));
  const d = delta / r;
  const dur = Math.max(one, snapToSample(clip.dur - d, r));
  const next: Clip = {
    ...clip,
    off: Math.max(0, snapToSample(clip.off + d, r)),
    start: clip.start + d,
    dur,
    fadeIn: keepZero(clip.fadeIn, Math.min(1, Math.max(0, clip.fadeIn * clip.dur - d) / dur)),
    fadeOut: keepZero(clip.fadeOut, Math.min(1, (clip.fadeOut * clip.dur) / dur)),
  };
  return rewindowCurves(next, clip.dur, d, dur);
}

/** The clip with its right edge moved to t (not past the source's end unless it loops). */
export function trimEndTo(clip: Clip, t: number, rate: number): Clip {
  const r = sampleRateOrDefault(rate);
  let n = Math.max(1, Math.round((t - clip.start) * r));
  if (!clip.loop) n = Math.min(n, Math.max(1, Math.round((Math.max(clip.off, clip.src) - clip.off) * r)));
  const dur = n / r;
  const next: Clip = {
    ...clip,
    dur,
    fadeIn: keepZero(clip.fadeIn, Math.min(1, (clip.fadeIn * clip.dur) / dur)),
    fadeOut: keepZero(
      clip.fadeOut,
      Math.min(1, Math.max(0, clip.fadeOut * clip.dur - (clip.dur - dur)) / dur),
    ),
  };
  return rewindowCurves(next, clip.dur, 0, dur);
}

function spansWhere(
  fx: readonly DjFxSpan[] | undefined,
  keep: (s: DjFxSpan) => boolean,
): DjFxSpan[] | undefined {
  const kept = (fx ?? []).filter(keep);
  return kept.length > 0 ? kept : undefined;
}

function withSpans(clip: Clip, fx: DjFxSpan[] | undefined): Clip {
  if (fx) return { ...clip, fx };
  if (clip.fx === undefined) return clip;
  const next = { ...clip };
  delete next.fx;
  return next;
}

/**
 * The two halves of a clip cut at t: at least one sample each, the left keeping the clip's id,
 * the right under `rightId`. Fades, curves and DJ spans are divided between them.
 */
export function splitClipAt(clip: Clip, t: number, rate: number, rightId: string): [Clip, Clip] {
  const r = sampleRateOrDefault(rate);
  const total = Math.max(2, Math.round(clip.dur * r));
  const k = Math.max(1, Math.min(total - 1, Math.round((t - clip.start) * r)));
  const y = k / r;
  const j = (total - k) / r;
  const s = snapToSample(clip.off + y, r);
  const fIn = clip.fadeIn * clip.dur;
  const fOut = clip.fadeOut * clip.dur;

  const left = rewindowCurves(
    withSpans(
      {
        ...clip,
        dur: y,
        fadeIn: Math.min(1, fIn / y),
        fadeOut: Math.min(1, Math.max(0, fOut - j) / y),
        autoFadeOut: false,
      },
      spansWhere(clip.fx, (sp) => sp.start < s - 1e-9),
    ),
    clip.dur,
    0,
    y,
  );
  const right = rewindowCurves(
    withSpans(
      {
        ...clip,
        id: rightId,
        start: clip.start + y,
        off: s,
        dur: j,
        fadeIn: Math.min(1, Math.max(0, fIn - y) / j),
        autoFadeIn: false,
        fadeOut: Math.min(1, fOut / j),
      },
      spansWhere(clip.fx, (sp) => sp.start >= s - 1e-9),
    ),
    clip.dur,
    y,
    j,
  );
  return [left, right];
}

/** The split point for a time: on the clip's sample grid, counted from the clip's start. */
export function plainSplitPoint(clip: Pick<Clip, "start">, t: number, rate: number): number {
  return clip.start + snapToSample(t - clip.start, rate);
}

/**
 * The split point when a zero crossing was found at source time `crossing`: used when it lies
 * at least one sample inside both edges, else the plain point.
 */
export function splitPointWithCrossing(clip: Clip, t: number, rate: number, crossing: number | null): number {
  const plain = plainSplitPoint(clip, t, rate);
  if (crossing === null || !Number.isFinite(crossing)) return plain;
  const r = sampleRateOrDefault(rate);
  const at = clip.start + (crossing - clip.off);
  if (at < clip.start + 1 / r || at > clip.start + clip.dur - 1 / r) return plain;
  return plainSplitPoint(clip, at, r);
}

// ---------------------------------------------------------------------------------------------
// Finding clips.

export interface ClipPlace {
  track: number;
  index: number;
  clip: Clip;
}

/**
 * Each track's clips by id, built once per clip list. Clip lists are never changed in place, so
 * an index stays right for as long as its list lives and is shared by every document version
 * that shares the list. The first clip of an id wins, as a scan in list order would find it.
 */
const clipIndexes = new WeakMap<readonly Clip[], ReadonlyMap<string, number>>();

export function clipIndexOf(clips: readonly Clip[]): ReadonlyMap<string, number> {
  let index = clipIndexes.get(clips);
  if (index === undefined) {
    const built = new Map<string, number>();
    for (let i = 0; i < clips.length; i++) {
      const id = clips[i]!.id;
      if (!built.has(id)) built.set(id, i);
    }
    index = built;
    clipIndexes.set(clips, index);
  }
  return index;
}

export function findClip(doc: Pick<Doc, "tracks">, id: string): ClipPlace | undefined {
  for (let ti = 0; ti < doc.tracks.length; ti++) {
    const clips = doc.tracks[ti]!.clips;
    const ci = clipIndexOf(clips).get(id);
    if (ci !== undefined) return { track: ti, index: ci, clip: clips[ci]! };
  }
  return undefined;
}

/** The places of the given clip ids that exist, each once, in track then list order. */
export function placesInOrder(doc: Pick<Doc, "tracks">, ids: Iterable<string>): ClipPlace[] {
  const seen = new Set<string>();
  const out: ClipPlace[] = [];
  for (const id of ids) {
    if (seen.has(id)) continue;
    seen.add(id);
    const p = findClip(doc, id);
    if (p) out.push(p);
  }
  return out.sort((a, b) => a.track - b.track || a.index - b.index);
}

/** Every clip of a group, in track then list order. */
export function groupMembers(doc: Pick<Doc, "tracks">, groupId: string): ClipPlace[] {
  const out: ClipPlace[] = [];
  doc.tracks.forEach((t, ti) =>
    t.clips.forEach((c, ci) => {
      if (c.groupId === groupId) out.push({ track: ti, index: ci, clip: c });
    }),
  );
  return out;
}

function withTracks(doc: Doc, tracks: Track[]): Doc {
  return commit(doc, { ...doc, tracks });
}

// ---------------------------------------------------------------------------------------------
// Split.

/** Split points worked out beforehand (zero crossings), by clip id; absent = the plain point. */
export type SplitPoints = Readonly<Record<string, number>>;

/** Splits the clips at the given list positions of each track (ascending); other tracks stay shared. */
function splitAt(
  doc: Doc,
  t: number,
  points: SplitPoints,
  picked: ReadonlyMap<number, readonly number[]>,
): { doc: Doc; halves: Map<string, [string, string]> } {
  const halves = new Map<string, [string, string]>();
  if (picked.size === 0) return { doc, halves };
  const tracks = doc.tracks.map((track, ti) => {
    const at = picked.get(ti);
    if (!at || at.length === 0) return track;
    const src = track.clips;
    // The unchanged runs between split clips are copied as slices.
    const parts: Clip[][] = [];
    let from = 0;
    for (const ci of at) {
      const clip = src[ci]!;
      const rate = clipRate(doc, clip);
      const cut = points[clip.id] ?? plainSplitPoint(clip, t, rate);
      const [left, right] = splitClipAt(clip, cut, rate, newId("c"));
      halves.set(clip.id, [left.id, right.id]);
      parts.push(src.slice(from, ci), [left, right]);
      from = ci + 1;
    }
    parts.push(src.slice(from));
    // One call joins the runs; a huge number of them (beyond what a call takes) joins by flat().
    const clips = parts.length <= 4096 ? ([] as Clip[]).concat(...parts) : parts.flat();
    return { ...track, clips };
  });
  return { doc: withTracks(doc, tracks), halves };
}

function splitWhere(
  doc: Doc,
  t: number,
  points: SplitPoints,
  pick: (clip: Clip, track: number) => boolean,
): { doc: Doc; halves: Map<string, [string, string]> } {
  const picked = new Map<number, number[]>();
  doc.tracks.forEach((track, ti) => {
    const at: number[] = [];
    track.clips.forEach((c, ci) => {
      if (pick(c, ti)) at.push(ci);
    });
    if (at.length > 0) picked.set(ti, at);
  });
  return splitAt(doc, t, points, picked);
}

/** "split": every selected clip with t strictly inside; both halves become the selection. */
export function splitSelected(
  doc: Doc,
  args: { selection: readonly string[]; t: number; points?: SplitPoints },
): EditOutcome {
  if (args.selection.length === 0) return { error: "app.selectClipFirst" };
  // Only the selected clips are looked at, found through the clip index.
  const picked = new Map<number, number[]>();
  for (const p of placesInOrder(doc, args.selection)) {
    if (!strictlyInside(p.clip, args.t)) continue;
    const at = picked.get(p.track);
    if (at) at.push(p.index);
    else picked.set(p.track, [p.index]);
  }
  const { doc: next, halves } = splitAt(doc, args.t, args.points ?? {}, picked);
  if (halves.size === 0) return { error: "app.placePlayheadToSplit" };
  const selection = args.selection.flatMap((id) => halves.get(id) ?? []);
  return { doc: next, selection, touched: [] };
}

/** "split-all": every clip on every track with t strictly inside; the selection stays. */
export function splitAllAt(doc: Doc, args: { t: number; points?: SplitPoints }): EditOutcome {
  const { doc: next, halves } = splitWhere(doc, args.t, args.points ?? {}, (c) => strictlyInside(c, args.t));
  if (halves.size === 0) return { error: "app.placePlayheadToSplit" };
  return { doc: next, touched: [] };
}

/** The clip one split on a track would cut at t: the first in its list with t strictly inside. */
export function clipToSplitOnTrack(track: Track, t: number): Clip | undefined {
  return track.clips.find((c) => strictlyInside(c, t));
}

/** Blade and clip menu: the first clip of the track with t strictly inside. */
export function splitOneAt(
  doc: Doc,
  args: { trackId: string; t: number; points?: SplitPoints },
): EditOutcome {
  const ti = doc.tracks.findIndex((tr) => tr.id === args.trackId);
  const target = ti >= 0 ? clipToSplitOnTrack(doc.tracks[ti]!, args.t) : undefined;
  if (!target) return { error: "app.placePlayheadToSplit" };
  const { doc: next } = splitWhere(doc, args.t, args.points ?? {}, (c, i) => i === ti && c === target);
  return { doc: next, touched: [] };
}

// ---------------------------------------------------------------------------------------------
// Edit clip.

/** Replaces a clip by its edited copy, wherever it lies. */
export function editClip(doc: Doc, args: { clip: Clip }): EditOutcome {
  const place = findClip(doc, args.clip.id);
  if (!place) return { error: "app.selectClipFirst" };
  if (place.clip === args.clip) return { doc, touched: [] };
  const tracks = doc.tracks.map((t, ti) =>
    ti === place.track ? { ...t, clips: t.clips.map((c, ci) => (ci === place.index ? args.clip : c)) } : t,
  );
  return { doc: withTracks(doc, tracks), touched: [doc.tracks[place.track]!.id] };
}

// ---------------------------------------------------------------------------------------------
// Move and copy.

/** The clips a drag of `clipId` carries: the selection, else the clip's group, else the clip. */
export function movingSet(
  doc: Pick<Doc, "tracks">,
  clipId: string,
  selection: readonly string[],
): ClipPlace[] {
  const pressed = findClip(doc, clipId);
  if (!pressed) return [];
  if (selection.length >= 2 && selection.includes(clipId)) {
    return selection.map((id) => findClip(doc, id)).filter((p): p is ClipPlace => p !== undefined);
  }
  if (pressed.clip.groupId) return groupMembers(doc, pressed.clip.groupId);
  return [pressed];
}

export interface MoveArgs {
  clipId: string;
  /** The pressed clip's new start (at least 0). */
  newStart: number;
  trackDelta: number;
  /** The track index under the pointer at the drop (one past the last = below the tracks). */
  pointerTrack?: number;
  selection: readonly string[];
  /** The default name of a new track at position n (from 1). */
  nameText?: (n: number) => string;
}

/** Removes the given clips from their tracks and appends the moved copies to their targets. */
function relocate(
  doc: Doc,
  moves: { from: ClipPlace; to: number; clip: Clip }[],
  extra: Track[] = [],
): Track[] {
  const gone = new Set(moves.map((m) => m.from.clip.id));
  const tracks = doc.tracks.map((t) => {
    const clips = t.clips.some((c) => gone.has(c.id)) ? t.clips.filter((c) => !gone.has(c.id)) : t.clips;
    return clips === t.clips ? t : { ...t, clips };
  });
  const all = [...tracks, ...extra];
  for (const m of moves) {
    const t = all[m.to]!;
    all[m.to] = { ...t, clips: [...t.clips, m.clip] };
  }
  return all;
}

function uniq(ids: string[]): string[] {
  return [...new Set(ids)];
}

/** The commit of a clip drag: the moving set shifts in time and across tracks. */
export function moveClips(doc: Doc, args: MoveArgs): EditOutcome {
  const pressed = findClip(doc, args.clipId);
  if (!pressed) return { error: "app.selectClipFirst" };
  const set = movingSet(doc, args.clipId, args.selection);
  const n = doc.tracks.length;
  const delta = args.pointerTrack !== undefined ? args.pointerTrack - pressed.track : args.trackDelta;
  const single = set.length === 1 && !pressed.clip.groupId;

  if (single) {
    if (pressed.clip.locked) return { doc, touched: [] };
    const start = Math.max(0, args.newStart);
    const target = pressed.track + delta;
    const fromId = doc.tracks[pressed.track]!.id;
    if (target >= n) {
      const track = newTrack(n, undefined, args.nameText);
      const moved = { ...pressed.clip, start };
      const tracks = relocate(doc, [{ from: pressed, to: n, clip: moved }], [track]);
      return { doc: withTracks(doc, tracks), touched: [fromId] };
    }
    const to = Math.max(0, Math.min(n - 1, target));
    if (to === pressed.track && start === pressed.clip.start) return { doc, touched: [] };
    const moved = { ...pressed.clip, start };
    if (to === pressed.track) {
      const tracks = doc.tracks.map((t, ti) =>
        ti === to ? { ...t, clips: t.clips.map((c, ci) => (ci === pressed.index ? moved : c)) } : t,
      );
      return { doc: withTracks(doc, tracks), touched: [fromId] };
    }
    const tracks = relocate(doc, [{ from: pressed, to, clip: moved }]);
    return { doc: withTracks(doc, tracks), touched: uniq([doc.tracks[to]!.id, fromId]) };
  }

  const movers = set.filter((p) => !p.clip.locked);
  if (movers.length === 0) return { doc, touched: [] };
  const earliest = Math.min(...movers.map((p) => p.clip.start));
  const shift = Math.max(args.newStart - pressed.clip.start, -earliest);
  if (shift === 0 && delta === 0) return { doc, touched: [] };
  const moves = movers.map((p) => {
    const to = Math.max(0, Math.min(n - 1, p.track + delta));
    return { from: p, to, clip: { ...p.clip, start: p.clip.start + shift } };
  });
  const touched = uniq(moves.flatMap((m) => [doc.tracks[m.from.track]!.id, doc.tracks[m.to]!.id]));
  return { doc: withTracks(doc, relocate(doc, moves)), touched };
}

/** A deep copy of a clip under a new id; its DJ spans get new ids too. */
export function cloneClip(clip: Clip): Clip {
  const copy = structuredClone(clip);
  copy.id = newId("c");
  if (copy.fx) copy.fx = copy.fx.map((s) => ({ ...s, id: newId("fx") }));
  return copy;
}

/** The same drag with the option key: copies of the moving set land at the drop. */
export function copyClips(doc: Doc, args: MoveArgs): EditOutcome {
  const pressed = findClip(doc, args.clipId);
  if (!pressed || pressed.clip.locked) return { doc, touched: [] };
  const set = movingSet(doc, args.clipId, args.selection);
  const n = doc.tracks.length;
  const delta = args.pointerTrack !== undefined ? args.pointerTrack - pressed.track : args.trackDelta;
  const earliest = Math.min(...set.map((p) => p.clip.start));
  const shift = Math.max(args.newStart - pressed.clip.start, -earliest);
  const groups = new Set(set.map((p) => p.clip.groupId));
  const sharedGroup = set.length >= 2 && groups.size === 1 && set[0]!.clip.groupId !== undefined;
  const group = sharedGroup ? newId("g") : undefined;
  const tracks = [...doc.tracks];
  const selection: string[] = [];
  const touched: string[] = [];
  for (const p of set) {
    const to = Math.max(0, Math.min(n - 1, p.track + delta));
    const copy = cloneClip(p.clip);
    copy.start = p.clip.start + shift;
    if (group) copy.groupId = group;
    else delete copy.groupId;
    tracks[to] = { ...tracks[to]!, clips: [...tracks[to]!.clips, copy] };
    selection.push(copy.id);
    touched.push(tracks[to]!.id);
  }
  return { doc: withTracks(doc, tracks), selection, touched: uniq(touched) };
}

/** Option+Up/Down: every selected unlocked clip one track up (-1) or down (+1). */
export function moveSelectedByTrack(
  doc: Doc,
  args: { selection: readonly string[]; dir: -1 | 1 },
): EditOutcome {
  if (args.selection.length === 0) return { error: "app.selectClipFirst" };
  const n = doc.tracks.length;
  const moves = args.selection
    .map((id) => findClip(doc, id))
    .filter((p): p is ClipPlace => p !== undefined && !p.clip.locked)
    .map((p) => ({ from: p, to: Math.max(0, Math.min(n - 1, p.track + args.dir)), clip: p.clip }))
    .filter((m) => m.to !== m.from.track);
  if (moves.length === 0) return { doc, touched: [] };
  return { doc: withTracks(doc, relocate(doc, moves)), touched: [] };
}

// ---------------------------------------------------------------------------------------------
// The automatic crossfade rule. Operations name the tracks it must look at again; the rule itself
// belongs to the fades and is registered by them. Until then edits leave fades as they are.

export type CrossfadeRule = (doc: Doc, trackIds: readonly string[]) => Doc;

let crossfadeRule: CrossfadeRule = (doc) => doc;

export function registerCrossfadeRule(rule: CrossfadeRule): void {
  crossfadeRule = rule;
}

/** Re-derives the automatic crossfades on the given tracks. */
export function applyCrossfadeRule(doc: Doc, trackIds: readonly string[]): Doc {
  return trackIds.length > 0 ? crossfadeRule(doc, trackIds) : doc;
}
