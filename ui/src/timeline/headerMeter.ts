// The track headers' mini meters: each track's level at its place in the meter order, written
// straight into the bars when a meter array arrives, so a meter update redraws no header.

import type { Track } from "../document/model";

/** The mini meter's height in pixels. */
export const MINI_METER_PX = 30;

/**
 * Each track's mini meter fill (0..1): its value at its place in `meterOrder` while playing,
 * 0 when muted, stopped, not in the order or not a finite number.
 */
export function miniMeterLevels(
  tracks: readonly Pick<Track, "id" | "mute">[],
  meters: readonly number[],
  meterOrder: readonly string[],
  playing: boolean,
): Map<string, number> {
  const out = new Map<string, number>();
  const at = new Map<string, number>();
  if (playing) meterOrder.forEach((id, i) => at.has(id) || at.set(id, i));
  for (const tr of tracks) {
    const i = at.get(tr.id);
    const v = !playing || tr.mute || i === undefined ? 0 : meters[i];
    out.set(tr.id, typeof v === "number" && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
  }
  return out;
}

/**
 * Writes the levels into the bars (a fill element per track id), touching only the bars whose
 * shown height changes by a tenth of a percent or more. `shown` keeps what each bar shows.
 */
export function writeMiniMeters(
  levels: ReadonlyMap<string, number>,
  bars: ReadonlyMap<string, { style: { transform: string } }>,
  shown: Map<string, number>,
): number {
  let writes = 0;
  for (const [id, el] of bars) {
    const v = Math.round((levels.get(id) ?? 0) * 1000) / 1000;
    if (shown.get(id) === v) continue;
    shown.set(id, v);
    el.style.transform = `scaleY(${v})`;
    writes += 1;
  }
  return writes;
}
