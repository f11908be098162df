// The processing rack's rules without a view: the built-in modules with their first-use
// defaults and one-knob "amount" mappings, the rack's sliders, the hosted plug-in slots (ids,
// order, availability) and their parameter sliders. Every function builds new records.

import {
  clamp,
  firstUseComp,
  firstUseDeEsser,
  firstUseDelay,
  firstUseEq,
  firstUseGate,
  firstUseReverb,
  hostedSlotKind,
  type CompSettings,
  type DeEsserSettings,
  type DelaySettings,
  type EqSettings,
  type GateSettings,
  type PluginSlot,
  type ReverbSettings,
  type Track,
} from "../document/model";

// ---- Built-in modules.

export interface Modules {
  eq: EqSettings;
  comp: CompSettings;
  deesser: DeEsserSettings;
  gate: GateSettings;
  delay: DelaySettings;
  reverb: ReverbSettings;
}
export type ModuleKey = keyof Modules;
export const MODULE_KEYS: readonly ModuleKey[] = ["eq", "comp", "deesser", "gate", "delay", "reverb"];

const DEFAULTS: { [K in ModuleKey]: () => Modules[K] } = {
  eq: firstUseEq,
  comp: firstUseComp,
  deesser: firstUseDeEsser,
  gate: firstUseGate,
  delay: firstUseDelay,
  reverb: firstUseReverb,
};

/** The module as the track has it, or its first-use default. */
export function moduleOf<K extends ModuleKey>(track: Track, key: K): Modules[K] {
  return (track[key] as Modules[K] | undefined) ?? DEFAULTS[key]();
}

/** The power switch: the opposite of the current state, made from the default when absent. */
export function toggledModule<K extends ModuleKey>(track: Track, key: K): Track {
  const present = track[key] as Modules[K] | undefined;
  const m = present ?? DEFAULTS[key]();
  return { ...track, [key]: { ...m, enabled: !(present?.enabled ?? false) } };
}

/** A slider change inside a module: the patch applied and the module switched on. */
export function patchedModule<K extends ModuleKey>(track: Track, key: K, patch: Partial<Modules[K]>): Track {
  return { ...track, [key]: { ...moduleOf(track, key), ...patch, enabled: true } };
}

/** "Low cut": 80 Hz when off, off when on. */
export function toggledLowCut(track: Track): Track {
  const eq = moduleOf(track, "eq");
  return { ...track, eq: { ...eq, highPassHz: eq.highPassHz === null ? 80 : null } };
}

/** One band's gain (band 0..3), switching the EQ on. */
export function withBandGain(track: Track, band: number, gainDb: number): Track {
  const eq = moduleOf(track, "eq");
  const bands = eq.bands.map((b, i) => (i === band ? { ...b, gainDb } : b));
  return { ...track, eq: { ...eq, bands, enabled: true } };
}

export type AmountModule = "comp" | "deesser" | "gate" | "delay" | "reverb";

/** The knob's amount (0..100); the compressor, de-esser and gate show 0 while absent. */
export function shownAmount(track: Track, key: AmountModule): number {
  switch (key) {
    case "comp":
      return track.comp ? clamp((-8 - track.comp.thresholdDb) / 22, 0, 1) * 100 : 0;
    case "deesser":
      return track.deesser ? clamp(track.deesser.amountDb / 10, 0, 1) * 100 : 0;
    case "gate":
      return track.gate ? clamp((track.gate.thresholdDb + 65) / 30, 0, 1) * 100 : 0;
    case "delay":
      return moduleOf(track, "delay").mix * 100;
    case "reverb":
      return moduleOf(track, "reverb").mix * 100;
  }
}

/** What setting the amount (0..100) writes into the module. */
export function amountPatch(key: AmountModule, amount: number): Partial<Modules[AmountModule]> {
  const a = clamp(amount, 0, 100) / 100;
  switch (key) {
    case "comp":
      return {
        thresholdDb: -8 - 22 * a,
        ratio: 1.5 + 4.5 * a,
        attackMs: 18 - 12 * a,
        releaseMs: 140 - 70 * a,
        makeupDb: 7 * a,
      };
    case "deesser":
      return { amountDb: 10 * a, thresholdDb: -18 - 22 * a };
    case "gate":
      return { thresholdDb: -65 + 30 * a, holdMs: 90 - 50 * a, rangeDb: 18 + 42 * a };
    case "delay":
    case "reverb":
      return { mix: a };
  }
}

