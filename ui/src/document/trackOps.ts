// Track-level operations behind the track headers and the track menu: settings changes, solo,
// record arm, removing, duplicating and reordering tracks, the fader's and the pan knob's laws,
// and writing a fader move into the track's volume curve. Pure functions over the document.

import { clamp, newId, type Doc, type Track, type TrackPoint } from "./model";
import { commit } from "./ops";

function mapTrack(doc: Doc, id: string, change: (t: Track) => Track): Doc {
  let changed = false;
  const tracks = doc.tracks.map((t) => {
    if (t.id !== id) return t;
    const next = change(t);
    changed ||= next !== t;
    return next;
  });
  return changed ? commit(doc, { ...doc, tracks }) : doc;
}

/** A track settings change: the record replaced by the changed one. */
export function changeTrack(doc: Doc, args: { trackId: string; change: Partial<Track> }): Doc {
  return mapTrack(doc, args.trackId, (t) => {
    const keys = Object.keys(args.change) as (keyof Track)[];
    if (keys.every((k) => t[k] === args.change[k])) return t;
    return { ...t, ...args.change };
  });
}

/** The "S" button: this track's solo toggles. */
export function toggleSolo(doc: Doc, args: { trackId: string }): Doc {
  return mapTrack(doc, args.trackId, (t) => ({ ...t, solo: !t.solo }));
}

/** The transport's solo button: every solo off. */
export function clearSolo(doc: Doc): Doc {
  if (!doc.tracks.some((t) => t.solo)) return doc;
  return commit(doc, { ...doc, tracks: doc.tracks.map((t) => (t.solo ? { ...t, solo: false } : t)) });
}

/** Whether a track is heard: not muted, and soloed when any track is. */
export function audible(tracks: readonly Track[], t: Track): boolean {
  return !t.mute && (t.solo || !tracks.some((x) => x.solo));
}

/** "R": arming a track disarms every other; pressing an armed one leaves none armed. */
export function recordArm(doc: Doc, args: { trackId: string }): Doc {
  const target = doc.tracks.find((t) => t.id === args.trackId);
  if (!target) return doc;
  const wasArmed = !!target.recordArmed;
  const tracks = doc.tracks.map((t) => {
    const armed = !wasArmed && t.id === args.trackId;
    return !!t.recordArmed === armed ? t : { ...t, recordArmed: armed };
  });
  return commit(doc, { ...doc, tracks });
}

/**
 * The tracks a remove means: the pressed track alone when it is not selected, else every selected
 * track; without a pressed track, the primary clip's track, else the first.
 */
export function tracksToRemove(
  doc: Doc,
  args: { pressed: string | null; trackSel: readonly string[]; primaryClipTrack: string | null },
): string[] {
  const pressed = args.pressed ?? args.primaryClipTrack ?? doc.tracks[0]?.id ?? null;
  if (pressed === null) return [];
  if (!args.trackSel.includes(pressed)) return [pressed];
  return doc.tracks.filter((t) => args.trackSel.includes(t.id)).map((t) => t.id);
}

export type RemovePlan =
  | { error: string }
  | {
      ids: string[];
      clips: number;
      /** Whether the user must confirm (the tracks hold clips). */ ask: boolean;
    };

export function planRemoveTracks(doc: Doc, ids: readonly string[]): RemovePlan {
  const set = new Set(ids);
  if (doc.tracks.every((t) => set.has(t.id))) return { error: "app.atLeastOneTrack" };
  const clips = doc.tracks.filter((t) => set.has(t.id)).reduce((n, t) => n + t.clips.length, 0);
  return { ids: [...set], clips, ask: clips > 0 };
}

export function removeTracks(doc: Doc, args: { ids: readonly string[] }): Doc {
  const set = new Set(args.ids);
  const abByTrack = { ...doc.abByTrack };
  for (const id of set) delete abByTrack[id];
  return commit(doc, { ...doc, tracks: doc.tracks.filter((t) => !set.has(t.id)), abByTrack });
}

/** A copy right below the track: new ids, " copy" in the name, solo and arm off, groups renewed. */
export function duplicateTrack(doc: Doc, args: { trackId: string; suffix: string }): Doc {
  const i = doc.tracks.findIndex((t) => t.id === args.trackId);
  if (i < 0) return doc;
  const src = doc.tracks[i]!;
  const copy: Track = structuredClone(src);
  copy.id = newId("t");
  copy.name = src.name + args.suffix;
  copy.solo = false;
  // At most one track is armed.
  copy.recordArmed = false;
  const groups = new Map<string, string>();
  copy.clips = copy.clips.map((c) => {
    const next = { ...c, id: newId("c") };
    if (next.fx) next.fx = next.fx.map((s) => ({ ...s, id: newId("fx") }));
    if (c.groupId) {
      if (!groups.has(c.groupId)) groups.set(c.groupId, newId("g"));
      next.groupId = groups.get(c.groupId)!;
    }
    return next;
  });
  const tracks = [...doc.tracks];
  tracks.splice(i + 1, 0, copy);
  return commit(doc, { ...doc, tracks });
}

