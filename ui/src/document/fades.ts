// Fades and crossfades: the drag mapping of a fade's curve, the automatic rule that derives
// crossfades where clips on a track overlap, the crossfade pairs the lanes draw, and the
// crossfade command and menu. Pure functions over the document; the rule runs inside the undo
// step of the operation that called it and never touches a fade the user made.

import { EDGE_EPSILON, FADE_CURVE_MAX, clamp, clipEnd, type Clip, type Doc, type FadeFamily } from "./model";
import { commit } from "./ops";
import { findClip, registerCrossfadeRule, type EditOutcome } from "./clipEdit";

/** Above this overlap two clips count as crossfading. */
export const CROSSFADE_MIN = 0.02;

/** A vertical drag of d pixels (down positive) changes a curve by this much. */
export function curveDelta(d: number): number {
  return Math.sign(d) * Math.pow(Math.abs(d) / 70, 1.35);
}

export function dragCurve(startCurve: number, dy: number): number {
  return clamp(startCurve + curveDelta(dy), -FADE_CURVE_MAX, FADE_CURVE_MAX);
}

export type FadeSide = "in" | "out";

/** The family a fade drag starts with: the clip's, else cosine for a fade that has a length, else linear. */
export function dragStartFamily(clip: Clip, side: FadeSide): FadeFamily {
  const fam = side === "in" ? clip.fadeInFamily : clip.fadeOutFamily;
  if (fam) return fam;
  return (side === "in" ? clip.fadeIn : clip.fadeOut) > 0 ? "cosine" : "linear";
}

export function otherFamily(f: FadeFamily): FadeFamily {
  return f === "linear" ? "cosine" : "linear";
}

/** The clip as a fade drag leaves it: length from dx over the clip's width, curve from dy. */
export function fadeDragResult(
  clip: Clip,
  side: FadeSide,
  args: { dx: number; dy: number; widthPx: number; toggleFamily: boolean },
): Clip {
  const startLen = side === "in" ? clip.fadeIn : clip.fadeOut;
  const startCurve = (side === "in" ? clip.fadeInCurve : clip.fadeOutCurve) ?? 0;
  const fam0 = dragStartFamily(clip, side);
  const family = args.toggleFamily ? otherFamily(fam0) : fam0;
  const w = Math.max(1, args.widthPx);
  const len = clamp(side === "in" ? startLen + args.dx / w : startLen - args.dx / w, 0, 1);
  const curve = dragCurve(startCurve, args.dy);
  return side === "in"
    ? { ...clip, fadeIn: len, fadeInCurve: curve, fadeInFamily: family, autoFadeIn: false }
    : { ...clip, fadeOut: len, fadeOutCurve: curve, fadeOutFamily: family, autoFadeOut: false };
}

/** The badge text parts while dragging: length in whole ms, family and curve as a percentage of 3. */
export function fadeBadge(clip: Clip, side: FadeSide): { ms: number; family: FadeFamily; curvePct: string } {
  const len = side === "in" ? clip.fadeIn : clip.fadeOut;
  const curve = (side === "in" ? clip.fadeInCurve : clip.fadeOutCurve) ?? 0;
  const family = (side === "in" ? clip.fadeInFamily : clip.fadeOutFamily) ?? "cosine";
  const pct = Math.round((curve / FADE_CURVE_MAX) * 100);
  return { ms: Math.round(len * clip.dur * 1000), family, curvePct: (pct > 0 ? "+" : "") + String(pct) };
}

/** The fade menu's choices. */
export function setFade(clip: Clip, side: FadeSide, choice: "none" | FadeFamily): Clip {
  if (choice === "none")
    return side === "in"
      ? { ...clip, fadeIn: 0, autoFadeIn: false }
      : { ...clip, fadeOut: 0, autoFadeOut: false };
  return side === "in" ? { ...clip, fadeInFamily: choice } : { ...clip, fadeOutFamily: choice };
}

// ---------------------------------------------------------------------------------------------
// The automatic rule.

// New records are built with Object.assign rather than a spread: a spread that adds members the
// record lacks takes a slow path in the engine, and the rule may rebuild thousands of clips.
function clearAuto(c: Clip): Clip {
  if (!c.autoFadeIn && !c.autoFadeOut) return c;
  const next: Clip = Object.assign({}, c);
  if (c.autoFadeIn) {
    next.fadeIn = 0;
    next.autoFadeIn = false;
    delete next.fadeInFamily;
  }
  if (c.autoFadeOut) {
    next.fadeOut = 0;
    next.autoFadeOut = false;
    delete next.fadeOutFamily;
  }
  return next;
}

const FAMILIES: readonly FadeFamily[] = ["cosine", "linear"];