export function withAmount(track: Track, key: AmountModule, amount: number): Track {
  return patchedModule(track, key, amountPatch(key, amount));
}

/** The knob's default amount. */
export const AMOUNT_DEFAULT: Record<AmountModule, number> = {
  comp: 45,
  deesser: 50,
  gate: 50,
  delay: 25,
  reverb: 25,
};

// ---- The rack's slider ("fx-slider").

export const SLIDER_WIDTH_FALLBACK = 180;

/** Thumb position 0..1 and the filled part [from, to] as fractions. */
export function sliderGeometry(
  value: number,
  min: number,
  max: number,
): { thumb: number; fillFrom: number; fillTo: number } {
  const span = max - min || 1;
  const thumb = clamp((value - min) / span, 0, 1);
  const zero = min <= 0 && max >= 0 ? (0 - min) / span : 0;
  return { thumb, fillFrom: Math.min(zero, thumb), fillTo: Math.max(zero, thumb) };
}

/** The value text: one decimal for dB, kHz and ":1", else whole; "%" when no unit is given. */
export function sliderText(value: number, unit?: string): string {
  const u = unit ?? "%";
  const oneDecimal = u === "dB" || u === "kHz" || u === ":1";
  const shown = oneDecimal ? value.toFixed(1) : String(Math.round(value));
  return `${shown === "-0.0" ? "0.0" : shown === "-0" ? "0" : shown} ${u}`;
}

export function sliderDragValue(start: number, dx: number, width: number, min: number, max: number): number {
  const w = width > 0 ? width : SLIDER_WIDTH_FALLBACK;
  return clamp(start + (dx / w) * (max - min), min, max);
}

export function sliderKeyValue(
  value: number,
  key: string,
  shift: boolean,
  min: number,
  max: number,
): number | undefined {
  const step = (max - min) / (shift ? 10 : 100);
  switch (key) {
    case "ArrowRight":
    case "ArrowUp":
      return clamp(value + step, min, max);
    case "ArrowLeft":
    case "ArrowDown":
      return clamp(value - step, min, max);
    case "Home":
      return min;
    case "End":
      return max;
    default:
      return undefined;
  }
}

// ---- Hosted plug-ins.

/** One installed effect as the core lists it. */
export interface InstalledUnit {
  name: string;
  vendor: string;
  componentType: string;
  componentSubType: string;
  manufacturer: string;
  version?: number;
  /** The plug-in standard: "lv2", or "audio-unit" (absent from older cores). */
  format?: string;
  hostable: boolean;
}

/** One parameter of a unit as the core describes it. */
export interface UnitParameter {
  id: number | string;
  name: string;
  unit: string;
  min: number;
  max: number;
  defaultValue: number;
  value: number;
  writable: boolean;
  logarithmic: boolean;
}

export function unitCodes(
  u: Pick<InstalledUnit, "componentType" | "componentSubType" | "manufacturer">,
): string {
  return [u.componentType, u.componentSubType, u.manufacturer].join(":");
}

/** Units whose "vendor name" contains the search text, ignoring case. */
export function filterUnits(units: readonly InstalledUnit[], search: string): InstalledUnit[] {
  const q = search.trim().toLowerCase();
  if (q === "") return [...units];
  return units.filter((u) => `${u.vendor} ${u.name}`.toLowerCase().includes(q));
}

/**
 * Missing, or (once the installed list is known) a plug-in slot whose codes match no installed
 * unit or only one that cannot be hosted.
 */
export function slotUnavailable(slot: PluginSlot, installed: readonly InstalledUnit[] | null): boolean {
  if (slot.missing) return true;
  if (!installed || !hostedSlotKind(slot.kind)) return false;
  const unit = installed.find(
    (u) =>
      u.componentType === slot.componentType &&
      u.componentSubType === slot.componentSubType &&
      u.manufacturer === slot.manufacturer,
  );
  return !unit || !unit.hostable;
}

