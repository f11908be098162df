// The document: plain, JSON-shaped records. Every editing operation builds new records for the
// parts it changes and shares the rest, so the document can be compared and snapshotted by its
// JSON text. Nothing here holds functions, cycles or platform objects.

export type TrackKind = "voice" | "music" | "ambience" | "fx";
export type FadeFamily = "cosine" | "linear";
export type DjFxKind = "filter" | "loop" | "echo" | "gate" | "tapeStop" | "spinBack" | "reverse";
export type AbChoice = "fixed" | "original";

export const DJ_FX_KINDS: readonly DjFxKind[] = [
  "filter",
  "loop",
  "echo",
  "gate",
  "tapeStop",
  "spinBack",
  "reverse",
];

export interface EqBand {
  freq: number;
  gainDb: number;
  q: number;
}
export interface EqSettings {
  enabled: boolean;
  highPassHz: number | null;
  bands: EqBand[];
}
export interface CompSettings {
  enabled: boolean;
  thresholdDb: number;
  ratio: number;
  attackMs: number;
  releaseMs: number;
  makeupDb: number;
}
export interface DeEsserSettings {
  enabled: boolean;
  freq: number;
  thresholdDb: number;
  amountDb: number;
}
export interface GateSettings {
  enabled: boolean;
  thresholdDb: number;
  holdMs: number;
  rangeDb: number;
}
export interface DelaySettings {
  enabled: boolean;
  timeMs: number;
  feedback: number;
  mix: number;
}
export interface ReverbSettings {
  enabled: boolean;
  roomsize: number;
  damp: number;
  mix: number;
}

export interface TrackPoint {
  t: number;
  v: number;
}
export interface Send {
  busId: string;
  gain: number;
  enabled: boolean;
}
/**
 * How a plug-in slot is hosted: "lv2" and "audio-unit" name a plug-in the core runs by its three
 * codes (an LV2 plug-in is recorded as "lv2"; projects written before that say "audio-unit" for
 * it too); "session" is a plug-in a session file named that this program cannot run.
 */
export type PluginSlotKind = "audio-unit" | "lv2" | "session";
export const PLUGIN_SLOT_KINDS: readonly PluginSlotKind[] = ["audio-unit", "lv2", "session"];
/** Whether the core can be asked to run the slot's plug-in. */
export function hostedSlotKind(kind: PluginSlotKind): boolean {
  return kind === "audio-unit" || kind === "lv2";
}
export interface PluginSlot {
  id: string;
  name: string;
  kind: PluginSlotKind;
  enabled: boolean;
  missing: boolean;
  componentType: string;
  componentSubType: string;
  manufacturer: string;
  parameters: Record<string, number>;
}

export interface Track {
  id: string;
  name: string;
  kind: string;
  tag: string;
  color: string;
  mute: boolean;
  solo: boolean;
  vol: number;
  pan: number;
  volPoints?: TrackPoint[];
  panPoints?: TrackPoint[];
  height?: number;
  eq?: EqSettings;
  comp?: CompSettings;
  deesser?: DeEsserSettings;
  gate?: GateSettings;
  delay?: DelaySettings;
  reverb?: ReverbSettings;
  recordArmed?: boolean;
  inputMonitor?: boolean;
  outputBusId?: string;
  sends?: Send[];
  pluginSlots?: PluginSlot[];
  clips: Clip[];
  /** Members of the track in the opened file that this build does not know (see `Doc.kept`). */
  kept?: Record<string, unknown>;
}

export interface GainPoint {
  t: number;
  g: number;
}
export interface PanPoint {
  t: number;
  p: number;
}
export interface CueMark {
  t: number;
  note?: string;
}
export interface DjFxSpan {
  id: string;
  kind: DjFxKind;
  start: number;
  dur: number;
  amount: number;
  beats?: number;
  roll?: boolean;
  up?: boolean;
  entry?: boolean;
}
export interface StretchOrigin {
  sourceId?: string;
  path: string;
  off: number;
  dur: number;
}
export interface ClipTone {
  lowDb: number;
  highDb: number;
}

