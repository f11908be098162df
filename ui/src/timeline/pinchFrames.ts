// The lanes while a pinch zooms them. Drawing every visible clip at every pinch step costs most
// when the view is far out and hundreds of clips are in it, so the steps of a pinch show the
// last crisply drawn lanes stretched to the new zoom instead, with the parts of the view that
// drawing does not cover (the sides, when zooming out) drawn crisply. The lanes are drawn whole
// again once the stretch goes beyond 2× either way, and when the pinch settles.

/** What a drawing of the lanes shows: its zoom, scroll position and size. */
export interface LanesPlace {
  zoom: number;
  origin: number;
  scrollLeft: number;
  scrollTop: number;
  width: number;
  height: number;
  dpr: number;
}

/** Milliseconds without a pinch step after which the lanes are drawn crisply again. */
export const PINCH_SETTLE_MS = 120;
/** The most a drawing is stretched (or 1/this shrunk) before the lanes are drawn again. */
export const MAX_STRETCH = 2;

export interface Stretch {
  /** New pixels per drawn pixel, sideways. */
  scale: number;
  /** Where the drawing's left edge lands, in CSS pixels of the view. */
  dx: number;
  /** The parts of the view [x0, x1] the stretched drawing leaves uncovered. */
  strips: [number, number][];
}

/** How the drawing made at `drawn` maps onto the view at `now`: the same times stay in place. */
export function stretchOf(drawn: LanesPlace, now: LanesPlace): Stretch {
  const scale = now.zoom / drawn.zoom;
  // A time t is at (t − origin) × zoom − scrollLeft in either view.
  const dx = (drawn.origin - now.origin) * now.zoom + drawn.scrollLeft * scale - now.scrollLeft;
  const right = dx + drawn.width * scale;
  const strips: [number, number][] = [];
  const w = now.width;
  if (dx > 0) strips.push([0, Math.min(w, Math.ceil(dx))]);
  if (right < w) strips.push([Math.max(0, Math.floor(right)), w]);
  return { scale, dx, strips };
}

/**
 * Whether a pinch is going on: a step came since the lanes were last drawn (however slow the
 * frames are), or less than the settle time ago.
 */
export function pinching(sincePinchMs: number, stepSinceLastFrame: boolean): boolean {
  return stepSinceLastFrame || (sincePinchMs >= 0 && sincePinchMs < PINCH_SETTLE_MS);
}

/**
 * Whether the view at `now` may show the drawing made at `drawn` stretched while a pinch goes
 * on: the lanes' size, vertical scroll and pixel ratio are the same, the stretch is within
 * bounds and it covers at least half of the view.
 */
export function canStretch(drawn: LanesPlace | null, now: LanesPlace): boolean {
  if (drawn === null) return false;
  if (
    drawn.width !== now.width ||
    drawn.height !== now.height ||
    drawn.scrollTop !== now.scrollTop ||
    drawn.dpr !== now.dpr
  )
    return false;
  const s = stretchOf(drawn, now);
  if (!(s.scale <= MAX_STRETCH && s.scale >= 1 / MAX_STRETCH)) return false;
  const open = s.strips.reduce((n, [a, b]) => n + Math.max(0, b - a), 0);
  return open <= now.width / 2;
}
