// The level tools as pure functions over the document: matching the loudness of clips and of
// tracks, stripping the silence out of a clip, ducking a music clip under speech, and the
// automatic master. They take what the core measured (loudness, silences, gain factors) and
// answer a new document or the text key of why nothing changes; the flows in `flows.ts` run the
// measurements, the jobs and the history steps around them.

import {
  autoMasterSettings,
  clamp,
  newId,
  type Clip,
  type DjFxSpan,
  type Doc,
  type GainPoint,
} from "../../document/model";
import { commit } from "../../document/ops";
import { findClip } from "../../document/clipEdit";

/** Loudness at or below this counts as silent. */
export const SILENT_LUFS = -60;
/** Clip matching never changes a clip by more than this, nor by less than the smallest step. */
export const MAX_CLIP_CHANGE_DB = 12;
export const MIN_CLIP_CHANGE_DB = 0.1;
export const CLIP_GAIN_RANGE = [0.01, 2] as const;
export const TRACK_VOL_RANGE = [0.05, 2] as const;

// ---- Clip level matching ----------------------------------------------------------------------

export interface ClipLoudness {
  clipId: string;
  /** The clip window's integrated loudness, LUFS. */
  lufs: number;
  /** The clip's gain (1 when unset). */
  gain: number;
}

/** Loudness with the clip gain applied; a gain of 0 or less counts as -70. */
export function effectiveLufs(c: ClipLoudness): number {
  return c.gain <= 0 ? -70 : c.lufs + 20 * Math.log10(c.gain);
}

/** The middle value (the mean of the two middle values for an even count). */
export function median(values: readonly number[]): number {
  const s = [...values].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 === 1 ? s[m]! : (s[m - 1]! + s[m]!) / 2;
}

export type ClipMatchPlan =
  | { kind: "silent" }
  | { kind: "already"; target: number }
  | { kind: "change"; target: number; gains: ReadonlyMap<string, number> };

/** New gains toward `target` LUFS, or toward the median of the audible clips when it is null. */
export function planClipMatch(measured: readonly ClipLoudness[], target: number | null): ClipMatchPlan {
  const audible = measured.filter((c) => c.lufs > SILENT_LUFS);
  if (audible.length === 0) return { kind: "silent" };
  const goal = target ?? median(audible.map(effectiveLufs));
  const gains = new Map<string, number>();
  for (const c of audible) {
    const h = goal - effectiveLufs(c);
    if (Math.abs(h) < MIN_CLIP_CHANGE_DB || Math.abs(h) > MAX_CLIP_CHANGE_DB) continue;
    gains.set(c.clipId, clamp(c.gain * 10 ** (h / 20), CLIP_GAIN_RANGE[0], CLIP_GAIN_RANGE[1]));
  }
  return gains.size === 0 ? { kind: "already", target: goal } : { kind: "change", target: goal, gains };
}

function mapClips(doc: Doc, f: (clip: Clip) => Clip): Doc {
  let changed = false;
  const tracks = doc.tracks.map((t) => {
    let touched = false;
    const clips = t.clips.map((c) => {
      const next = f(c);
      if (next !== c) touched = true;
      return next;
    });
    if (!touched) return t;
    changed = true;
    return { ...t, clips };
  });
  return changed ? commit(doc, { ...doc, tracks }) : doc;
}

export function applyClipGains(doc: Doc, gains: ReadonlyMap<string, number>): Doc {
  return mapClips(doc, (c) => (gains.has(c.id) ? { ...c, gain: gains.get(c.id)! } : c));
}

// ---- Track level matching ---------------------------------------------------------------------

/** A track left further than this from its goal counts as not matched. */
export const TRACK_MATCH_TOLERANCE_DB = 1;
/** Factors within 2 % of 1 change nothing. */
const TRACK_FACTOR_STEP = 0.02;

export interface TrackMatch {
  doc: Doc;
  /** Tracks whose fader or clip gains changed. */
  changed: number;
  /** Tracks still further than the tolerance from their goal, with what they lack in dB (positive: too quiet). */
  short: { index: number; name: string; db: number }[];
}

const db = (x: number) => 20 * Math.log10(x);

/**
 * Applies the core's gain factors, one per track in track order, to tracks with clips whose
 * factor is finite and at least 2 % away from 1. The fader takes what its range allows; what
 * the fader range cut off goes into the track's clip gains, each within the clip gain range.
 * A clip is counted at what it actually got, so a track is reported short when any of its
 * audible clips ends further than the tolerance from the goal.
 */