export interface Clip {
  id: string;
  name: string;
  note?: string;
  color?: string;
  sourceId: string;
  start: number;
  off: number;
  dur: number;
  src: number;
  gain: number;
  eq?: ClipTone;
  fadeIn: number;
  fadeOut: number;
  fadeInCurve?: number;
  fadeOutCurve?: number;
  fadeInFamily?: FadeFamily;
  fadeOutFamily?: FadeFamily;
  autoFadeIn?: boolean;
  autoFadeOut?: boolean;
  loop?: boolean;
  muted?: boolean;
  locked?: boolean;
  groupId?: string;
  gainPoints?: GainPoint[];
  pan?: number;
  panPoints?: PanPoint[];
  marks?: CueMark[];
  fx?: DjFxSpan[];
  detectedBpm?: number;
  stretchRatio?: number;
  stretchOrigin?: StretchOrigin;
  takeGroupId?: string;
  takeNumber?: number;
  /** Members of the clip in the opened file that this build does not know (see `Doc.kept`). */
  kept?: Record<string, unknown>;
}

export interface SourceMeta {
  durationSec: number;
  channels: number;
  sampleRate: number;
}

/** What the core answers for a registered source. */
export interface SourceInfo extends SourceMeta {
  id: string;
  path: string;
  peaks: number[];
  peaksL?: number[];
  peaksR?: number[];
}

export interface SourceEntry extends SourceInfo {
  projectPath?: string;
  offline?: boolean;
  offlineExpected?: SourceMeta;
}

export interface Marker {
  id: string;
  t: number;
  name: string;
  color?: string;
}

export interface Tempo {
  bpm: number;
  numerator: number;
  denominator: number;
  subdivision: number;
  enabled: boolean;
  autoDetected: boolean;
  gridChosen?: boolean;
}

export interface Bus {
  id: string;
  name: string;
  color: string;
  mute: boolean;
  vol: number;
  pan: number;
  reverb?: ReverbSettings;
  delay?: DelaySettings;
}

export interface MasterSettings {
  compressor: CompSettings;
  tiltLowDb: number;
  tiltHighDb: number;
}

export interface Lineage {
  originalOf: Record<string, string>;
  repairedOf: Record<string, string>;
  fixedOf: Record<string, string>;
  currentFix: Record<string, string>;
  fixMatchVol: Record<string, number>;
}

export interface Doc extends Lineage {
  name: string;
  path: string | null;
  dirty: boolean;
  tracks: Track[];
  sources: Record<string, SourceEntry>;
  markers: Marker[];
  buses: Bus[];
  master: MasterSettings | null;
  masterGain: number;
  tempo: Tempo;
  abByTrack: Record<string, AbChoice>;
  /**
   * Members of an opened project file of this file version that this build does not know (a
   * newer build of the same version wrote them); written back unchanged on save.
   */
  kept?: Record<string, unknown>;
}

// ---------------------------------------------------------------------------------------------
// Ranges the document keeps.

export const TRACK_VOL_MAX = 2;
export const SEND_GAIN_MAX = 1.5;
export const TRACK_HEIGHT_DEFAULT = 116;
export const TRACK_HEIGHT_MIN = 56;
export const TRACK_HEIGHT_MAX = 600;
export const CLIP_GAIN_POINT_MAX = 8;
export const CLIP_PAN_POINT_MAX = 2;
export const FADE_CURVE_MAX = 3;
export const CLIP_TONE_MAX_DB = 24;
export const DJ_SPAN_MIN_DUR = 0.02;
export const DJ_BEATS_MIN = 1 / 32;
export const DJ_BEATS_MAX = 16;
/** A time lies inside a clip when it is further than this from both edges. */
export const EDGE_EPSILON = 1 / 48000;

export const CLIP_COLORS = ["#e5645a", "#e8b84c", "#6fbf73", "#5a9bd4", "#a07bd0"] as const;
export const MARKER_COLORS = CLIP_COLORS;
const TRACK_KINDS: TrackKind[] = ["voice", "music", "ambience", "fx"];
const TRACK_COLORS = ["#e8a87c", "#7fb0b8", "#9bbf9f", "#b89ad0"];
const BUS_COLORS = ["#6fd6c7", "#9a8ed0"];

