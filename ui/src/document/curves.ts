// Track automation curves: the value axis of the automation lane, point edits on the 48 kHz grid
// with their neighbour limits, the readout while dragging, and committing a curve to its track.

import { clamp, type Doc, type TrackPoint } from "./model";
import { commit } from "./ops";

export type CurveKind = "vol" | "pan";

const ONE = 1 / 48000;
const MARGIN = 8;

export function curveRange(kind: CurveKind): [number, number] {
  return kind === "vol" ? [0, 2] : [-1, 1];
}

export function neutralOf(kind: CurveKind): number {
  return kind === "vol" ? 1 : 0;
}

/** The y of a value in a lane of height h (8 px margins at the top and the bottom). */
export function valueToY(v: number, kind: CurveKind, h: number): number {
  const [lo, hi] = curveRange(kind);
  const a = Math.max(8, h - 2 * MARGIN);
  return MARGIN + a * (1 - (v - lo) / (hi - lo));
}

export function yToValue(y: number, kind: CurveKind, h: number): number {
  const [lo, hi] = curveRange(kind);
  const a = Math.max(8, h - 2 * MARGIN);
  return clamp(lo + (1 - (y - MARGIN) / a) * (hi - lo), lo, hi);
}

function snap(t: number): number {
  return Math.max(0, Math.round(t * 48000) / 48000);
}

/** A new point at t with value v; answers the list and the new point's index. */
export function addPoint(
  points: readonly TrackPoint[],
  t: number,
  v: number,
): { points: TrackPoint[]; index: number } {
  const p = { t: snap(t), v };
  const list = [...points, p].sort((a, b) => a.t - b.t);
  return { points: list, index: list.indexOf(p) };
}

/**
 * Point i moved to (t, v): its time stays one sample inside its neighbours (no upper limit for
 * the last point; when the limits cross, the time stays).
 */
export function movePoint(
  points: readonly TrackPoint[],
  i: number,
  t: number,
  v: number,
  kind: CurveKind,
): TrackPoint[] {
  const [lo, hi] = curveRange(kind);
  const prev = points[i - 1];
  const next = points[i + 1];
  const min = prev ? prev.t + ONE : 0;
  const max = next ? next.t - ONE : Infinity;
  const old = points[i]!;
  const time = min > max ? old.t : clamp(snap(t), min, max);
  return points.map((p, j) => (j === i ? { t: time, v: clamp(v, lo, hi) } : p));
}

/**
 * A key on a focused point: the list it leaves, or null for a key the point does not handle.
 * Delete and Backspace remove it; Left/Right move it one sample at 48 kHz (ten with Shift) within
 * its neighbours; Up/Down change pan by 0.01 (0.1) or volume by 0.1 dB (1 dB), a factor of 0.001
 * or less counting as −60 dB.
 */
export function pointKey(
  points: readonly TrackPoint[],
  i: number,
  key: string,
  shift: boolean,
  kind: CurveKind,
): TrackPoint[] | null {
  const p = points[i];
  if (!p) return null;
  if (key === "Delete" || key === "Backspace") return removePoint(points, i);
  if (key === "ArrowLeft" || key === "ArrowRight") {
    const d = (key === "ArrowRight" ? 1 : -1) * (shift ? 10 : 1) * ONE;
    return movePoint(points, i, p.t + d, p.v, kind);
  }
  if (key === "ArrowUp" || key === "ArrowDown") {
    const dir = key === "ArrowUp" ? 1 : -1;
    if (kind === "pan") return movePoint(points, i, p.t, p.v + dir * (shift ? 0.1 : 0.01), kind);
    const db = (p.v <= 0.001 ? -60 : 20 * Math.log10(p.v)) + dir * (shift ? 1 : 0.1);
    return movePoint(points, i, p.t, Math.pow(10, db / 20), kind);
  }
  return null;
}

export function removePoint(points: readonly TrackPoint[], i: number): TrackPoint[] {
  return points.filter((_, j) => j !== i);
}

/** Moving more than 28 px above or below the lane tears the point off. */
export function tornOff(y: number, laneH: number): boolean {
  return y < -28 || y > laneH + 28;
}

/** The readout while dragging: pan "±0", "L 32", "R 14"; volume "−∞ dB" or signed dB. */
export function readoutText(v: number, kind: CurveKind): string {
  if (kind === "pan") {
    const n = Math.round(Math.abs(v) * 100);
    if (n === 0) return "±0";
    return `${v < 0 ? "L" : "R"} ${n}`;
  }
  if (v <= 0.001) return "−∞ dB";
  const db = 20 * Math.log10(v);
  const sign = db >= 0.05 ? "+" : db <= -0.05 ? "−" : "";
  return `${sign}${Math.abs(db).toFixed(1)} dB`;
}