function familyCode(f: FadeFamily | undefined): number {
  return f === "linear" ? 1 : 0;
}

/** The clip's start order: the list itself when already sorted by start, else sorted positions. */
function startOrder(clips: readonly Clip[]): readonly number[] | null {
  for (let i = 1; i < clips.length; i++) {
    if (clips[i]!.start < clips[i - 1]!.start) {
      return clips.map((_, k) => k).sort((a, b) => clips[a]!.start - clips[b]!.start || a - b);
    }
  }
  return null;
}

/**
 * The rule on one track's clips: automatic fades cleared, then derived again from the overlaps
 * of neighbours in start order. Each pair of neighbours decides only the fade-out of the first
 * and the fade-in of the second, so one pass over the clips in start order finds every automatic
 * fade; a clip whose fades come out as they were stays the same record, and a list in which
 * nothing changed is answered as it was.
 */
export function autoCrossfadeClips(clips: readonly Clip[]): readonly Clip[] {
  const n = clips.length;
  const order = startOrder(clips);
  // The automatic fade each clip gets on either side: a length (NaN for none) and a family code.
  const inLen = new Float64Array(n).fill(NaN);
  const outLen = new Float64Array(n).fill(NaN);
  const inFam = new Uint8Array(n);
  const outFam = new Uint8Array(n);
  for (let k = 0; k + 1 < n; k++) {
    const ui = order ? order[k]! : k;
    const gi = order ? order[k + 1]! : k + 1;
    const u = clips[ui]!;
    const g = clips[gi]!;
    const overlap = clipEnd(u) - g.start;
    // Overlaps up to 20 ms are taken as touching clips, as for the crossfade areas and command.
    if (overlap <= CROSSFADE_MIN) continue;
    if (clipEnd(g) <= clipEnd(u) + EDGE_EPSILON) continue;
    if (overlap > 2 && overlap > Math.min(u.dur, g.dur) / 2) continue;
    // The fades the user made, with the automatic ones cleared.
    const uOut = u.autoFadeOut ? 0 : u.fadeOut;
    const gIn = g.autoFadeIn ? 0 : g.fadeIn;
    if (!(uOut > 0)) {
      outLen[ui] = Math.min(1, Math.min(overlap, u.dur) / u.dur);
      outFam[ui] = gIn > 0 ? familyCode(g.fadeInFamily) : 0;
    }
    if (!(gIn > 0)) {
      inLen[gi] = Math.min(1, Math.min(overlap, g.dur) / g.dur);
      inFam[gi] = uOut > 0 ? familyCode(u.fadeOutFamily) : 0;
    }
  }
  let out: Clip[] | null = null;
  for (let i = 0; i < n; i++) {
    const c = clips[i]!;
    const fin = inLen[i]!;
    const fout = outLen[i]!;
    const hasIn = !Number.isNaN(fin);
    const hasOut = !Number.isNaN(fout);
    // Records whose fades come out as they were stay the same objects.
    const inSame = hasIn
      ? c.autoFadeIn === true && c.fadeIn === fin && c.fadeInFamily === FAMILIES[inFam[i]!]
      : !c.autoFadeIn;
    const outSame = hasOut
      ? c.autoFadeOut === true && c.fadeOut === fout && c.fadeOutFamily === FAMILIES[outFam[i]!]
      : !c.autoFadeOut;
    if (inSame && outSame) continue;
    const cleared = clearAuto(c);
    const next = cleared === c ? Object.assign({}, c) : cleared;
    if (hasIn) {
      next.fadeIn = fin;
      next.autoFadeIn = true;
      next.fadeInFamily = FAMILIES[inFam[i]!]!;
    }
    if (hasOut) {
      next.fadeOut = fout;
      next.autoFadeOut = true;
      next.fadeOutFamily = FAMILIES[outFam[i]!]!;
    }
    out ??= clips.slice();
    out[i] = next;
  }
  return out ?? clips;
}

/** Whether the automatic rule runs ("mv.autoCrossfade"); the settings view sets it. */
let autoCrossfadeOn: () => boolean = () => true;

export function setAutoCrossfadeSource(read: () => boolean): void {
  autoCrossfadeOn = read;
}

/** The rule on the given tracks of a document (nothing while automatic crossfades are off). */
export function crossfadeRule(doc: Doc, trackIds: readonly string[], on = autoCrossfadeOn()): Doc {
  if (!on) return doc;
  const ids = new Set(trackIds);
  let changed = false;
  const tracks = doc.tracks.map((t) => {
    if (!ids.has(t.id)) return t;
    const clips = autoCrossfadeClips(t.clips);
    if (clips === t.clips) return t;
    changed = true;
    return { ...t, clips: clips as Clip[] };
  });
  return changed ? commit(doc, { ...doc, tracks }) : doc;
}