export function clamp(x: number, lo: number, hi: number): number {
  return x < lo ? lo : x > hi ? hi : x;
}

export function isFiniteNumber(x: unknown): x is number {
  return typeof x === "number" && Number.isFinite(x);
}

// ---------------------------------------------------------------------------------------------
// Ids: one counter for the running page.

let idCounter = 0;

export function newId(prefix: string): string {
  idCounter += 1;
  return prefix + String(idCounter);
}

/**
 * Moves the counter past the number carried by an id read back from a file ("bus7", "g12",
 * "take3", "fx40"), so ids minted later cannot collide with it.
 */
export function reserveId(id: string): void {
  const m = /(\d+)$/.exec(id);
  if (!m) return;
  const n = Number(m[1]);
  if (Number.isSafeInteger(n) && n > idCounter) idCounter = n;
}

/** Only for tests that need predictable ids. */
export function resetIdCounterForTests(value = 0): void {
  idCounter = value;
}

// ---------------------------------------------------------------------------------------------
// Defaults.

export const TEMPO_DEFAULTS: Readonly<Tempo> = Object.freeze({
  bpm: 120,
  numerator: 4,
  denominator: 4,
  subdivision: 2,
  enabled: false,
  autoDetected: false,
});

export function defaultTempo(): Tempo {
  return { ...TEMPO_DEFAULTS };
}

export function emptyLineage(): Lineage {
  return { originalOf: {}, repairedOf: {}, fixedOf: {}, currentFix: {}, fixMatchVol: {} };
}

/** `nameText` formats the default track name for position n (from 1). */
export function newTrack(index: number, name?: string, nameText?: (n: number) => string): Track {
  const p = ((index % 4) + 4) % 4;
  const kind = TRACK_KINDS[p]!;
  return {
    id: newId("t"),
    name: name ?? (nameText ? nameText(index + 1) : `Track ${index + 1}`),
    kind,
    tag: kind,
    color: TRACK_COLORS[p]!,
    mute: false,
    solo: false,
    vol: 1,
    pan: 0,
    clips: [],
  };
}

export function defaultTracks(nameText?: (n: number) => string): Track[] {
  return [0, 1, 2].map((i) => newTrack(i, undefined, nameText));
}

export function newProject(name: string, nameText?: (n: number) => string): Doc {
  return {
    name,
    path: null,
    dirty: false,
    tracks: defaultTracks(nameText),
    sources: {},
    markers: [],
    buses: [],
    master: null,
    masterGain: 1,
    tempo: defaultTempo(),
    abByTrack: {},
    ...emptyLineage(),
  };
}

export function firstUseEq(): EqSettings {
  return {
    enabled: true,
    highPassHz: null,
    bands: [120, 1000, 3500, 10000].map((freq) => ({ freq, gainDb: 0, q: 0.9 })),
  };
}
export function firstUseComp(): CompSettings {
  return { enabled: true, thresholdDb: -18, ratio: 3, attackMs: 12, releaseMs: 80, makeupDb: 0 };
}
export function firstUseDeEsser(): DeEsserSettings {
  return { enabled: true, freq: 6000, thresholdDb: -30, amountDb: 6 };
}
export function firstUseGate(): GateSettings {
  return { enabled: true, thresholdDb: -45, holdMs: 40, rangeDb: 60 };
}
export function firstUseDelay(): DelaySettings {
  return { enabled: true, timeMs: 250, feedback: 0.3, mix: 0.25 };
}
export function firstUseReverb(): ReverbSettings {
  return { enabled: true, roomsize: 0.6, damp: 0.4, mix: 0.25 };
}

/** What the automatic mastering switch sets. */
export function autoMasterSettings(): MasterSettings {
  return {
    compressor: {
      enabled: true,
      thresholdDb: -16,
      ratio: 1.5,
      attackMs: 30,
      releaseMs: 200,
      makeupDb: 1.5,
    },
    tiltLowDb: 0.5,
    tiltHighDb: 1,
  };
}

/** A new bus; `existing` is the number of buses before it. */
export function newBus(existing: number, nameText?: (n: number) => string): Bus {
  return {
    id: newId("bus"),
    name: nameText ? nameText(existing + 1) : `Bus ${existing + 1}`,
    color: BUS_COLORS[existing % 2]!,
    mute: false,
    vol: 1,
    pan: 0,
  };
}

