// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  addPoint,
  cycleLane,
  movePoint,
  pointKey,
  readoutText,
  clipPointLimits,
  clipPointTorn,
  setTrackCurve,
  tornOff,
  valueToY,
  yToValue,
} from "./curves";
import { newProject } from "./model";

describe("track automation curves", () => {
  it.each([
    [0, "vol", "−∞ dB"],
    [1, "vol", "0.0 dB"],
    [2, "vol", "+6.0 dB"],
    [0.5, "vol", "−6.0 dB"],
    [0, "pan", "±0"],
    [-0.32, "pan", "L 32"],
    [0.14, "pan", "R 14"],
  ] as const)("reads %f as %s", (v, kind, text) => {
    expect(readoutText(v, kind)).toBe(text);
  });

  it("maps values to the lane with 8 px margins and back", () => {
    expect(valueToY(2, "vol", 116)).toBe(8);
    expect(valueToY(0, "vol", 116)).toBe(108);
    expect(valueToY(0, "pan", 116)).toBe(58);
    expect(yToValue(58, "vol", 116)).toBe(1);
    expect(yToValue(-40, "pan", 116)).toBe(1);
  });

  it("keeps a dragged point one sample inside its neighbours", () => {
    const pts = [
      { t: 1, v: 1 },
      { t: 2, v: 1 },
      { t: 3, v: 1 },
    ];
    expect(movePoint(pts, 1, 5, 0.5, "vol")[1]).toEqual({ t: 3 - 1 / 48000, v: 0.5 });
    expect(movePoint(pts, 1, 0, 9, "vol")[1]).toEqual({ t: 1 + 1 / 48000, v: 2 });
    expect(movePoint(pts, 2, 50, 1, "vol")[2]!.t).toBe(50);
    const added = addPoint(pts, 2.5000001, 0.7);
    expect([added.index, added.points[2]!.t]).toEqual([2, 2.5]);
  });

  it("tears off beyond 28 px and stores an empty curve as none", () => {
    expect([tornOff(-29, 100), tornOff(-28, 100), tornOff(129, 100)]).toEqual([true, false, true]);
    const d = newProject("p");
    const id = d.tracks[0]!.id;
    const withPts = setTrackCurve(d, { trackId: id, kind: "vol", points: [{ t: 1, v: 0.5 }] });
    expect(withPts.tracks[0]!.volPoints).toEqual([{ t: 1, v: 0.5 }]);
    expect("volPoints" in setTrackCurve(withPts, { trackId: id, kind: "vol", points: [] }).tracks[0]!).toBe(
      false,
    );
  });

  it("cycles the lane closed → volume → pan → closed and moves it to another track", () => {
    const a = cycleLane(null, "t1");
    const b = cycleLane(a, "t1");
    expect([a, b, cycleLane(b, "t1"), cycleLane(b, "t2")]).toEqual([
      { trackId: "t1", kind: "vol" },
      { trackId: "t1", kind: "pan" },
      null,
      { trackId: "t2", kind: "vol" },
    ]);
  });
});

describe("keys on a track automation point", () => {
  const S = 1 / 48000;
  const two = [
    { t: 1, v: 1 },
    { t: 1 + 2 * S, v: 0 },
  ];
  it.each([
    ["ArrowRight by one sample", two, 0, "ArrowRight", false, "vol", [1 + S, 1]],
    ["ArrowRight stops a sample before the next point", two, 0, "ArrowRight", true, "vol", [1 + S, 1]],
    ["ArrowRight on the last point has no upper limit", two, 1, "ArrowRight", true, "vol", [1 + 12 * S, 0]],
    ["ArrowLeft stops at 0", [{ t: 3 * S, v: 1 }], 0, "ArrowLeft", true, "vol", [0, 1]],
    [
      "ArrowUp from silence counts from −60 dB",
      two,
      1,
      "ArrowUp",
      false,
      "vol",
      [1 + 2 * S, Math.pow(10, -59.9 / 20)],
    ],
    ["ArrowUp stops at a factor of 2", [{ t: 1, v: 1.99 }], 0, "ArrowUp", true, "vol", [1, 2]],
    ["ArrowDown on pan by 0.01", [{ t: 1, v: 0 }], 0, "ArrowDown", false, "pan", [1, -0.01]],
    ["Shift+ArrowUp on pan stops at 1", [{ t: 1, v: 0.95 }], 0, "ArrowUp", true, "pan", [1, 1]],
  ] as const)("%s", (_, points, i, key, shift, kind, [t, v]) => {
    const next = pointKey(points, i, key, shift, kind)!;
    expect(next[i]!.t).toBeCloseTo(t, 12);
    expect(next[i]!.v).toBeCloseTo(v, 12);
  });

  it("Delete and Backspace remove the point; other keys are left alone", () => {
    expect(pointKey(two, 0, "Delete", false, "vol")).toEqual([two[1]]);
    expect(pointKey(two, 1, "Backspace", false, "pan")).toEqual([two[0]]);
    expect(pointKey(two, 0, "Enter", false, "vol")).toBeNull();
    expect(pointKey(two, 5, "Delete", false, "vol")).toBeNull();
  });
});