registerCrossfadeRule((doc, ids) => crossfadeRule(doc, ids));

// ---------------------------------------------------------------------------------------------
// Crossfade pairs and their menu.

export interface CrossfadePair {
  trackId: string;
  a: Clip;
  b: Clip;
}

/** The crossfade areas of a track: neighbours by start overlapping by more than 20 ms, both faded. */
export function crossfadePairs(trackId: string, clips: readonly Clip[]): CrossfadePair[] {
  const sorted = [...clips].sort((x, y) => x.start - y.start);
  const out: CrossfadePair[] = [];
  for (let i = 0; i + 1 < sorted.length; i++) {
    const a = sorted[i]!;
    const b = sorted[i + 1]!;
    if (clipEnd(a) - b.start <= CROSSFADE_MIN) continue;
    if (clipEnd(b) - clipEnd(a) <= CROSSFADE_MIN) continue;
    if (!(a.fadeOut > 0 && b.fadeIn > 0)) continue;
    out.push({ trackId, a, b });
  }
  return out;
}

function replacePair(doc: Doc, a: Clip, b: Clip): EditOutcome {
  const ia = findClip(doc, a.id);
  const ib = findClip(doc, b.id);
  if (!ia || !ib) return { error: "app.crossfadeNeedsTwo" };
  const tracks = doc.tracks.map((t, ti) =>
    ti !== ia.track && ti !== ib.track
      ? t
      : { ...t, clips: t.clips.map((c) => (c.id === a.id ? a : c.id === b.id ? b : c)) },
  );
  return { doc: commit(doc, { ...doc, tracks }), touched: [] };
}

export type CrossfadeChange =
  | { kind: "curve"; curve: number }
  | { kind: "family"; family: FadeFamily }
  | { kind: "symmetric" }
  | { kind: "remove" };

export function isSymmetric(a: Clip, b: Clip): boolean {
  return (
    (a.fadeOutCurve ?? 0) === (b.fadeInCurve ?? 0) &&
    (a.fadeOutFamily ?? "cosine") === (b.fadeInFamily ?? "cosine")
  );
}

/** The crossfade grip's drag and menu: both sides of the pair change together. */
export function changeCrossfade(
  doc: Doc,
  args: { aId: string; bId: string; change: CrossfadeChange },
): EditOutcome {
  const pa = findClip(doc, args.aId);
  const pb = findClip(doc, args.bId);
  if (!pa || !pb) return { error: "app.crossfadeNeedsTwo" };
  let a = pa.clip;
  let b = pb.clip;
  const ch = args.change;
  if (ch.kind === "curve") {
    a = { ...a, fadeOutCurve: ch.curve };
    b = { ...b, fadeInCurve: ch.curve };
  } else if (ch.kind === "family") {
    a = { ...a, fadeOutFamily: ch.family };
    b = { ...b, fadeInFamily: ch.family };
  } else if (ch.kind === "symmetric") {
    b = { ...b, fadeInCurve: a.fadeOutCurve ?? 0, fadeInFamily: a.fadeOutFamily ?? "cosine" };
  } else {
    a = { ...a, fadeOut: 0, autoFadeOut: false };
    b = { ...b, fadeIn: 0, autoFadeIn: false };
  }
  return replacePair(doc, a, b);
}

/** "crossfade": the first track holding exactly two selected clips gets a crossfade between them. */
export function crossfadeSelected(doc: Doc, args: { selection: readonly string[] }): EditOutcome {
  const chosen = new Set(args.selection);
  const track = doc.tracks.find((t) => t.clips.filter((c) => chosen.has(c.id)).length === 2);
  if (!track) return { error: "app.crossfadeNeedsTwo" };
  const [a0, b0] = track.clips.filter((c) => chosen.has(c.id)).sort((x, y) => x.start - y.start) as [
    Clip,
    Clip,
  ];
  const overlap = clipEnd(a0) - b0.start;
  const overlapped = overlap > CROSSFADE_MIN;
  const len = overlapped ? overlap : Math.min(0.25, a0.dur / 2, b0.dur / 2);
  if (len <= CROSSFADE_MIN) return { error: "app.crossfadeTooShort" };
  if (!overlapped && b0.locked) return { error: "align.locked" };
  const a: Clip = {
    ...a0,
    fadeOut: Math.min(0.97, len / a0.dur),
    fadeOutFamily: "cosine",
    autoFadeOut: true,
  };
  const b: Clip = {
    ...b0,
    start: overlapped ? b0.start : Math.max(0, clipEnd(a0) - len),
    fadeIn: Math.min(0.97, len / b0.dur),
    fadeInFamily: "cosine",
    autoFadeIn: true,
  };
  return replacePair(doc, a, b);
}
