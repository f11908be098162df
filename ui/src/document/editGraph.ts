// Flattens the document into the edit graph the engine plays: tracks in display order with their
// clips, DJ spans at their shown positions, automation, effect modules, sends, buses and master.
// Only what the engine needs goes in, so view-only changes (a colour, a lane height) produce the
// same text and are never sent.

import { clipSongBeat, projectBeat, shownSpan, type BeatAnalysis } from "./djPlacement";
import {
  hostedSlotKind,
  type Bus,
  type Clip,
  type Doc,
  type MasterSettings,
  type PluginSlot,
  type Track,
} from "./model";

export interface GraphClip {
  id: string;
  sourceId: string;
  start: number;
  off: number;
  dur: number;
  gain: number;
  eqLowDb: number;
  eqHighDb: number;
  fadeIn: number;
  fadeOut: number;
  fadeInCurve: number;
  fadeOutCurve: number;
  fadeInFamily: string;
  fadeOutFamily: string;
  loop: boolean;
  muted: boolean;
  gainPoints: { t: number; g: number }[];
  pan: number;
  panPoints: { t: number; p: number }[];
  loopLen: number;
}

export interface GraphSpan {
  clip?: string;
  kind: string;
  start: number;
  dur: number;
  amount: number;
  unit: number;
  roll: boolean;
  up: boolean;
  entry: boolean;
}

export interface GraphAudioUnit {
  componentType: string;
  componentSubType: string;
  manufacturer: string;
  parameters: Record<string, number>;
}

export interface GraphTrack {
  vol: number;
  pan: number;
  mute: boolean;
  solo: boolean;
  volPoints: { t: number; v: number }[];
  panPoints: { t: number; v: number }[];
  eqEnabled: boolean;
  highPassHz: number | null;
  bands: { freq: number; gainDb: number; q: number }[];
  compressor: Record<string, number> | null;
  deesser: Record<string, number> | null;
  gate: Record<string, number> | null;
  delay: Record<string, number> | null;
  reverb: Record<string, number> | null;
  audioUnits: GraphAudioUnit[];
  outputBusId: string | null;
  sends: { busId: string; gain: number; enabled: boolean }[];
  clips: GraphClip[];
  fx: GraphSpan[];
}

export interface GraphBus {
  id: string;
  vol: number;
  pan: number;
  mute: boolean;
  delay: Record<string, number> | null;
  reverb: Record<string, number> | null;
}

export interface EditGraph {
  master: Record<string, unknown> | null;
  buses: GraphBus[];
  tracks: GraphTrack[];
}

export type GraphInput = Pick<Doc, "tracks" | "buses" | "master" | "tempo">;
type Analyses = Readonly<Record<string, BeatAnalysis>>;

function masterDef(m: MasterSettings | null): EditGraph["master"] {
  if (!m) return null;
  const c = m.compressor;
  return {
    compressor: {
      thresholdDb: c.thresholdDb,
      ratio: c.ratio,
      attackMs: c.attackMs,
      releaseMs: c.releaseMs,
      makeupDb: c.makeupDb,
    },
    tiltLowDb: m.tiltLowDb,
    tiltHighDb: m.tiltHighDb,
  };
}

type Delayish = { enabled: boolean; timeMs: number; feedback: number; mix: number } | undefined;
type Reverbish = { enabled: boolean; roomsize: number; damp: number; mix: number } | undefined;

const delayDef = (d: Delayish) =>
  d?.enabled ? { timeMs: d.timeMs, feedback: d.feedback, mix: d.mix } : null;
const reverbDef = (r: Reverbish) => (r?.enabled ? { roomsize: r.roomsize, damp: r.damp, mix: r.mix } : null);

function busDef(b: Bus): GraphBus {
  return {
    id: b.id,
    vol: b.vol,
    pan: b.pan,
    mute: b.mute,
    delay: delayDef(b.delay),
    reverb: reverbDef(b.reverb),
  };
}

/** Only enabled, present plug-ins with three four-character codes reach the engine. */
function sendsAudioUnit(s: PluginSlot): boolean {
  return (
    hostedSlotKind(s.kind) &&
    s.enabled &&
    !s.missing &&
    [s.componentType, s.componentSubType, s.manufacturer].every(
      (code) => typeof code === "string" && [...code].length === 4,
    )
  );
}