/**
 * Reordering by a header drag: the moving tracks go, in their order, before the track that was at
 * the drop position (0 = top, n = below the last). Answers the document unchanged for a drop of
 * one track right below itself.
 */
export function moveTracks(doc: Doc, args: { ids: readonly string[]; drop: number }): Doc {
  const set = new Set(args.ids);
  const moving = doc.tracks.filter((t) => set.has(t.id));
  if (moving.length === 0) return doc;
  if (moving.length === 1) {
    const at = doc.tracks.indexOf(moving[0]!);
    if (args.drop === at || args.drop === at + 1) return doc;
  }
  const above = doc.tracks.slice(0, args.drop).filter((t) => set.has(t.id)).length;
  const rest = doc.tracks.filter((t) => !set.has(t.id));
  const at = clamp(args.drop - above, 0, rest.length);
  const tracks = [...rest.slice(0, at), ...moving, ...rest.slice(at)];
  if (tracks.every((t, i) => t === doc.tracks[i])) return doc;
  return commit(doc, { ...doc, tracks });
}

// ---------------------------------------------------------------------------------------------
// Fader and pan laws.

function toDb(vol: number): number {
  return vol <= 0.001 ? -60 : 20 * Math.log10(vol);
}

/** The fader's keys: 0.1 dB steps (1 dB with Shift) within [−60, +6.02] dB; −60 is silence. */
export function faderStep(vol: number, dir: 1 | -1, coarse: boolean): number {
  const db = clamp(toDb(vol) + dir * (coarse ? 1 : 0.1), -60, 6.02);
  return db <= -60 ? 0 : Math.min(2, Math.pow(10, db / 20));
}

export function faderDrag(startVol: number, dx: number, fine: boolean): number {
  return clamp(startVol + dx / (fine ? 600 : 150), 0, 2);
}

export function panDrag(startPan: number, dx: number, dy: number, fine: boolean): number {
  return clamp(startPan + (dx - dy) / (fine ? 480 : 120), -1, 1);
}

export function panStep(pan: number, dir: 1 | -1, coarse: boolean): number {
  return clamp(pan + dir * (coarse ? 0.1 : 0.01), -1, 1);
}

/**
 * Automation write: the fader's new level becomes a point of the volume curve at the playhead
 * (points within 50 ms go), relative to the track's base level.
 */
export function writeVolPoint(track: Track, args: { t: number; vol: number }): TrackPoint[] {
  const v = track.vol <= 1e-6 ? 1 : Math.min(2, args.vol / track.vol);
  const kept = (track.volPoints ?? []).filter((p) => Math.abs(p.t - args.t) > 0.05);
  return [...kept, { t: args.t, v }].sort((a, b) => a.t - b.t);
}

/** A committed fader change: written into the curve while writing during playback, else `vol`. */
export function commitVolume(
  doc: Doc,
  args: { trackId: string; vol: number; write: boolean; t: number },
): Doc {
  return mapTrack(doc, args.trackId, (t) => {
    if (args.write && t.vol > 1e-6) return { ...t, volPoints: writeVolPoint(t, args) };
    return t.vol === args.vol ? t : { ...t, vol: args.vol };
  });
}

export const TRACK_SETTINGS_LABEL = "history.trackSettings";
export const trackSettingsKey = (trackId: string) => "history.trackSettings:" + trackId;

/** Replaces one track (matched by id) in the document. */
export function withTrack(doc: Doc, next: Track): Doc {
  let found = false;
  const tracks = doc.tracks.map((tr) => {
    if (tr.id !== next.id) return tr;
    found = true;
    return next;
  });
  return found ? { ...doc, tracks } : doc;
}

/** The track of the last selected clip, else the first track. */
export function currentTrack(doc: Doc, selection: readonly string[]): Track | undefined {
  const last = selection[selection.length - 1];
  if (last !== undefined) {
    const holder = doc.tracks.find((tr) => tr.clips.some((c) => c.id === last));
    if (holder) return holder;
  }
  return doc.tracks[0];
}
