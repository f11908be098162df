// The tracks' lanes from top to bottom: each lane is as tall as its track says, or the default;
// the timeline, its overlays and the DJ spans place themselves with these.

import type { Track } from "./model";

export const LANE_HEIGHT_DEFAULT = 116;

export function laneHeight(track: Pick<Track, "height">): number {
  return track.height ?? LANE_HEIGHT_DEFAULT;
}

/**
 * The track at a content y (client y − lanes' top + scrollTop): the first whose height is not
 * exceeded; below the last track, the track count.
 */
export function trackAtContentY(y: number, tracks: readonly Pick<Track, "height">[]): number {
  let rest = y;
  for (let i = 0; i < tracks.length; i++) {
    const h = laneHeight(tracks[i]!);
    if (rest <= h) return i;
    rest -= h;
  }
  return tracks.length;
}

/** Top of each lane in content pixels, plus the total height as the last entry. */
export function laneTops(tracks: readonly Pick<Track, "height">[]): number[] {
  const tops = [0];
  for (const t of tracks) tops.push(tops[tops.length - 1]! + laneHeight(t));
  return tops;
}