function clipDef(c: Clip): GraphClip {
  return {
    id: c.id,
    sourceId: c.sourceId,
    start: c.start,
    off: c.off,
    dur: c.dur,
    gain: c.gain,
    eqLowDb: c.eq?.lowDb ?? 0,
    eqHighDb: c.eq?.highDb ?? 0,
    fadeIn: c.fadeIn,
    fadeOut: c.fadeOut,
    fadeInCurve: c.fadeInCurve ?? 0,
    fadeOutCurve: c.fadeOutCurve ?? 0,
    fadeInFamily: c.fadeInFamily ?? "cosine",
    fadeOutFamily: c.fadeOutFamily ?? "cosine",
    loop: c.loop ?? false,
    muted: c.muted ?? false,
    gainPoints: c.gainPoints ?? [],
    pan: c.pan ?? 0,
    panPoints: c.panPoints ?? [],
    loopLen: c.loop ? Math.max(0, c.src - c.off) : 0,
  };
}

function trackSpans(t: Track, doc: GraphInput, analyses: Analyses): GraphSpan[] {
  const placed: { span: GraphSpan; order: number }[] = [];
  let order = 0;
  const projBeat = projectBeat(doc.tempo);
  for (const c of t.clips) {
    if (c.muted || !c.fx) continue;
    const songBeat = clipSongBeat(c, analyses[c.sourceId]);
    const beat = songBeat ? songBeat.len : projBeat;
    const beatLen = Number.isFinite(beat) && beat > 0 ? beat : 0;
    for (const s of c.fx) {
      order += 1;
      const shown = shownSpan(c, s);
      if (!shown) continue;
      const span = {} as GraphSpan;
      if (c.id !== "") span.clip = c.id;
      Object.assign(span, {
        kind: s.kind,
        start: shown.start,
        dur: shown.dur,
        amount: s.amount,
        unit: (s.beats ?? 0) * beatLen,
        roll: s.roll ?? false,
        up: s.up ?? false,
        entry: s.entry ?? false,
      });
      placed.push({ span, order });
    }
  }
  placed.sort((a, b) => a.span.start - b.span.start || a.span.dur - b.span.dur || a.order - b.order);
  return placed.map((p) => p.span);
}

function trackDef(t: Track, doc: GraphInput, analyses: Analyses): GraphTrack {
  const comp = t.comp?.enabled
    ? {
        thresholdDb: t.comp.thresholdDb,
        ratio: t.comp.ratio,
        attackMs: t.comp.attackMs,
        releaseMs: t.comp.releaseMs,
        makeupDb: t.comp.makeupDb,
      }
    : null;
  const deesser = t.deesser?.enabled
    ? { freq: t.deesser.freq, thresholdDb: t.deesser.thresholdDb, amountDb: t.deesser.amountDb }
    : null;
  const gate = t.gate?.enabled
    ? { thresholdDb: t.gate.thresholdDb, holdMs: t.gate.holdMs, rangeDb: t.gate.rangeDb }
    : null;
  return {
    vol: t.vol,
    pan: t.pan,
    mute: t.mute,
    solo: t.solo,
    volPoints: t.volPoints ?? [],
    panPoints: t.panPoints ?? [],
    eqEnabled: t.eq?.enabled ?? false,
    highPassHz: t.eq?.highPassHz ?? null,
    bands: (t.eq?.bands ?? []).map((b) => ({ freq: b.freq, gainDb: b.gainDb, q: b.q })),
    compressor: comp,
    deesser,
    gate,
    delay: delayDef(t.delay),
    reverb: reverbDef(t.reverb),
    audioUnits: (t.pluginSlots ?? []).filter(sendsAudioUnit).map((s) => ({
      componentType: s.componentType,
      componentSubType: s.componentSubType,
      manufacturer: s.manufacturer,
      parameters: s.parameters ?? {},
    })),
    outputBusId: t.outputBusId ?? null,
    sends: (t.sends ?? []).map((s) => ({ busId: s.busId, gain: s.gain, enabled: s.enabled })),
    clips: t.clips.map(clipDef),
    fx: trackSpans(t, doc, analyses),
  };
}

export function buildEditGraph(doc: GraphInput, analyses: Analyses = {}): EditGraph {
  return {
    master: masterDef(doc.master),
    buses: doc.buses.map(busDef),
    tracks: doc.tracks.map((t) => trackDef(t, doc, analyses)),
  };
}
