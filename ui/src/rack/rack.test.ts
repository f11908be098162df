// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { PluginSlot, Track } from "../document/model";
import { makeTrack } from "../document/testDocs";
import {
  filterUnits,
  newSlot,
  nextSlotId,
  paramFromPosition,
  paramPosition,
  paramStep,
  paramText,
  shownAmount,
  sliderDragValue,
  sliderGeometry,
  sliderKeyValue,
  sliderText,
  slotUnavailable,
  toggledLowCut,
  toggledModule,
  withAmount,
  withBandGain,
  withSlotAdded,
  withSlotMoved,
  withSlotParameter,
  withStoredValues,
  type InstalledUnit,
  type UnitParameter,
} from "./rack";

function track(over: Partial<Track> = {}): Track {
  return makeTrack("t3", { name: "Voice", ...over });
}

const balance: InstalledUnit = {
  name: "Stereo Balance Control",
  vendor: "x42",
  componentType: "aufx",
  componentSubType: "bal1",
  manufacturer: "x42a",
  hostable: true,
};
const reverb: InstalledUnit = {
  ...balance,
  name: "Room",
  vendor: "LSP",
  componentSubType: "room",
  hostable: false,
};

function slot(id: string, over: Partial<PluginSlot> = {}): PluginSlot {
  return {
    id,
    name: id,
    kind: "audio-unit",
    enabled: true,
    missing: false,
    componentType: balance.componentType,
    componentSubType: balance.componentSubType,
    manufacturer: balance.manufacturer,
    parameters: {},
    ...over,
  };
}

describe("built-in modules", () => {
  it("compressor amount 45 on a bare track creates the mapped settings and shows 45", () => {
    const t = withAmount(track(), "comp", 45);
    expect(t.comp!.enabled).toBe(true);
    expect(t.comp!.thresholdDb).toBeCloseTo(-17.9, 9);
    expect(t.comp!.ratio).toBeCloseTo(3.525, 9);
    expect(t.comp!.attackMs).toBeCloseTo(12.6, 9);
    expect(t.comp!.releaseMs).toBeCloseTo(108.5, 9);
    expect(t.comp!.makeupDb).toBeCloseTo(3.15, 9);
    expect(shownAmount(t, "comp")).toBeCloseTo(45, 9);
  });

  it.each<[string, Partial<Track>, "comp" | "deesser" | "gate" | "delay" | "reverb", number]>([
    ["gate at -80 dB", { gate: { enabled: true, thresholdDb: -80, holdMs: 40, rangeDb: 60 } }, "gate", 0],
    ["gate at -30 dB", { gate: { enabled: true, thresholdDb: -30, holdMs: 40, rangeDb: 60 } }, "gate", 100],
    ["absent compressor", {}, "comp", 0],
    ["absent de-esser", {}, "deesser", 0],
    [
      "de-esser 6 dB",
      { deesser: { enabled: true, freq: 6000, thresholdDb: -30, amountDb: 6 } },
      "deesser",
      60,
    ],
    ["absent delay shows its default mix", {}, "delay", 25],
    ["reverb mix 0.4", { reverb: { enabled: false, roomsize: 0.6, damp: 0.4, mix: 0.4 } }, "reverb", 40],
  ])("shown amount: %s", (_n, over, key, want) => {
    expect(shownAmount(track(over), key)).toBeCloseTo(want, 9);
  });

  it("de-esser and gate amounts write their mapped fields", () => {
    expect(withAmount(track(), "deesser", 100).deesser).toEqual({
      enabled: true,
      freq: 6000,
      thresholdDb: -40,
      amountDb: 10,
    });
    expect(withAmount(track(), "gate", 0).gate).toEqual({
      enabled: true,
      thresholdDb: -65,
      holdMs: 90,
      rangeDb: 18,
    });
    expect(withAmount(track(), "reverb", 60).reverb!.mix).toBeCloseTo(0.6, 9);
  });

  it("low cut on a track without EQ creates the default EQ, enabled, at 80 Hz; again turns it off", () => {
    const on = toggledLowCut(track());
    expect(on.eq).toEqual({
      enabled: true,
      highPassHz: 80,
      bands: [120, 1000, 3500, 10000].map((freq) => ({ freq, gainDb: 0, q: 0.9 })),
    });
    expect(toggledLowCut(on).eq!.highPassHz).toBeNull();
  });

  it("power switches flip the state, creating the module from its default", () => {
    const on = toggledModule(track(), "delay");
    expect(on.delay).toEqual({ enabled: true, timeMs: 250, feedback: 0.3, mix: 0.25 });
    expect(toggledModule(on, "delay").delay!.enabled).toBe(false);
    const off = track({ eq: { enabled: false, highPassHz: null, bands: [] } });
    expect(withBandGain(toggledModule(off, "eq"), 0, 3).eq!.enabled).toBe(true);
    const band = withBandGain(off, 1, -4).eq!;
    expect(band.enabled).toBe(true);
  });
});