export function applyTrackFactors(doc: Doc, factors: readonly number[]): TrackMatch {
  let changed = 0;
  const short: TrackMatch["short"] = [];
  const tracks = doc.tracks.map((t, i) => {
    const k = factors[i] ?? 1;
    if (t.clips.length === 0 || !Number.isFinite(k) || k <= 0 || Math.abs(k - 1) < TRACK_FACTOR_STEP)
      return t;
    const vol = clamp(t.vol * k, TRACK_VOL_RANGE[0], TRACK_VOL_RANGE[1]);
    const rest = t.vol > 0 ? (t.vol * k) / vol : 1;
    let worst = 0;
    let clips = t.clips;
    if (Math.abs(rest - 1) >= TRACK_FACTOR_STEP) {
      clips = t.clips.map((c) => {
        if (!(c.gain > 0)) return c;
        const gain = clamp(c.gain * rest, CLIP_GAIN_RANGE[0], CLIP_GAIN_RANGE[1]);
        const lack = db(rest) - db(gain / c.gain);
        if (Math.abs(lack) > Math.abs(worst)) worst = lack;
        return gain === c.gain ? c : { ...c, gain };
      });
    }
    if (Math.abs(worst) > TRACK_MATCH_TOLERANCE_DB) short.push({ index: i, name: t.name, db: worst });
    if (vol === t.vol && clips.every((c, j) => c === t.clips[j])) return t;
    changed += 1;
    return { ...t, vol, clips };
  });
  return { doc: changed ? commit(doc, { ...doc, tracks }) : doc, changed, short };
}

// ---- Strip silence ----------------------------------------------------------------------------

export interface Silence {
  start: number;
  end: number;
}

/** The silences clipped to [a, b], longer than `longer`, sorted by start. */
export function silencesWithin(
  silences: readonly Silence[],
  a: number,
  b: number,
  longer: number,
): Silence[] {
  return silences
    .map((s) => ({ start: Math.max(s.start, a), end: Math.min(s.end, b) }))
    .filter((s) => s.end - s.start > longer)
    .sort((x, y) => x.start - y.start);
}

/** The stretches between the silences of [a, b] that are longer than `longer`. */
export function soundBetween(silences: readonly Silence[], a: number, b: number, longer: number): Silence[] {
  const out: Silence[] = [];
  let cursor = a;
  for (const s of silences) {
    if (s.start - cursor > longer) out.push({ start: cursor, end: s.start });
    cursor = Math.max(cursor, s.end);
  }
  if (b - cursor > longer) out.push({ start: cursor, end: b });
  return out;
}

export type StripOutcome =
  | { kind: "none"; key: "app.noSilenceFound" | "app.clipSilent" }
  | { kind: "done"; doc: Doc; firstId: string; sections: number };

/**
 * Replaces the clip by one clip per sound section, laid end to end from its start. Every
 * section but the first starts `margin` seconds early and every one ends `margin` late, within
 * the clip's window.
 */
export function stripSilence(
  doc: Doc,
  clipId: string,
  found: readonly Silence[],
  margin: number,
): StripOutcome {
  const place = findClip(doc, clipId);
  if (!place) return { kind: "none", key: "app.noSilenceFound" };
  const clip = place.clip;
  const a = clip.off ?? 0;
  const b = a + clip.dur;
  const silences = silencesWithin(found, a, b, 0.01);
  if (silences.length === 0) return { kind: "none", key: "app.noSilenceFound" };
  const sound = soundBetween(silences, a, b, 0.02);
  if (sound.length === 0) return { kind: "none", key: "app.clipSilent" };

  const windows = sound.map((sec, i) => {
    const s = i === 0 ? sec.start : Math.max(a, sec.start - margin);
    const e = Math.min(b, sec.end + margin);
    return { s, len: Math.max(0.02, e - s) };
  });
  const spans = clip.fx ?? [];
  let at = clip.start;
  const pieces: Clip[] = windows.map((w, i) => {
    const next = windows[i + 1]?.s ?? Infinity;
    const take = (f: DjFxSpan) => (i === 0 ? f.start < next : f.start >= w.s && f.start < next);
    const mine = spans.filter(take);
    const piece: Clip = {
      id: newId("c"),
      name: clip.name,
      sourceId: clip.sourceId,
      src: clip.src,
      gain: clip.gain,
      start: at,
      off: w.s,
      dur: w.len,
      fadeIn: 0.006,
      fadeOut: 0.012,
      ...(clip.marks ? { marks: clip.marks } : {}),
      ...(mine.length ? { fx: mine } : {}),
      ...keptFields(clip),
    };
    at += w.len;
    return piece;
  });
  const track = doc.tracks[place.track]!;
  const clips = [...track.clips.slice(0, place.index), ...pieces, ...track.clips.slice(place.index + 1)];
  const tracks = doc.tracks.map((t, i) => (i === place.track ? { ...t, clips } : t));
  return {
    kind: "done",
    doc: commit(doc, { ...doc, tracks }),
    firstId: pieces[0]!.id,
    sections: pieces.length,
  };
}

