import { describe, expect, it } from "vitest";
import { miniMeterLevels, writeMiniMeters } from "./headerMeter";

const tracks = [
  { id: "a", mute: false },
  { id: "b", mute: true },
  { id: "c", mute: false },
  { id: "d", mute: false },
];

describe("track header mini meters", () => {
  it.each([
    // The order of the last edit graph decides which value a track reads, not the track list.
    ["by meter order", [0.2, 0.9, 0.5], ["c", "b", "a"], true, { a: 0.5, b: 0, c: 0.2, d: 0 }],
    ["stopped shows nothing", [0.2, 0.9, 0.5], ["a", "b", "c"], false, { a: 0, b: 0, c: 0, d: 0 }],
    ["short array and odd values", [Number.NaN, 1.7], ["a", "c", "d"], true, { a: 0, b: 0, c: 1, d: 0 }],
    ["negative values clamp to 0", [-0.3], ["a"], true, { a: 0, b: 0, c: 0, d: 0 }],
  ])("%s", (_name, meters, order, playing, want) => {
    expect(Object.fromEntries(miniMeterLevels(tracks, meters, order, playing))).toEqual(want);
  });

  it("writes only bars whose shown height changes, and again once a bar is new", () => {
    const bar = () => ({ style: { transform: "scaleY(0)" } });
    const bars = new Map([
      ["a", bar()],
      ["c", bar()],
    ]);
    const shown = new Map<string, number>();
    expect(
      writeMiniMeters(
        new Map([
          ["a", 0.5],
          ["c", 0.25],
        ]),
        bars,
        shown,
      ),
    ).toBe(2);
    expect(bars.get("a")!.style.transform).toBe("scaleY(0.5)");
    // Differences below a tenth of a percent are not written.
    expect(
      writeMiniMeters(
        new Map([
          ["a", 0.5002],
          ["c", 0.25],
        ]),
        bars,
        shown,
      ),
    ).toBe(0);
    // A track without a level falls to 0.
    expect(writeMiniMeters(new Map([["a", 0.5]]), bars, shown)).toBe(1);
    expect(bars.get("c")!.style.transform).toBe("scaleY(0)");
    // A re-created bar (its shown entry dropped) is written even with an unchanged level.
    bars.set("a", bar());
    bars.get("a")!.style.transform = "scaleY(0)";
    shown.delete("a");
    expect(writeMiniMeters(new Map([["a", 0.5]]), bars, shown)).toBe(1);
    expect(bars.get("a")!.style.transform).toBe("scaleY(0.5)");
  });
});