describe("clip gain knob", async () => {
  const { knobAngle, knobGain, knobText } = await import("./curves");
  it("limits a clip normalised to +9 dB to +6.0 dB at the first movement", () => {
    const g = knobGain(Math.pow(10, 9 / 20), -1, false);
    expect(knobText(g)).toBe("6.0 dB");
  });
  it.each([
    [0, -135],
    [0.5, -67.5],
    [1, 0],
    [2, 135],
  ])("points at %f as %f°", (g, deg) => {
    expect(knobAngle(g)).toBe(deg);
  });
  it("turns 150 px into the whole upper half, 600 px with Shift", () => {
    expect(knobGain(1, -75, false)).toBe(2);
    expect(knobGain(1, 75, true)).toBe(0.75);
    expect(knobText(0)).toBe("-∞ dB");
  });
});

describe("clip curve layer", async () => {
  const { clipMinGap, shownValue, snapFraction, storedValue } = await import("./curves");
  it("shows a 1.5 point on a gain-2 clip at the top and keeps it relative", () => {
    expect(shownValue(1.5, "vol", 2)).toBe(2);
    expect(storedValue(1.6, "vol", 2, 1.5)).toBe(0.8);
    expect(storedValue(1.6, "vol", 0, 1.5)).toBe(1.5);
    expect(shownValue(0.5, "pan", 0.75)).toBe(1);
    expect(storedValue(0.25, "pan", -0.25, 0)).toBe(0.5);
  });
  it("snaps fractions to samples and keeps neighbours apart", () => {
    expect(snapFraction(0.50001, 1, 48000)).toBe(24000 / 48000);
    expect(clipMinGap(10, 48000)).toBeCloseTo(1 / 480000, 15);
    expect(clipMinGap(0.00001, 48000)).toBe(0.1);
  });
});

describe("clip curve layer drags", () => {
  it.each([
    // kind, point created by the press, y in a 60 px layer, torn
    ["vol", false, -29, true],
    ["vol", false, 89, true],
    ["vol", false, 88, false],
    ["vol", true, -29, false],
    ["vol", true, 120, false],
    ["pan", false, -29, true],
    ["pan", true, -29, true],
    ["pan", true, 89, true],
    ["pan", true, -28, false],
  ] as const)("a %s point (created %s) dragged to y %d is torn off: %s", (kind, created, y, torn) => {
    expect(clipPointTorn(kind, created, y, 60)).toBe(torn);
  });

  it("limits a created clip point to m inside its neighbours and a picked-up one to the narrower gap", () => {
    const m = 0.1;
    const pts = [{ t: 0.2 }, { t: 0.3 }, { t: 0.45 }];
    // Picked up: g = min(0.1, 0.25 / 2 × 0.9) = 0.1125 → 0.1.
    expect(clipPointLimits(pts, 1, m, false)).toEqual([0.2 + m, 0.45 - m]);
    const tight = [{ t: 0.2 }, { t: 0.25 }, { t: 0.3 }];
    const [a, b] = clipPointLimits(tight, 1, m, false);
    expect([a, b].map((x) => +x.toFixed(6))).toEqual([0.245, 0.255]);
    // Created between the same neighbours, the m limits cross and the time stays.
    expect(clipPointLimits(tight, 1, m, true)).toEqual([0.25, 0.25]);
    // The ends are 0 and 1.
    expect(clipPointLimits([{ t: 0.5 }], 0, m, true)).toEqual([0, 1]);
    expect(clipPointLimits(pts, 0, m, false)).toEqual([0, 0.3 - m]);
  });
});