// ---------------------------------------------------------------------------------------------
// Laws shared by several views and operations.

export function fadeGain(x: number, curve = 0, family: string = "cosine"): number {
  const c = clamp(Number.isNaN(x) ? 0 : x, 0, 1);
  const m = family === "linear" ? c : Math.sin((c * Math.PI) / 2);
  return curve === 0 ? m : Math.pow(m, Math.exp(curve * 1.2));
}

export function clampBpm(bpm: number): number {
  return Number.isFinite(bpm) ? clamp(bpm, 40, 240) : 120;
}

export function beatLength(tempo: Tempo): number {
  return (60 / clampBpm(tempo.bpm)) * (4 / tempo.denominator);
}

export function gridStep(tempo: Tempo): number {
  return beatLength(tempo) / tempo.subdivision;
}

export function barLength(tempo: Tempo): number {
  return beatLength(tempo) * Math.max(1, tempo.numerator);
}

export function gridPosition(t: number, tempo: Tempo): { bar: number; beat: number; sub: number } {
  const c = Math.max(0, Math.round(t / gridStep(tempo)));
  const m = tempo.numerator * tempo.subdivision;
  return {
    bar: Math.floor(c / m) + 1,
    beat: Math.floor((c % m) / tempo.subdivision) + 1,
    sub: (c % tempo.subdivision) + 1,
  };
}

export function foldTempo(bpm: number, reference: number): number {
  let best = bpm;
  let bestDist = Infinity;
  for (const cand of [bpm / 2, bpm, bpm * 2]) {
    if (cand < 40 || cand > 240) continue;
    const d = Math.abs(cand - reference);
    if (d < bestDist) {
      best = cand;
      bestDist = d;
    }
  }
  return best;
}

export function tempoMatchRatio(clipBpm: number, projectBpm: number): number {
  return clamp(foldTempo(clipBpm, projectBpm) / clampBpm(projectBpm), 0.5, 2);
}

export function stretchRatioOf(newLength: number, oldLength: number): number | undefined {
  if (!(Number.isFinite(newLength) && Number.isFinite(oldLength))) return undefined;
  if (newLength <= 0 || oldLength <= 0) return undefined;
  const r = newLength / oldLength;
  return r >= 0.5 && r <= 2 ? r : undefined;
}

export function sampleRateOrDefault(rate: number): number {
  return Number.isFinite(rate) && rate > 0 ? Math.round(rate) : 48000;
}

export function snapToSample(t: number, rate: number): number {
  if (!Number.isFinite(t)) return 0;
  const r = sampleRateOrDefault(rate);
  return Math.round(t * r) / r;
}

export function sameSample(a: number, b: number, rate: number): boolean {
  return Math.abs(a - b) < 0.5 / sampleRateOrDefault(rate);
}

export function sourceTimeOf(t: number, clip: Pick<Clip, "off" | "start">): number {
  return clip.off + (t - clip.start);
}

export function clipEnd(clip: Pick<Clip, "start" | "dur">): number {
  return clip.start + clip.dur;
}

export function loopLength(clip: Pick<Clip, "loop" | "src" | "off">): number {
  return clip.loop ? Math.max(0, clip.src - clip.off) : 0;
}

export function gainText(gain: number): string {
  if (!(gain > 0.001)) return "-∞";
  const db = 20 * Math.log10(gain);
  const text = db.toFixed(1);
  return db >= 0 ? "+" + text : text;
}

export function parseDb(text: string): number | undefined {
  const s = text.trim().toUpperCase().replace(/\s+/g, "").replace(/−/g, "-").replace(/,/g, ".");
  if (s === "") return undefined;
  if (s === "-INF" || s === "-∞" || s === "-INFINITY") return 0;
  const m = /^([+-]?(?:\d+\.?\d*|\.\d+))(?:DB)?$/.exec(s);
  if (!m) return undefined;
  const db = Number(m[1]);
  if (!Number.isFinite(db)) return undefined;
  if (db <= -60) return 0;
  return clamp(Math.pow(10, db / 20), 0, 2);
}

