// @vitest-environment node
import { describe, expect, it } from "vitest";
import { signal } from "@preact/signals";
import type { Clip, Track } from "../document/model";
import { newTrack } from "../document/model";
import { TimelineView } from "./view";
import {
  contentWidth,
  fitRangeZoom,
  isWindowed,
  sliderPosition,
  sliderZoom,
  spanText,
  trackAtContentY,
  wheelAction,
  windowLength,
  zoomLimits,
  type WheelAction,
  type WheelInput,
} from "./viewMath";
import { setSettingsStoreForTests } from "../platform/settings";

setSettingsStoreForTests(null);

function trackWith(end: number): Track {
  const c: Clip = {
    id: "c1",
    name: "c",
    sourceId: "s",
    start: 0,
    off: 0,
    dur: end,
    src: end,
    gain: 1,
    fadeIn: 0,
    fadeOut: 0,
  };
  return { ...newTrack(0), clips: [c] };
}

function harness(duration = 0) {
  const tracks = signal<Track[]>(duration > 0 ? [trackWith(duration)] : [newTrack(0)]);
  let frames: (() => void)[] = [];
  const logs: string[] = [];
  let clock = 0;
  const view = new TimelineView({
    tracks,
    requestFrame: (cb) => frames.push(cb),
    now: () => clock,
    zoomFrameLog: (l) => logs.push(l),
  });
  const frame = (advance = 16) => {
    const run = frames;
    frames = [];
    run.forEach((f) => f());
    clock += advance;
  };
  return { view, tracks, frame, logs };
}

describe("zoom limits", () => {
  it.each([
    ["empty project, 1048 px", 60, 1048, 1000 / 21600],
    ["ten-hour project", 36000, 1048, 1000 / 36000],
    ["a short project never closer than 2 px/s", 60, 1e9, 2],
    ["never below the floor", 1e9, 1048, 0.005],
    ["before the width is known", 60, null, 2],
  ])("%s", (_name, d, w, min) => {
    expect(zoomLimits(d, w).min).toBeCloseTo(min, 12);
    expect(zoomLimits(d, w).max).toBe(480_000);
  });

  it("clamps the zoom when the width arrives", () => {
    const { view } = harness();
    expect(view.limits.value.min).toBe(2);
    view.setZoom(0.001, null);
    expect(view.zoom.value).toBe(2);
    view.measure(1048, 600);
    expect(view.limits.value.min).toBeCloseTo(1000 / 21600, 12);
  });
});

describe("content and windowed mode", () => {
  it("caps the content at 24,000,000 px and shows a 50 s window at 480,000 px/s", () => {
    expect(isWindowed(61, 480_000)).toBe(true);
    expect(contentWidth(61, 480_000, 1000)).toBe(24_000_000);
    expect(windowLength(480_000)).toBe(50);
    expect(isWindowed(60, 400_000)).toBe(false);
    expect(contentWidth(60, 13, 1000)).toBe(1380); // the project plus 60 % of a screen
    expect(contentWidth(10, 13, 1000)).toBe(1000);
  });

  it("centres the window on the anchor and keeps the anchored time at its screen x", () => {
    const { view } = harness(600);
    view.measure(1000, 500);
    view.setZoom(480_000, { time: 300, screenX: 200 });
    expect(view.windowed.value).toBe(true);
    expect(view.origin.value).toBeCloseTo(275, 9);
    expect(view.timeAtScreenX(200)).toBeCloseTo(300, 9);
  });

  it("re-centres near either end of the content without moving the time at the left edge", () => {
    const { view } = harness(600);
    view.measure(1000, 500);
    view.setZoom(480_000, { time: 300, screenX: 0 });
    const before = view.origin.value;
    view.scrollBy(24_000_000 - view.scrollLeft.value - 1000); // to the right end
    const t = view.timeAtScreenX(0);
    expect(view.origin.value).toBeGreaterThan(before);
    expect(view.timeAtScreenX(0)).toBeCloseTo(t, 6);
    expect(view.scrollLeft.value).toBeGreaterThan(0.08 * 24e6);
    view.scrollBy(-view.scrollLeft.value); // to the left end
    expect(view.timeAtScreenX(0)).toBeGreaterThan(0);
  });
});

describe("time and track at a pointer", () => {
  it("walks the lane heights; below the last track answers the count", () => {
    const tracks = [{ height: 100 }, {}, { height: 56 }];
    expect([0, 100, 101, 216, 217, 272, 273].map((y) => trackAtContentY(y, tracks))).toEqual([
      0, 0, 1, 1, 2, 2, 3,
    ]);
  });
  it("maps x through the origin and never below 0", () => {
    const { view } = harness();
    view.measure(1000, 500);
    view.setZoom(100, null);
    expect(view.timeAtScreenX(250)).toBeCloseTo(2.5, 12);
    expect(view.timeAtX(-50)).toBe(0);
  });
});