// The fields a stripped clip keeps besides those every piece is built from.
function keptFields(clip: Clip): Partial<Clip> {
  const out: Partial<Clip> = {};
  if (clip.muted !== undefined) out.muted = clip.muted;
  if (clip.locked !== undefined) out.locked = clip.locked;
  if (clip.pan !== undefined) out.pan = clip.pan;
  if (clip.color !== undefined) out.color = clip.color;
  if (clip.groupId !== undefined) out.groupId = clip.groupId;
  if (clip.note !== undefined) out.note = clip.note;
  if (clip.eq !== undefined) out.eq = clip.eq;
  return out;
}

// ---- Auto-duck --------------------------------------------------------------------------------

/** Speech of one clip on the timeline: the gaps of 50 ms or more between its silences. */
export function speechOfClip(
  clip: Pick<Clip, "start" | "off" | "dur">,
  silences: readonly Silence[],
): Silence[] {
  const a = clip.off ?? 0;
  const b = a + clip.dur;
  const quiet = silencesWithin(silences, a, b, 0);
  const toTimeline = (t: number) => clip.start + t - a;
  return soundBetween(quiet, a, b, 0.05).map((s) => ({ start: toTimeline(s.start), end: toTimeline(s.end) }));
}

/**
 * Speech spans within [d, f], sorted, merged when they are less than `join` seconds apart (the
 * end becomes the later one). Callers join at least twice the fade, so the music never rises
 * inside speech.
 */
export function duckSpans(spans: readonly Silence[], d: number, f: number, join: number): Silence[] {
  const out: Silence[] = [];
  for (const s of [...spans].sort((x, y) => x.start - y.start)) {
    const start = Math.max(s.start, d);
    const end = Math.min(s.end, f);
    if (end <= start) continue;
    const last = out[out.length - 1];
    if (last && start - last.end < join) last.end = Math.max(last.end, end);
    else out.push({ start, end });
  }
  return out;
}

/**
 * The music clip's gain curve: down to 10^(D/20) over each span, ramping over r = max(0.02, F/1000)
 * seconds on both sides; times are fractions of [d, f]; points within 0.0001 of the one before
 * merge into it, keeping the lower gain.
 */
export function duckPoints(
  spans: readonly Silence[],
  d: number,
  f: number,
  reductionDb: number,
  fadeMs: number,
): GainPoint[] {
  const z = 10 ** (reductionDb / 20);
  const r = Math.max(0.02, fadeMs / 1000);
  const raw: { at: number; g: number }[] = [{ at: d, g: 1 }];
  for (const s of spans)
    raw.push(
      { at: Math.max(d, s.start - r), g: 1 },
      { at: s.start, g: z },
      { at: s.end, g: z },
      { at: Math.min(f, s.end + r), g: 1 },
    );
  raw.push({ at: f, g: 1 });
  raw.sort((x, y) => x.at - y.at);
  const u = f - d;
  const out: GainPoint[] = [];
  for (const p of raw) {
    const t = clamp(u > 0 ? (p.at - d) / u : 0, 0, 1);
    const last = out[out.length - 1];
    if (last && Math.abs(t - last.t) <= 0.0001) last.g = Math.min(last.g, p.g);
    else out.push({ t, g: p.g });
  }
  return out;
}

export function setClipGainPoints(doc: Doc, clipId: string, points: GainPoint[]): Doc {
  return mapClips(doc, (c) => (c.id === clipId ? { ...c, gainPoints: points } : c));
}

// ---- Auto-master ------------------------------------------------------------------------------

/** Off when the project has master settings, else on with the automatic ones. */
export function toggleAutoMaster(doc: Doc): { doc: Doc; on: boolean } {
  const on = doc.master === null;
  return { doc: commit(doc, { ...doc, master: on ? autoMasterSettings() : null }), on };
}