describe("the rack's slider", () => {
  it.each<[number, string | undefined, string]>([
    [-17.94, "dB", "-17.9 dB"],
    [6.05, "kHz", "6.0 kHz"],
    [3.525, ":1", "3.5 :1"],
    [44.6, undefined, "45 %"],
    [120.4, "ms", "120 ms"],
  ])("text of %f %s", (v, unit, want) => {
    expect(sliderText(v, unit)).toBe(want);
  });
  it("fills from zero when the range holds it, else from the minimum", () => {
    expect(sliderGeometry(6, -12, 12)).toEqual({ thumb: 0.75, fillFrom: 0.5, fillTo: 0.75 });
    expect(sliderGeometry(-6, -12, 12)).toEqual({ thumb: 0.25, fillFrom: 0.25, fillTo: 0.5 });
    expect(sliderGeometry(60, 20, 1000).fillFrom).toBe(0);
  });
  it("drags by the width (180 px when unknown) and steps with keys", () => {
    expect(sliderDragValue(0, 90, 0, -12, 12)).toBeCloseTo(12, 9);
    expect(sliderDragValue(0, 45, 360, -12, 12)).toBeCloseTo(3, 9);
    expect(sliderKeyValue(0, "ArrowRight", false, -12, 12)).toBeCloseTo(0.24, 9);
    expect(sliderKeyValue(0, "ArrowDown", true, -12, 12)).toBeCloseTo(-2.4, 9);
    expect(sliderKeyValue(3, "Home", false, -12, 12)).toBe(-12);
    expect(sliderKeyValue(3, "End", false, -12, 12)).toBe(12);
    expect(sliderKeyValue(3, "x", false, -12, 12)).toBeUndefined();
  });
});

describe("hosted plug-ins", () => {
  it("ids take the smallest free number from the slot count + 1", () => {
    let t = track({ pluginSlots: [slot("t3-au-2")] });
    const a = newSlot(t, balance, []);
    expect(a.id).toBe("t3-au-3");
    t = withSlotAdded(t, a);
    expect(newSlot(t, balance, []).id).toBe("t3-au-4");
    expect(nextSlotId(track())).toBe("t3-au-1");
  });

  it("a new slot carries the answered parameter values by id, named vendor · name", () => {
    const params: UnitParameter[] = [
      {
        id: 0,
        name: "Trim",
        unit: "dB",
        min: -20,
        max: 20,
        defaultValue: 0,
        value: 0,
        writable: true,
        logarithmic: false,
      },
    ];
    expect(newSlot(track(), balance, params)).toEqual({
      id: "t3-au-1",
      name: "x42 · Stereo Balance Control",
      kind: "audio-unit",
      enabled: true,
      missing: false,
      componentType: "aufx",
      componentSubType: "bal1",
      manufacturer: "x42a",
      parameters: { "0": 0 },
    });
    expect(withStoredValues(params, { "0": -6 })[0]!.value).toBe(-6);
    // An LV2 plug-in is recorded under its own kind.
    expect(newSlot(track(), { ...balance, format: "lv2" }, params).kind).toBe("lv2");
  });

  it.each<[string, PluginSlot, readonly InstalledUnit[] | null, boolean]>([
    ["installed", slot("a"), [balance], false],
    ["uninstalled, list known", slot("a"), [reverb], true],
    ["uninstalled, list not loaded", slot("a"), null, false],
    ["marked missing", slot("a", { missing: true }), null, true],
    ["an LV2 slot, uninstalled", slot("a", { kind: "lv2" }), [reverb], true],
    ["not hostable", slot("a", { componentSubType: "room" }), [reverb], true],
    ["session placeholder", slot("a", { kind: "session", componentType: "" }), [balance], false],
  ])("availability: %s", (_n, s, list, want) => {
    expect(slotUnavailable(s, list)).toBe(want);
  });

  it("moves swap with the neighbour and stop at the ends; parameters are stored by id", () => {
    const t = track({ pluginSlots: [slot("a"), slot("b"), slot("c")] });
    expect(withSlotMoved(t, "b", -1).pluginSlots!.map((s) => s.id)).toEqual(["b", "a", "c"]);
    expect(withSlotMoved(t, "c", 1)).toBe(t);
    expect(withSlotParameter(t, "b", "3", 0.5).pluginSlots![1]!.parameters).toEqual({ "3": 0.5 });
    expect(t.pluginSlots![1]!.parameters).toEqual({});
  });

  it("the picker matches vendor and name, ignoring case", () => {
    expect(filterUnits([balance, reverb], "BALANCE").map((u) => u.name)).toEqual(["Stereo Balance Control"]);
    expect(filterUnits([balance, reverb], "lsp room")).toEqual([reverb]);
    expect(filterUnits([balance, reverb], "  ")).toHaveLength(2);
  });

  it("a logarithmic 20..20000 Hz parameter puts 632.5 Hz near the middle", () => {
    const freq = { min: 20, max: 20000, logarithmic: true };
    expect(paramPosition(freq, 632.5)).toBeCloseTo(500, 0);
    expect(paramFromPosition(freq, 1000)).toBeCloseTo(20000, 6);
    const lin = { min: -20, max: 20, logarithmic: false };
    expect(paramPosition(lin, -6)).toBeCloseTo(350, 9);
    expect(paramFromPosition(lin, 350)).toBeCloseTo(-6, 9);
    expect(paramPosition({ min: 0, max: 10, logarithmic: true }, 5)).toBeCloseTo(500, 9);
    expect(paramStep({ min: 0, max: 1 })).toBe(0.001);
    expect(paramStep({ min: 20, max: 20020 })).toBe(20);
    expect(paramText(632.45678912)).toBe("632.457");
  });
});