describe("fit and zoom commands", () => {
  it("fits a range shorter than 0.05 s as 0.05 s, clamped by the maximum", () => {
    expect(fitRangeZoom(1080, 10, 10.01, { min: 1, max: 480_000 })).toBeCloseTo(1000 / 0.05, 9);
    expect(fitRangeZoom(1080, 10, 10.000001, { min: 1, max: 10_000 })).toBe(10_000);
    expect(fitRangeZoom(null, 0, 1, { min: 1, max: 10 })).toBeNull();
    expect(fitRangeZoom(1000, 2, 2, { min: 1, max: 10 })).toBeNull();
  });

  it("fit range puts the midpoint at the centre; fit project zooms out and scrolls to 0", () => {
    const { view, frame } = harness(600);
    view.measure(1080, 500);
    view.fitRange(100, 110);
    expect(view.zoom.value).toBeCloseTo(100, 9);
    expect(view.timeAtScreenX(540)).toBeCloseTo(105, 9);
    view.fitProject();
    frame();
    expect(view.zoom.value).toBe(view.limits.value.min);
    expect(view.scrollLeft.value).toBe(0);
  });

  it.each([
    ["a new project", 0, 60],
    ["a 30 s import", 30, 60],
    ["a 10-minute project", 600, 600],
  ])("after a two-hour project scrolled to its end, %s shows its whole length from 0", (_, next, len) => {
    const { view, tracks, frame } = harness(7200);
    view.measure(1048, 500);
    view.fitProject();
    frame();
    view.onScroll(1e9, 0, false);
    view.followPaused.value = true;
    tracks.value = next > 0 ? [trackWith(next)] : [newTrack(0)];
    view.showWholeProject();
    frame();
    expect(view.zoom.value).toBeCloseTo(1000 / len, 9);
    expect(view.scrollLeft.value).toBe(0);
    expect(view.timeAtScreenX(0)).toBe(0);
    expect(view.timeAtScreenX(1000)).toBeCloseTo(len, 9);
    expect(view.followPaused.value).toBe(false);
  });

  it("zooms around the playhead when it is in view, else around the centre", () => {
    const { view } = harness(600);
    view.measure(1000, 500);
    view.setZoom(10, null);
    view.zoomAround(1.8, 30); // x 300 on screen
    expect(view.timeAtScreenX(300)).toBeCloseTo(30, 9);
    view.zoomAround(1.8, 500); // far off screen: the centre stays
    const centre = view.timeAtScreenX(500);
    view.zoomAround(1 / 1.8, 500);
    expect(view.timeAtScreenX(500)).toBeCloseTo(centre, 9);
    view.zoomToSeconds(10, 42);
    expect(view.zoom.value).toBe(100);
    expect(view.timeAtScreenX(500)).toBeCloseTo(42, 9);
  });

  it("gathers pinch steps into one zoom per frame anchored at the pointer, and logs it", () => {
    const { view, frame, logs } = harness(600);
    view.measure(1000, 500);
    view.setZoom(10, null);
    view.pinch(1.5, 400);
    view.pinch(2, 400);
    expect(view.zoom.value).toBe(10);
    const t = view.timeAtScreenX(400);
    frame(3);
    expect(view.zoom.value).toBeCloseTo(30, 9);
    expect(view.timeAtScreenX(400)).toBeCloseTo(t, 9);
    frame();
    expect(logs).toEqual(["zoomframe 3 ms @ 30px/s"]);
  });

  it.each([
    ["a zoom anchored between pixels", (v: TimelineView) => v.setZoom(10.35, { time: 20.01, screenX: 0.3 })],
    ["a pinch at an odd width's centre", (v: TimelineView) => v.setZoom(41.7, { time: 30, screenX: 583.5 })],
    ["a sideways wheel of a fraction", (v: TimelineView) => v.scrollBy(12.4)],
  ])("keeps whole pixels after %s, so the element's scroll event moves nothing", (_, act) => {
    const { view } = harness(600);
    view.measure(1167, 500);
    view.setZoom(10, { time: 100, screenX: 0 });
    act(view);
    const left = view.scrollLeft.value;
    expect(Number.isInteger(left)).toBe(true);
    // The lanes element reports back the position it was given.
    view.onScroll(left, 0, false);
    expect(view.scrollLeft.value).toBe(left);
  });

  it("an anchored zoom keeps the anchor's time within half a pixel", () => {
    const { view } = harness(600);
    view.measure(1167, 500);
    view.setZoom(41.7, { time: 30, screenX: 583.5 });
    expect(Math.abs(view.timeAtScreenX(583.5) - 30) * 41.7).toBeLessThanOrEqual(0.5);
  });

  it("maps the slider logarithmically and back", () => {
    const lim = { min: 0.05, max: 480_000 };
    expect(sliderZoom(0, lim)).toBeCloseTo(0.05, 12);
    expect(sliderZoom(1, lim)).toBeCloseTo(480_000, 6);
    expect(sliderPosition(sliderZoom(0.37, lim), lim)).toBeCloseTo(0.37, 12);
    expect(sliderZoom(0.5, { min: 3, max: 3 })).toBeCloseTo(3 * Math.sqrt(1.0001), 9);
  });

  it.each([
    [Number.NaN, "—"],
    [0, "—"],
    [125.4, "2:05"],
    [12.6, "13 s"],
    [2.45, "2.5 s"],
    [0.0123, "12 ms"],
  ])("span readout %f → %s", (sec, text) => {
    expect(spanText(sec)).toBe(text);
  });
});

