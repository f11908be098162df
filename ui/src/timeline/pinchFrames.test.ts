import { describe, expect, it } from "vitest";
import {
  MAX_STRETCH,
  PINCH_SETTLE_MS,
  canStretch,
  pinching,
  stretchOf,
  type LanesPlace,
} from "./pinchFrames";

const place = (p: Partial<LanesPlace>): LanesPlace => ({
  zoom: 10,
  origin: 0,
  scrollLeft: 0,
  scrollTop: 0,
  width: 1000,
  height: 600,
  dpr: 1,
  ...p,
});

/** The view's x of time t. */
const xAt = (p: LanesPlace, t: number) => (t - p.origin) * p.zoom - p.scrollLeft;

describe("stretched pinch frames", () => {
  it.each([
    // drawn, now, uncovered strips
    ["zoom in at x 400", place({ zoom: 10, scrollLeft: 600 }), place({ zoom: 12, scrollLeft: 800 }), []],
    [
      "zoom out at x 500 opens both sides",
      place({ zoom: 10, scrollLeft: 1500 }),
      place({ zoom: 8, scrollLeft: 1100 }),
      [
        [0, 100],
        [900, 1000],
      ],
    ],
    [
      "zoom out clamped at the start",
      place({ zoom: 10, scrollLeft: 0 }),
      place({ zoom: 8, scrollLeft: 0 }),
      [[800, 1000]],
    ],
    [
      "windowed: the origin moves with the zoom",
      place({ zoom: 400000, origin: 1000, scrollLeft: 2_000_000 }),
      place({ zoom: 480000, origin: 1002, scrollLeft: 1_440_000 }),
      [],
    ],
  ])("%s: times stay put and the open sides are drawn", (_, drawn, now, strips) => {
    const s = stretchOf(drawn, now);
    expect(s.scale).toBeCloseTo(now.zoom / drawn.zoom, 12);
    // Where a drawn pixel lands is where its time belongs in the new view.
    for (const x of [0, 123.5, 400, drawn.width]) {
      const t = drawn.origin + (x + drawn.scrollLeft) / drawn.zoom;
      expect(x * s.scale + s.dx).toBeCloseTo(xAt(now, t), 6);
    }
    expect(s.strips).toEqual(strips);
  });

  it("rounds the open sides outwards so no column is left undrawn", () => {
    const s = stretchOf(place({ zoom: 10, scrollLeft: 1500 }), place({ zoom: 9, scrollLeft: 1300.3 }));
    // The drawing covers [49.7, 949.7].
    expect(s.strips).toEqual([
      [0, 50],
      [949, 1000],
    ]);
  });

  // Drawn over 150–250 s; the other views keep 200 s at their centre.
  const drawn = place({ zoom: 10, scrollLeft: 1500 });
  const centred = (zoom: number) => place({ zoom, scrollLeft: 200 * zoom - 500 });
  it.each([
    ["a small step", place({ zoom: 11, scrollLeft: 1650 }), true],
    ["stretched to the limit", centred(10 * MAX_STRETCH), true],
    ["stretched beyond it", centred(10 * MAX_STRETCH * 1.01), false],
    ["shrunk to the limit", centred(10 / MAX_STRETCH), true],
    ["shrunk beyond it", centred(10 / MAX_STRETCH / 1.01), false],
    ["scrolled down meanwhile", place({ zoom: 11, scrollLeft: 1650, scrollTop: 40 }), false],
    ["resized meanwhile", place({ zoom: 11, scrollLeft: 1650, width: 900 }), false],
    ["other pixel ratio", place({ zoom: 11, scrollLeft: 1650, dpr: 2 }), false],
    ["the drawing mostly out of view", place({ zoom: 10, scrollLeft: 2100 }), false],
  ])("%s → stretch %s", (_, now, ok) => {
    expect(canStretch(drawn, now)).toBe(ok);
    expect(canStretch(null, now)).toBe(false);
  });

  it.each([
    // ms since the last step, a step since the last frame → still pinching
    [0, false, true],
    [PINCH_SETTLE_MS - 1, false, true],
    [PINCH_SETTLE_MS, false, false],
    [Infinity, false, false],
    // Frames slower than the settle time: every frame that follows a step is still the pinch.
    [PINCH_SETTLE_MS * 3, true, true],
  ])("%s ms after a step (a step since the last frame: %s) → pinching %s", (since, stepped, on) => {
    expect(pinching(since, stepped)).toBe(on);
  });
});
