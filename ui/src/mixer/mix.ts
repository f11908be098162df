// The mixer's rules without a view: fader and pan gestures, the typed fields, which meter a
// strip shows, and the track and bus records a mixer control builds. Every function is pure; the
// view keeps only the value shown during a drag and hands finished records to the document core.

import { clamp, parseDb, SEND_GAIN_MAX, type Bus, type Doc, type Track } from "../document/model";
import { addBus, removeBus } from "../document/ops";
import { TRACK_SETTINGS_LABEL, trackSettingsKey, withTrack } from "../document/trackOps";

export { TRACK_SETTINGS_LABEL, trackSettingsKey, withTrack };
import type { MasterMeter } from "../audio/transport";

export const FADER_TRAVEL_PX = 150;
export const FADER_TRAVEL_FINE_PX = 600;
export const PAN_TRAVEL_PX = 120;
export const PAN_TRAVEL_FINE_PX = 480;
/** A drag that moved the value by no more than this commits nothing. */
export const UNCHANGED_EPS = 0.0000001;
export const METER_CLIP_LEVEL = 0.99;
/** Points of a volume curve this near the playhead are replaced by a written one. */
export const WRITE_REACH_SEC = 0.05;

export const BUS_SETTINGS_LABEL = "history.busSettings";
export const busSettingsKey = (busId: string) => "bus:" + busId;

/** The fader value after a vertical drag of dy pixels (downwards positive) from `start`. */
export function faderDragValue(start: number, dy: number, max: number, fine: boolean): number {
  const travel = fine ? FADER_TRAVEL_FINE_PX : FADER_TRAVEL_PX;
  return clamp(start - (dy / travel) * max, 0, max);
}

/** The value a key gives a focused fader, or undefined for a key the fader does not use. */
export function faderKeyValue(value: number, key: string, shift: boolean, max: number): number | undefined {
  const step = shift ? 0.1 : 0.01;
  switch (key) {
    case "ArrowUp":
    case "ArrowRight":
      return clamp(value + step, 0, max);
    case "ArrowDown":
    case "ArrowLeft":
      return clamp(value - step, 0, max);
    case "Home":
      return 0;
    case "End":
      return clamp(1, 0, max);
    default:
      return undefined;
  }
}

/** The pan after a drag: right or up pans right. */
export function panDragValue(start: number, dx: number, dy: number, fine: boolean): number {
  const travel = fine ? PAN_TRAVEL_FINE_PX : PAN_TRAVEL_PX;
  return clamp(start + (dx - dy) / travel, -1, 1);
}

/** The pan dot's left edge in percent of the control's width. */
export function panDotPercent(pan: number): number {
  return 50 + 42 * clamp(pan, -1, 1);
}

/** Whether a drag that started at `start` and ended at `end` changes anything. */
export function dragChanged(start: number, end: number): boolean {
  return Math.abs(end - start) > UNCHANGED_EPS;
}

/** The gain a typed dB text commits, or undefined when the text means no change. */
export function typedGain(text: string, max: number): number | undefined {
  const g = parseDb(text);
  return g === undefined ? undefined : clamp(g, 0, max);
}

/** Whether the track is heard: not muted, and either nothing is soloed or it is. */
export function audible(track: Pick<Track, "mute" | "solo">, anySolo: boolean): boolean {
  return !track.mute && (!anySolo || track.solo);
}

/** A track strip's meter level: its entry in `meters` at its place in `meterOrder`. */
export function trackMeterLevel(
  track: Pick<Track, "id" | "mute" | "solo">,
  anySolo: boolean,
  meters: readonly number[],
  meterOrder: readonly string[],
  playing: boolean,
): number {
  if (!playing || !audible(track, anySolo)) return 0;
  const i = meterOrder.indexOf(track.id);
  if (i < 0) return 0;
  const v = meters[i];
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function masterMeterLevel(meter: Pick<MasterMeter, "l" | "r">, playing: boolean): number {
  return playing ? Math.max(meter.l, meter.r) : 0;
}

/**
 * The meter's height in percent, whether it shows red, and whether the level went over full
 * scale (the engine reads its peaks before the output's clamp, so an over reads above 1).
 */
export function meterShape(level: number): { pct: number; clip: boolean; over: boolean } {
  const v = Number.isFinite(level) ? level : 0;
  return { pct: clamp(v, 0, 1) * 100, clip: v >= METER_CLIP_LEVEL, over: v > 1 };
}

/** The fader's value text for assistive technology: the dB text and " dB". */
export function faderSliderValue(value: number, max: number): number {
  return Math.round(100 * clamp(value, 0, max));
}

// ---- Records the controls build.

/** The track with its send to `busId` replaced (appended after the other sends). */
export function withSend(track: Track, busId: string, gain: number, fromField = false): Track {
  const g = clamp(Number.isFinite(gain) ? gain : 0, 0, SEND_GAIN_MAX);
  const enabled = fromField ? g > 0.001 : g > 0;
  const others = (track.sends ?? []).filter((s) => s.busId !== busId);
  return { ...track, sends: [...others, { busId, gain: g, enabled }] };
}

/** The slider value of a send: its gain when enabled, else 0. */
export function sendValue(track: Track, busId: string): number {
  const s = track.sends?.find((x) => x.busId === busId);
  return s && s.enabled ? s.gain : 0;
}

/** The track routed to a bus, or back to the master when `busId` is empty. */
export function withOutput(track: Track, busId: string): Track {
  const next = { ...track };
  if (busId) next.outputBusId = busId;
  else delete next.outputBusId;
  return next;
}

/** "RV": off keeps the settings; on always starts from the shared reverb's defaults. */
export function toggledBusReverb(bus: Bus): Bus {
  if (bus.reverb?.enabled) return { ...bus, reverb: { ...bus.reverb, enabled: false } };
  return { ...bus, reverb: { enabled: true, roomsize: 0.6, damp: 0.4, mix: 0.25 } };
}

/**
 * A committed volume while automation write is on and the transport plays: `vol` stays, and the
 * move lands in the volume curve as one point at the playhead.
 */
export function writtenVolume(track: Track, newVol: number, playhead: number): Track {
  const v = track.vol <= 1e-6 ? 1 : Math.min(2, newVol / track.vol);
  const kept = (track.volPoints ?? []).filter((p) => Math.abs(p.t - playhead) > WRITE_REACH_SEC);
  const volPoints = [...kept, { t: playhead, v }].sort((a, b) => a.t - b.t);
  return { ...track, volPoints };
}

export function withBus(doc: Doc, next: Bus): Doc {
  let found = false;
  const buses = doc.buses.map((b) => {
    if (b.id !== next.id) return b;
    found = true;
    return next;
  });
  return found ? { ...doc, buses } : doc;
}

export function addMixerBus(doc: Doc, nameText: (n: number) => string): Doc {
  return addBus(doc, { nameText });
}

export { removeBus };
