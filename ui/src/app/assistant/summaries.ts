// What the assistant tools answer about the project: clips, tracks and the whole project as
// plain records with rounded numbers, and the clip changes an edit made.

import type { Clip, Doc, Track } from "../../document/model";
import { db2, dbOfGain, pan2, time3 } from "./numbers";

export interface ClipSummary {
  id: string;
  name: string;
  track_id: string;
  source_id: string;
  start: number;
  end: number;
  source_offset: number;
  gain_db: number;
  fade_in: number;
  fade_out: number;
  locked?: true;
}

export interface TrackSummary {
  id: string;
  name: string;
  kind: string;
  volume_db: number;
  pan: number;
  mute: boolean;
  solo: boolean;
  effects: string[];
  volume_automation: { time: number; db: number }[];
  clips: string[];
}

export interface SourceSummary {
  id: string;
  file: string;
  duration: number;
  channels: number;
  sample_rate: number;
  offline?: true;
}

export interface ProjectSummary {
  name: string;
  duration: number;
  playhead: number;
  undo_steps: number;
  redo_steps: number;
  tracks: TrackSummary[];
  clips: ClipSummary[];
  sources: SourceSummary[];
  markers: { id: string; time: number; name: string }[];
}

/** What the tools read of the live document. */
export interface Snapshot {
  doc: Doc;
  playhead: number;
  undoSteps: number;
  redoSteps: number;
}

export function clipSummary(clip: Clip, trackId: string): ClipSummary {
  const s: ClipSummary = {
    id: clip.id,
    name: clip.name,
    track_id: trackId,
    source_id: clip.sourceId,
    start: time3(clip.start),
    end: time3(clip.start + clip.dur),
    source_offset: time3(clip.off),
    gain_db: db2(dbOfGain(clip.gain)),
    fade_in: time3(clip.fadeIn * clip.dur),
    fade_out: time3(clip.fadeOut * clip.dur),
  };
  if (clip.locked) s.locked = true;
  return s;
}

const EFFECTS = ["eq", "gate", "comp", "deesser", "delay", "reverb"] as const;

export function trackSummary(track: Track): TrackSummary {
  return {
    id: track.id,
    name: track.name,
    kind: track.kind,
    volume_db: db2(dbOfGain(track.vol)),
    pan: pan2(track.pan),
    mute: track.mute,
    solo: track.solo,
    effects: EFFECTS.filter((k) => track[k]?.enabled === true),
    volume_automation: (track.volPoints ?? []).map((p) => ({ time: time3(p.t), db: db2(dbOfGain(p.v)) })),
    clips: track.clips.map((c) => c.id),
  };
}

function lastComponent(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

export function projectSummary(s: Snapshot): ProjectSummary {
  const { doc } = s;
  let duration = 0;
  for (const t of doc.tracks) for (const c of t.clips) duration = Math.max(duration, c.start + c.dur);
  return {
    name: doc.name,
    duration: time3(duration),
    playhead: time3(s.playhead),
    undo_steps: s.undoSteps,
    redo_steps: s.redoSteps,
    tracks: doc.tracks.map(trackSummary),
    clips: doc.tracks.flatMap((t) => t.clips.map((c) => clipSummary(c, t.id))),
    sources: Object.values(doc.sources).map((src) => {
      const out: SourceSummary = {
        id: src.id,
        file: lastComponent(src.path),
        duration: time3(src.durationSec),
        channels: src.channels,
        sample_rate: src.sampleRate,
      };
      if (src.offline) out.offline = true;
      return out;
    }),
    markers: doc.markers.map((m) => ({ id: m.id, time: time3(m.t), name: m.name })),
  };
}

export interface ClipChanges {
  changed: ClipSummary[];
  removed: string[];
}

/** The clips that are new or whose summary changed, track by track, and the ids now gone. */
export function clipChanges(before: readonly Track[], after: readonly Track[]): ClipChanges {
  const old = new Map<string, string>();
  for (const t of before) for (const c of t.clips) old.set(c.id, JSON.stringify(clipSummary(c, t.id)));
  const now = new Set<string>();
  const changed: ClipSummary[] = [];
  for (const t of after) {
    for (const c of t.clips) {
      now.add(c.id);
      const summary = clipSummary(c, t.id);
      if (old.get(c.id) !== JSON.stringify(summary)) changed.push(summary);
    }
  }
  const removed = [...old.keys()].filter((id) => !now.has(id));
  return { changed, removed };
}