export function panText(pan: number): string {
  if (Math.abs(pan) <= 0.005) return "C";
  return (pan < 0 ? "L" : "R") + String(Math.round(Math.abs(pan) * 100));
}

export function parsePan(text: string): number | undefined {
  const s = text.trim().toUpperCase().replace(/\s+/g, "").replace(/−/g, "-");
  if (s === "") return undefined;
  if (s === "C" || s === "0") return 0;
  const m = /^([LR])?([+-]?(?:\d+[.,]?\d*|[.,]\d+))%?([LR])?$/.exec(s);
  if (!m || (m[1] && m[3])) return undefined;
  const n = Number(m[2]!.replace(",", "."));
  if (!Number.isFinite(n)) return undefined;
  const letter = m[1] ?? m[3];
  const mag = Math.abs(n) / 100;
  const signed = letter === "L" ? -mag : letter === "R" ? mag : n < 0 ? -mag : mag;
  return clamp(signed, -1, 1);
}

const MARK_REACH = 0.05;

export function markNear(marks: readonly CueMark[] | undefined, t: number): number {
  let best = -1;
  let bestDist = Infinity;
  (marks ?? []).forEach((m, i) => {
    const d = Math.abs(m.t - t);
    // "<=" lets the later of two equally near marks win.
    if (d <= MARK_REACH && d <= bestDist) {
      best = i;
      bestDist = d;
    }
  });
  return best;
}

export function toggleMark(marks: readonly CueMark[] | undefined, t: number): CueMark[] {
  const list = marks ?? [];
  const i = markNear(list, t);
  if (i >= 0) return list.filter((_, j) => j !== i);
  return [...list, { t }].sort((a, b) => a.t - b.t);
}

// ---------------------------------------------------------------------------------------------
// Curves.

function curveAt<P>(
  points: readonly P[],
  t: number,
  time: (p: P) => number,
  value: (p: P) => number,
): number {
  const first = points[0]!;
  if (t <= time(first)) return value(first);
  const last = points[points.length - 1]!;
  if (t >= time(last)) return value(last);
  for (let i = 1; i < points.length; i++) {
    const b = points[i]!;
    if (t < time(b)) {
      const a = points[i - 1]!;
      const span = time(b) - time(a);
      if (span <= 0) return value(b);
      return value(a) + ((value(b) - value(a)) * (t - time(a))) / span;
    }
  }
  return value(last);
}

/** Value of a track curve at a time: 1 (volume) or 0 (pan) without points. */
export function trackCurveAt(points: readonly TrackPoint[] | undefined, t: number, neutral: number): number {
  if (!points || points.length === 0) return neutral;
  return curveAt(
    points,
    t,
    (p) => p.t,
    (p) => p.v,
  );
}

export function clipGainAt(points: readonly GainPoint[], x: number): number {
  return curveAt(
    points,
    x,
    (p) => p.t,
    (p) => p.g,
  );
}

export function clipPanAt(points: readonly PanPoint[], x: number): number {
  return curveAt(
    points,
    x,
    (p) => p.t,
    (p) => p.p,
  );
}

// ---------------------------------------------------------------------------------------------
// Snapshot members: what undo keeps and what sets the dirty flag.

export interface DocContent {
  tracks: Track[];
  markers: Marker[];
  abByTrack: Record<string, AbChoice>;
  master: MasterSettings | null;
  masterGain: number;
  tempo: Tempo;
  buses: Bus[];
}

export function contentOf(doc: Doc): DocContent {
  return {
    tracks: doc.tracks,
    markers: doc.markers,
    abByTrack: doc.abByTrack,
    master: doc.master,
    masterGain: doc.masterGain,
    tempo: doc.tempo,
    buses: doc.buses,
  };
}

/** Whether a change from `before` to `after` makes the document dirty. */
export function changesMakeDirty(before: Doc, after: Doc): boolean {
  return (
    before.tracks !== after.tracks ||
    before.markers !== after.markers ||
    before.tempo !== after.tempo ||
    before.buses !== after.buses ||
    before.masterGain !== after.masterGain ||
    before.master !== after.master
  );
}
