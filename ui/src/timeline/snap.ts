// Snapping of dragged times: to 0, clip edges, markers and the playhead within 8 px, then to whole
// seconds and the beat grid when those are strictly nearer. Used by clip moves and trims.

import { gridStep, sampleRateOrDefault, type Doc } from "../document/model";
import type { SnapCats } from "../platform/settings";

export const SNAP_PX = 8;

export interface SnapTargets {
  times: number[];
  seconds: boolean;
  /** The beat grid's step when the project's tempo grid is on. */
  gridStep: number | null;
}

export interface SnapHit {
  t: number;
  dist: number;
}

/**
 * The targets of one drag. `exclude` holds the dragged clips' own edges: targets within half a
 * sample (at `rate`) of one of them are skipped, so a clip never snaps to where it came from.
 */
export function snapTargets(
  doc: Pick<Doc, "tracks" | "markers" | "tempo">,
  cats: SnapCats,
  playhead: number,
  exclude: readonly number[],
  rate: number,
): SnapTargets {
  const half = 0.5 / sampleRateOrDefault(rate);
  const excluded = (t: number) => exclude.some((e) => Math.abs(e - t) < half);
  const times: number[] = [];
  const add = (t: number) => {
    if (Number.isFinite(t) && !excluded(t)) times.push(t);
  };
  add(0);
  if (cats.clips) {
    for (const tr of doc.tracks) {
      for (const c of tr.clips) {
        add(c.start);
        add(c.start + c.dur);
      }
    }
  }
  if (cats.markers) for (const m of doc.markers) add(m.t);
  if (cats.playhead) add(playhead);
  return { times, seconds: cats.seconds, gridStep: doc.tempo.enabled ? gridStep(doc.tempo) : null };
}

/** The snapped time for t at the given zoom, or null when nothing lies within reach. */
export function snapTime(t: number, targets: SnapTargets, zoom: number): SnapHit | null {
  const threshold = SNAP_PX / zoom;
  let best: SnapHit | null = null;
  for (const x of targets.times) {
    const d = Math.abs(x - t);
    if (d <= threshold && (best === null || d < best.dist)) best = { t: x, dist: d };
  }
  if (targets.seconds) {
    const s = Math.round(t);
    const d = Math.abs(s - t);
    if (s >= 0 && d <= Math.min(threshold, 0.25) && (best === null || d < best.dist))
      best = { t: s, dist: d };
  }
  if (targets.gridStep !== null && targets.gridStep > 0) {
    const step = targets.gridStep;
    const g = Math.round(t / step) * step;
    const d = Math.abs(g - t);
    if (g >= 0 && d <= Math.min(threshold, 0.45 * step) && (best === null || d < best.dist))
      best = { t: g, dist: d };
  }
  return best;
}

/**
 * A moved clip's start after snapping both its edges: the closer hit wins (the start when equally
 * close), and the start never goes below `minimum`. `guide` is the time the snap guide marks.
 */
export function snapMove(
  start: number,
  dur: number,
  minimum: number,
  targets: SnapTargets,
  zoom: number,
): { start: number; guide: number | null } {
  const a = snapTime(start, targets, zoom);
  const b = snapTime(start + dur, targets, zoom);
  if (a && (!b || a.dist <= b.dist)) return { start: Math.max(minimum, a.t), guide: a.t };
  if (b) return { start: Math.max(minimum, b.t - dur), guide: b.t };
  return { start, guide: null };
}