describe("wheel", () => {
  it.each([
    [
      { deltaX: 0, deltaY: 10, deltaMode: 0, ctrlKey: true, shiftKey: false },
      { kind: "zoom", factor: Math.exp(-0.12) },
    ],
    [
      { deltaX: 0, deltaY: -200, deltaMode: 0, ctrlKey: true, shiftKey: false },
      { kind: "zoom", factor: 2.5 },
    ],
    [
      { deltaX: 0, deltaY: 10, deltaMode: 1, ctrlKey: true, shiftKey: false },
      { kind: "zoom", factor: 0.4 },
    ],
    [
      { deltaX: 30, deltaY: 5, deltaMode: 0, ctrlKey: false, shiftKey: false },
      { kind: "scrollX", dx: 30 },
    ],
    [
      { deltaX: 0, deltaY: 3, deltaMode: 1, ctrlKey: false, shiftKey: true },
      { kind: "scrollX", dx: 48 },
    ],
    [{ deltaX: 0, deltaY: 30, deltaMode: 0, ctrlKey: false, shiftKey: false }, { kind: "scrollY" }],
  ] as [WheelInput, WheelAction][])("%j", (e, want) => {
    const got = wheelAction(e);
    if (got.kind === "zoom" && want.kind === "zoom") expect(got.factor).toBeCloseTo(want.factor, 9);
    else expect(got).toEqual(want);
  });
});

describe("following the playhead", () => {
  function playing() {
    const h = harness(600);
    h.view.measure(1000, 500);
    h.view.setZoom(10, null);
    return h;
  }

  it("pages when the playhead nears the right edge", () => {
    const { view } = playing();
    view.follow(50); // x 500: inside the margins
    expect(view.scrollLeft.value).toBe(0);
    view.follow(89); // x 890 > 1000 - 120
    expect(view.scrollLeft.value).toBeCloseTo(890 - 300, 9);
  });

  it("keeps the playhead centred in the centred mode", () => {
    const { view } = playing();
    view.followMode.value = "centered";
    view.follow(100);
    expect(view.scrollLeft.value).toBe(500);
  });

  it("a user scroll of 2 px keeps following, 3 px pauses it until playback changes", () => {
    const { view } = playing();
    view.followMode.value = "centered";
    view.follow(100);
    view.onScroll(502, 0, true);
    expect(view.followPaused.value).toBe(false);
    view.follow(100);
    view.onScroll(503, 0, true);
    expect(view.followPaused.value).toBe(true);
    view.follow(200);
    expect(view.scrollLeft.value).toBe(503);
    view.playStateChanged();
    view.follow(200);
    expect(view.scrollLeft.value).toBe(1500);
  });

  it("never moves the view during a drag", () => {
    const { view } = playing();
    view.activeDrags.value = 1;
    view.follow(300);
    expect(view.scrollLeft.value).toBe(0);
  });

  it("moves the window in windowed mode when the playhead leaves it", () => {
    const { view } = playing();
    view.setZoom(480_000, { time: 10, screenX: 0 });
    view.follow(200);
    expect(view.timeAtScreenX(300)).toBeCloseTo(200, 6);
  });

  it("the follow button resumes, turns off and back to the last mode", () => {
    const { view } = playing();
    view.followPaused.value = true;
    view.toggleFollow();
    expect(view.followState()).toBe("on");
    view.followMode.value = "centered";
    view.toggleFollow();
    expect(view.followState()).toBe("off");
    view.toggleFollow();
    expect(view.followMode.value).toBe("centered");
  });
});
