// Readers for the effect, bus-module, master and plug-in records of a project file. A record
// that is absent (or null) stays absent; a member that is absent takes its first-use value; a
// record or member of a wrong type cannot be repaired and throws, so the whole apply fails and
// the open document stays as it was. Values are left to the clamps of the engine.

import {
  autoMasterSettings,
  firstUseComp,
  firstUseDeEsser,
  firstUseDelay,
  firstUseEq,
  firstUseGate,
  firstUseReverb,
  isFiniteNumber,
  newId,
  PLUGIN_SLOT_KINDS,
  type CompSettings,
  type DeEsserSettings,
  type DelaySettings,
  type EqBand,
  type EqSettings,
  type GateSettings,
  type MasterSettings,
  type PluginSlot,
  type ReverbSettings,
} from "../document/model";

type Json = unknown;
type Obj = Record<string, Json>;

/** Most bands an equaliser record may hold (the engine's limit). */
export const EQ_BANDS_MAX = 64;
/** Most plug-in slots a track may hold (the engine's limit). */
export const PLUGIN_SLOTS_MAX = 16;

function isObj(v: Json): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function fail(where: string, what: string): never {
  throw new Error(`project ${where} ${what}`);
}

function objectAt(v: Json, where: string): Obj {
  if (!isObj(v)) fail(where, "is not an object");
  return v;
}

function numberAt(o: Obj, key: string, fallback: number, where: string): number {
  const v = o[key];
  if (v === undefined) return fallback;
  if (!isFiniteNumber(v)) fail(where, `member ${key} is not a number`);
  return v;
}

function boolAt(o: Obj, key: string, fallback: boolean, where: string): boolean {
  const v = o[key];
  if (v === undefined) return fallback;
  if (typeof v !== "boolean") fail(where, `member ${key} is not true or false`);
  return v;
}

function stringAt(o: Obj, key: string, fallback: string | undefined, where: string): string {
  const v = o[key];
  if (v === undefined) {
    if (fallback === undefined) fail(where, `has no ${key}`);
    return fallback;
  }
  if (typeof v !== "string") fail(where, `member ${key} is not text`);
  return v;
}

/** A record with numeric members and `enabled`, each missing one taken from `first`. */
function readFlat<T extends { enabled: boolean }>(v: Json, first: T, where: string): T | undefined {
  if (v === undefined || v === null) return undefined;
  const o = objectAt(v, where);
  const out = { ...first };
  for (const key of Object.keys(first) as (keyof T & string)[]) {
    if (key === "enabled") out.enabled = boolAt(o, key, first.enabled, where);
    else (out as Record<string, unknown>)[key] = numberAt(o, key, first[key] as number, where);
  }
  return out;
}

export function readEq(v: Json, where = "eq"): EqSettings | undefined {
  if (v === undefined || v === null) return undefined;
  const o = objectAt(v, where);
  const first = firstUseEq();
  const hp = o.highPassHz;
  let highPassHz: number | null = first.highPassHz;
  if (hp === null) highPassHz = null;
  else if (hp !== undefined) {
    if (!isFiniteNumber(hp)) fail(where, "member highPassHz is not a number or null");
    highPassHz = hp;
  }
  let bands: EqBand[] = first.bands;
  if (o.bands !== undefined) {
    if (!Array.isArray(o.bands)) fail(where, "member bands is not a list");
    if (o.bands.length > EQ_BANDS_MAX) fail(where, `has more than ${EQ_BANDS_MAX} bands`);
    bands = o.bands.map((b, i) => {
      const bw = `${where} band ${i + 1}`;
      const bo = objectAt(b, bw);
      const fb = first.bands[i] ?? { freq: 1000, gainDb: 0, q: 0.9 };
      return {
        freq: numberAt(bo, "freq", fb.freq, bw),
        gainDb: numberAt(bo, "gainDb", fb.gainDb, bw),
        q: numberAt(bo, "q", fb.q, bw),
      };
    });
  }
  return { enabled: boolAt(o, "enabled", first.enabled, where), highPassHz, bands };
}

export const readComp = (v: Json, where = "comp"): CompSettings | undefined =>
  readFlat(v, firstUseComp(), where);
export const readDeEsser = (v: Json, where = "deesser"): DeEsserSettings | undefined =>
  readFlat(v, firstUseDeEsser(), where);
export const readGate = (v: Json, where = "gate"): GateSettings | undefined =>
  readFlat(v, firstUseGate(), where);
export const readDelay = (v: Json, where = "delay"): DelaySettings | undefined =>
  readFlat(v, firstUseDelay(), where);
export const readReverb = (v: Json, where = "reverb"): ReverbSettings | undefined =>
  readFlat(v, firstUseReverb(), where);

/** The master record: absent or null is no master chain. */
export function readMasterRecord(v: Json): MasterSettings | null {
  if (v === undefined || v === null) return null;
  const o = objectAt(v, "master");
  const first = autoMasterSettings();
  const compressor =
    o.compressor === undefined
      ? first.compressor
      : readFlat(o.compressor, first.compressor, "master compressor");
  return {
    compressor: compressor ?? first.compressor,
    tiltLowDb: numberAt(o, "tiltLowDb", first.tiltLowDb, "master"),
    tiltHighDb: numberAt(o, "tiltHighDb", first.tiltHighDb, "master"),
  };
}

/** One plug-in slot; the three component codes have no first-use value and must be there. */
export function readPluginSlot(v: Json, where = "plug-in slot"): PluginSlot {
  const o = objectAt(v, where);
  const text = stringAt(o, "kind", "audio-unit", where);
  const kind = PLUGIN_SLOT_KINDS.find((k) => k === text);
  if (kind === undefined) fail(where, `kind ${JSON.stringify(text)} is unknown`);
  const parameters: Record<string, number> = {};
  if (o.parameters !== undefined) {
    const p = objectAt(o.parameters, `${where} parameters`);
    for (const [key, value] of Object.entries(p)) {
      if (!isFiniteNumber(value)) fail(where, `parameter ${key} is not a number`);
      parameters[key] = value;
    }
  }
  return {
    id: stringAt(o, "id", newId("p"), where),
    name: stringAt(o, "name", "", where),
    kind,
    enabled: boolAt(o, "enabled", true, where),
    missing: boolAt(o, "missing", false, where),
    componentType: stringAt(o, "componentType", undefined, where),
    componentSubType: stringAt(o, "componentSubType", undefined, where),
    manufacturer: stringAt(o, "manufacturer", undefined, where),
    parameters,
  };
}

export function readPluginSlots(v: Json): PluginSlot[] | undefined {
  if (v === undefined || v === null) return undefined;
  if (!Array.isArray(v)) fail("pluginSlots", "is not a list");
  if (v.length > PLUGIN_SLOTS_MAX) fail("pluginSlots", `has more than ${PLUGIN_SLOTS_MAX} slots`);
  const slots = v.map((s, i) => readPluginSlot(s, `plug-in slot ${i + 1}`));
  return slots.length > 0 ? slots : undefined;
}
