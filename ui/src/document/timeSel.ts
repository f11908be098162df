// A time selection on the timeline, which the transport also plays and loops.

import { EDGE_EPSILON } from "./model";

export interface TimeSel {
  from: number;
  to: number;
}

/** A time selection counts when it is longer than 1/48000 s. */
export function hasRange(sel: TimeSel | null): sel is TimeSel {
  return sel !== null && sel.to - sel.from > EDGE_EPSILON;
}
