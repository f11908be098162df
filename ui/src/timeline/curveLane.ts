// The one open automation lane: the lane view draws it, the track headers and the curve menu open
// and close it, and what draws over the lanes keeps clear of it.

import { signal } from "@preact/signals";
import type { LaneState } from "../document/curves";

export const automationLane = signal<LaneState | null>(null);
