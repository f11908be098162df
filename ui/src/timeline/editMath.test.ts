// @vitest-environment node
import { describe, expect, it } from "vitest";
import { wholeClockText } from "../document/timeText";
import { fileName, menuPosition, panelDurationText, parseClipGainField } from "./editMath";

describe("editing view laws", () => {
  it("keeps a menu opened at the bottom-right corner inside the window", () => {
    const lines = [{ kind: "item" as const }, { kind: "sep" as const }, { kind: "item" as const }];
    expect(menuPosition(1270, 790, lines, true, { w: 1280, h: 800 })).toEqual({ x: 1050, y: 800 - 117 - 8 });
    expect(menuPosition(2, 3, lines, false, { w: 1280, h: 800 })).toEqual({ x: 8, y: 8 });
  });

  it.each([
    ["-30", -24],
    ["1,5", 1.5],
    ["+20", 12],
    ["−6", -6],
  ])("gain field %s gives %f dB", (text, db) => {
    expect(20 * Math.log10(parseClipGainField(text)!)).toBeCloseTo(db, 9);
  });

  it("puts back text that is no number", () => {
    expect(parseClipGainField("loud")).toBeNull();
    expect(parseClipGainField("")).toBeNull();
  });

  it.each([
    [3725.9, "1:02:05"],
    [65, "1:05"],
    [0.4, "0:00"],
  ])("info time %f is %s", (t, want) => {
    expect(wholeClockText(t)).toBe(want);
  });

  it("writes the panel length and the file name", () => {
    expect(panelDurationText(65.3)).toBe("1:05.3");
    expect(panelDurationText(3.25)).toBe("0:03.3");
    expect(fileName("C:\\music\\take.wav")).toBe("take.wav");
    expect(fileName("/home/a/b.flac")).toBe("b.flac");
  });
});