/** The track's curve replaced (absent when empty). */
export function setTrackCurve(
  doc: Doc,
  args: { trackId: string; kind: CurveKind; points: TrackPoint[] },
): Doc {
  const key = args.kind === "vol" ? "volPoints" : "panPoints";
  const tracks = doc.tracks.map((t) => {
    if (t.id !== args.trackId) return t;
    const next = { ...t };
    if (args.points.length > 0) next[key] = args.points;
    else delete next[key];
    return next;
  });
  return commit(doc, { ...doc, tracks });
}

export interface LaneState {
  trackId: string;
  kind: CurveKind;
}

/** The "A" button: closed → volume → pan → closed on a track; another track starts at volume. */
export function cycleLane(state: LaneState | null, trackId: string): LaneState | null {
  if (!state || state.trackId !== trackId) return { trackId, kind: "vol" };
  return state.kind === "vol" ? { trackId, kind: "pan" } : null;
}

/** The clip gain knob's drag: 2 per 150 px upwards (600 px with Shift), within [0, 2]. */
export function knobGain(startGain: number, dy: number, fine: boolean): number {
  return clamp(startGain - (dy / (fine ? 600 : 150)) * 2, 0, 2);
}

/** The knob's pointer: −135° at gain 0, 0° at 1, +135° at 2, linear on each side. */
export function knobAngle(gain: number): number {
  const g = clamp(gain, 0, 2);
  return g <= 1 ? -135 + g * 135 : (g - 1) * 135;
}

/** The knob's text: "-∞" at 0.001 or less, else dB with one decimal, and " dB". */
export function knobText(gain: number): string {
  if (gain <= 0.001) return "-∞ dB";
  return `${(20 * Math.log10(gain)).toFixed(1)} dB`;
}

// ---------------------------------------------------------------------------------------------
// The clip curve layer: points at fractions of the clip, values relative to the clip's gain/pan.

export type ClipCurveKind = "vol" | "pan";

/** The minimum distance between neighbouring points, as a fraction of the clip. */
export function clipMinGap(dur: number, rate: number): number {
  const one = 1 / (rate > 0 ? rate : 48000);
  return Math.min(0.1, one / Math.max(dur, one));
}

/** A fraction snapped so that fraction × dur lies on the clip's sample grid. */
export function snapFraction(f: number, dur: number, rate: number): number {
  const r = rate > 0 ? rate : 48000;
  if (!(dur > 0)) return clamp(f, 0, 1);
  return clamp(Math.round(f * dur * r) / r / dur, 0, 1);
}

/** The value the layer shows: the factor times the clip gain (0..2), or the offset plus the clip pan. */
export function shownValue(v: number, kind: ClipCurveKind, base: number): number {
  return kind === "vol" ? clamp(v * base, 0, 2) : clamp(v + base, -1, 1);
}

/** A shown value stored back relative to the clip (gain unchanged when the clip gain is ≤ 1e-6). */
export function storedValue(shown: number, kind: ClipCurveKind, base: number, old: number): number {
  if (kind === "vol") return base <= 1e-6 ? old : shown / base;
  return shown - base;
}

/**
 * How far a dragged clip curve point may go, as fractions. A point the press just created stays
 * at least m inside its neighbours; an existing point keeps g = min(m, 90 % of half the gap
 * between its neighbours) from them. Both stay within [0, 1]; when the limits cross, the time
 * stays where it is.
 */
export function clipPointLimits(
  list: readonly { t: number }[],
  i: number,
  m: number,
  created: boolean,
): [number, number] {
  const prev = list[i - 1];
  const next = list[i + 1];
  const g = created || !prev || !next ? m : Math.min(m, ((next.t - prev.t) / 2) * 0.9);
  const a = prev ? prev.t + g : 0;
  const b = next ? next.t - g : 1;
  if (a > b) {
    const t = list[i]!.t;
    return [t, t];
  }
  return [a, b];
}

/**
 * Whether a clip curve point dragged to y (relative to a layer h high) is torn off: beyond 28 px
 * above or below. A point the press just created tears off only on the pan curve.
 */
export function clipPointTorn(kind: ClipCurveKind, created: boolean, y: number, h: number): boolean {
  return (!created || kind === "pan") && tornOff(y, h);
}