/** "{track}-au-{n}" with the smallest n from the slot count + 1 that no slot uses. */
export function nextSlotId(track: Track): string {
  const used = new Set((track.pluginSlots ?? []).map((s) => s.id));
  let n = (track.pluginSlots ?? []).length + 1;
  while (used.has(`${track.id}-au-${n}`)) n += 1;
  return `${track.id}-au-${n}`;
}

export function newSlot(track: Track, unit: InstalledUnit, params: readonly UnitParameter[]): PluginSlot {
  const parameters: Record<string, number> = {};
  for (const p of params) parameters[String(p.id)] = p.value;
  return {
    id: nextSlotId(track),
    name: `${unit.vendor} · ${unit.name}`,
    kind: unit.format === "lv2" ? "lv2" : "audio-unit",
    enabled: true,
    missing: false,
    componentType: unit.componentType,
    componentSubType: unit.componentSubType,
    manufacturer: unit.manufacturer,
    parameters,
  };
}

function withSlots(track: Track, slots: PluginSlot[]): Track {
  return { ...track, pluginSlots: slots };
}

export function withSlotAdded(track: Track, slot: PluginSlot): Track {
  return withSlots(track, [...(track.pluginSlots ?? []), slot]);
}

export function withSlotRemoved(track: Track, slotId: string): Track {
  return withSlots(
    track,
    (track.pluginSlots ?? []).filter((s) => s.id !== slotId),
  );
}

export function withSlotToggled(track: Track, slotId: string): Track {
  return withSlots(
    track,
    (track.pluginSlots ?? []).map((s) => (s.id === slotId ? { ...s, enabled: !s.enabled } : s)),
  );
}

/** Swaps the slot with its neighbour (dir -1 up, +1 down); unchanged at the ends. */
export function withSlotMoved(track: Track, slotId: string, dir: -1 | 1): Track {
  const slots = [...(track.pluginSlots ?? [])];
  const i = slots.findIndex((s) => s.id === slotId);
  const j = i + dir;
  if (i < 0 || j < 0 || j >= slots.length) return track;
  [slots[i], slots[j]] = [slots[j]!, slots[i]!];
  return withSlots(track, slots);
}

export function withSlotParameter(track: Track, slotId: string, paramId: string, value: number): Track {
  return withSlots(
    track,
    (track.pluginSlots ?? []).map((s) =>
      s.id === slotId ? { ...s, parameters: { ...s.parameters, [paramId]: value } } : s,
    ),
  );
}

/** The parameter list with each stored value put in place of the answered one. */
export function withStoredValues(
  params: readonly UnitParameter[],
  stored: Record<string, number>,
): UnitParameter[] {
  return params.map((p) => {
    const v = stored[String(p.id)];
    return typeof v === "number" && Number.isFinite(v) ? { ...p, value: v } : p;
  });
}

export const PARAM_SLIDER_MAX = 1000;

function isLog(p: Pick<UnitParameter, "logarithmic" | "min" | "max">): boolean {
  return p.logarithmic && p.min > 0 && p.max > p.min;
}

/** A value's place on the 0..1000 slider. */
export function paramPosition(p: Pick<UnitParameter, "logarithmic" | "min" | "max">, value: number): number {
  if (isLog(p)) return (PARAM_SLIDER_MAX * Math.log(value / p.min)) / Math.log(p.max / p.min);
  return (PARAM_SLIDER_MAX * (value - p.min)) / Math.max(0.000000001, p.max - p.min);
}

/** The value at a slider position, clamped to the parameter's range. */
export function paramFromPosition(
  p: Pick<UnitParameter, "logarithmic" | "min" | "max">,
  pos: number,
): number {
  const f = pos / PARAM_SLIDER_MAX;
  const v = p.logarithmic && p.min > 0 ? p.min * Math.pow(p.max / p.min, f) : p.min + (p.max - p.min) * f;
  return clampParam(p, v);
}

export function clampParam(p: Pick<UnitParameter, "min" | "max">, v: number): number {
  return clamp(Number.isFinite(v) ? v : p.min, p.min, p.max);
}

export function paramStep(p: Pick<UnitParameter, "min" | "max">): number {
  return p.max - p.min <= 2 ? 0.001 : (p.max - p.min) / 1000;
}

/** The number field's text: six significant digits. */
export function paramText(value: number): string {
  return String(Number(value.toPrecision(6)));
}
