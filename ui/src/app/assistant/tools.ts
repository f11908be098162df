// The eighteen tools an assistant on this computer uses to read and edit the open project.
// Each editing tool changes the document as a user action would: one undo step with its own
// history label, shown at once. Tools that render use the same core commands as the page.

import { clamp, newId, type Clip, type Track } from "../../document/model";
import { clipRate, rewindowCurves, splitClipAt } from "../../document/clipEdit";
import { voiceBalanceSettings } from "../../tools/compare";
import { ToolError, number, optFlag, optNumber, optText, text, texts, type Args } from "./args";
import type { AssistantHost, ExportAnswer, ExportRequest } from "./host";
import { db2, gainOfDb, loud1, time3 } from "./numbers";
import { clipChanges, clipSummary, projectSummary, trackSummary } from "./summaries";

export interface Annotations {
  readOnlyHint: boolean;
  destructiveHint: boolean;
  idempotentHint?: boolean;
  openWorldHint: boolean;
}

export interface ToolDef {
  name: string;
  title: string;
  description: string;
  inputSchema: Record<string, unknown>;
  annotations: Annotations;
  run(args: Args, host: AssistantHost): Promise<unknown> | unknown;
}

export const INSTRUCTIONS = [
  "Morvane edits multitrack audio (podcasts, talk, music) in the app window open on this computer. Every change shows live and is one undo step (tool undo).",
  "Times are seconds on the timeline; levels are dB; pan is -1 (left) to 1 (right).",
  "1) get_project to see tracks, clips and sources (ids are stable). import_audio brings files in.",
  "2) Edit: move_clip, trim_clip, split_clip, delete_clips, set_fades, set_clip_gain, set_track, set_volume_automation, set_voice_chain.",
  "3) remove_noise cleans a voice track with the on-device AI.",
  "4) You cannot hear: run check_audio (integrated LUFS, true peak) before export and fix what it reports.",
  "5) export writes the mix to Morvane's export folder; send_to_velquist hands a track or the mix to Velquist.",
].join("\n");

// ---- Schemas and hints ----

const num = (description: string) => ({ type: "number", description });
const str = (description: string) => ({ type: "string", description });
const flag = { type: "boolean" };

function schema(properties: Record<string, unknown>, required: string[] = []): Record<string, unknown> {
  return { type: "object", properties, required, additionalProperties: false };
}

const READING: Annotations = { readOnlyHint: true, destructiveHint: false, openWorldHint: false };
const REPEATABLE: Annotations = {
  readOnlyHint: false,
  destructiveHint: false,
  idempotentHint: true,
  openWorldHint: false,
};
const ADDING: Annotations = {
  readOnlyHint: false,
  destructiveHint: false,
  idempotentHint: false,
  openWorldHint: false,
};
const REMOVING: Annotations = {
  readOnlyHint: false,
  destructiveHint: true,
  idempotentHint: false,
  openWorldHint: false,
};
const OUTPUT: Annotations = ADDING;

// ---- Finding things ----

interface Found {
  clip: Clip;
  track: Track;
}

function findClip(tracks: readonly Track[], id: string): Found {
  for (const track of tracks) {
    const clip = track.clips.find((c) => c.id === id);
    if (clip) return { clip, track };
  }
  throw new ToolError(`No clip ${id}. Call get_project for the clip ids.`);
}

function findTrack(tracks: readonly Track[], id: string): Track {
  const track = tracks.find((t) => t.id === id);
  if (!track) throw new ToolError(`No track ${id}. Call get_project for the track ids.`);
  return track;
}

function refuseLocked(clip: Clip): void {
  if (clip.locked)
    throw new ToolError(`Clip ${clip.id} is locked in Morvane. Ask the user to unlock it first.`);
}

function replaceClip(tracks: Track[], id: string, make: (c: Clip) => Clip[]): Track[] {
  return tracks.map((t) =>
    t.clips.some((c) => c.id === id)
      ? { ...t, clips: t.clips.flatMap((c) => (c.id === id ? make(c) : [c])) }
      : t,
  );
}

function replaceTrack(tracks: Track[], id: string, make: (t: Track) => Track): Track[] {
  return tracks.map((t) => (t.id === id ? make(t) : t));
}

/** A time as the messages show it: three decimals, shortest form. */
const shown = (x: number): string => String(time3(x));

// ---- The tools ----

async function importAudio(args: Args, host: AssistantHost) {
  const paths = texts(args, "paths");
  if (paths.some((p) => !p.startsWith("/"))) throw new ToolError("paths must be absolute (start with /).");
  const trackId = optText(args, "track_id");
  const start = optNumber(args, "start");
  if (trackId !== undefined) findTrack(host.snapshot().doc.tracks, trackId);
  const before = new Set(host.snapshot().doc.tracks.flatMap((t) => t.clips.map((c) => c.id)));
  const placed = new Set(await host.importFiles(paths, trackId, start));
  await host.settle();
  const added = host
    .snapshot()
    .doc.tracks.flatMap((t) =>
      t.clips.filter((c) => placed.has(c.id) && !before.has(c.id)).map((c) => clipSummary(c, t.id)),
    );
  if (added.length === 0)
    throw new ToolError("Nothing was imported. Check that the files exist and are audio, then retry.");
  return { added };
}

function addTrack(args: Args, host: AssistantHost) {
  const name = optText(args, "name");
  let made: Track | undefined;
  host.edit("history.addTrack", (tracks) => {
    made = host.newTrack(tracks.length, name);
    return [...tracks, made];
  });
  return { track: trackSummary(made!) };
}

function setTrack(args: Args, host: AssistantHost) {
  const id = text(args, "track_id");
  findTrack(host.snapshot().doc.tracks, id);
  const name = optText(args, "name");
  const volumeDb = optNumber(args, "volume_db");
  const pan = optNumber(args, "pan");
  const mute = optFlag(args, "mute");
  const solo = optFlag(args, "solo");
  const tracks = host.edit("history.trackSettings", (ts) =>
    replaceTrack(ts, id, (t) => {
      const next = { ...t };
      if (name !== undefined) next.name = name;
      if (volumeDb !== undefined) next.vol = clamp(gainOfDb(volumeDb), 0, 2);
      if (pan !== undefined) next.pan = clamp(pan, -1, 1);
      if (mute !== undefined) next.mute = mute;
      if (solo !== undefined) next.solo = solo;
      return next;
    }),
  );
  return { track: trackSummary(findTrack(tracks, id)) };
}

function moveClip(args: Args, host: AssistantHost) {
  const clipId = text(args, "clip_id");
  const start = optNumber(args, "start");
  const trackId = optText(args, "track_id");
  const before = host.snapshot().doc.tracks;
  const { clip, track } = findClip(before, clipId);
  refuseLocked(clip);
  if (trackId !== undefined) findTrack(before, trackId);
  if (start === undefined && trackId === undefined) throw new ToolError("Give start, track_id or both.");
  const moved: Clip = start === undefined ? clip : { ...clip, start: Math.max(0, start) };
  const dest = trackId ?? track.id;
  const after = host.edit("history.moveClip", (ts) =>
    ts.map((t) => {
      const kept = t.clips.some((c) => c.id === clipId) ? t.clips.filter((c) => c.id !== clipId) : t.clips;
      return t.id === dest ? { ...t, clips: [...kept, moved] } : kept === t.clips ? t : { ...t, clips: kept };
    }),
  );
  return clipChanges(before, after);
}

function trimClip(args: Args, host: AssistantHost) {
  const clipId = text(args, "clip_id");
  const start = optNumber(args, "start");
  const end = optNumber(args, "end");
  const snap = host.snapshot().doc;
  const { clip } = findClip(snap.tracks, clipId);
  refuseLocked(clip);
  const origin = clip.start - clip.off;
  const length = snap.sources[clip.sourceId]?.durationSec ?? clip.src;
  const newStart = clamp(start ?? clip.start, Math.max(0, origin), origin + length);
  const newEnd = clamp(end ?? clip.start + clip.dur, newStart, origin + length);
  if (newEnd - newStart < 0.01)
    throw new ToolError("The clip would be shorter than 10 ms. Use delete_clips to remove it.");
  const dur = newEnd - newStart;
  const fadeIn = clamp((clip.fadeIn * clip.dur) / dur, 0, 1);
  const fadeOut = clamp((clip.fadeOut * clip.dur) / dur, 0, 1 - fadeIn);
  const trimmed = rewindowCurves(
    { ...clip, start: newStart, off: newStart - origin, dur, fadeIn, fadeOut },
    clip.dur,
    newStart - clip.start,
    dur,
  );
  const after = host.edit("history.trim", (ts) => replaceClip(ts, clipId, () => [trimmed]));
  return clipChanges(snap.tracks, after);
}

function splitClip(args: Args, host: AssistantHost) {
  const clipId = text(args, "clip_id");
  const at = number(args, "at");
  const snap = host.snapshot().doc;
  const { clip } = findClip(snap.tracks, clipId);
  refuseLocked(clip);
  const end = clip.start + clip.dur;
  if (!(at > clip.start + 0.005 && at < end - 0.005)) {
    throw new ToolError(`at must be inside the clip (${shown(clip.start)}..${shown(end)} s).`);
  }
  const h = at - clip.start;
  const rest = clip.dur - h;
  // The timeline's split divides the curves and the DJ spans; the tool sets times and fades.
  const [curvesLeft, curvesRight] = splitClipAt(clip, at, clipRate(snap, clip), newId("c"));
  const left: Clip = {
    ...curvesLeft,
    dur: h,
    fadeIn: clamp((clip.fadeIn * clip.dur) / h, 0, 1),
    fadeOut: 0,
    autoFadeOut: false,
  };
  const right: Clip = {
    ...curvesRight,
    start: at,
    off: clip.off + h,
    dur: rest,
    fadeIn: 0,
    autoFadeIn: false,
    fadeOut: clamp((clip.fadeOut * clip.dur) / rest, 0, 1),
  };
  const after = host.edit("history.split", (ts) => replaceClip(ts, clipId, () => [left, right]));
  return clipChanges(snap.tracks, after);
}

function deleteClips(args: Args, host: AssistantHost) {
  const ids = [...new Set(texts(args, "clip_ids"))];
  const before = host.snapshot().doc.tracks;
  for (const id of ids) refuseLocked(findClip(before, id).clip);
  const gone = new Set(ids);
  const after = host.edit("history.deleteClip", (ts) =>
    ts.map((t) =>
      t.clips.some((c) => gone.has(c.id)) ? { ...t, clips: t.clips.filter((c) => !gone.has(c.id)) } : t,
    ),
  );
  return clipChanges(before, after);
}

function setFades(args: Args, host: AssistantHost) {
  const clipId = text(args, "clip_id");
  const fadeIn = optNumber(args, "fade_in");
  const fadeOut = optNumber(args, "fade_out");
  if (fadeIn === undefined && fadeOut === undefined) throw new ToolError("Give fade_in, fade_out or both.");
  const before = host.snapshot().doc.tracks;
  const { clip } = findClip(before, clipId);
  const fin = fadeIn === undefined ? clip.fadeIn : clamp(fadeIn / clip.dur, 0, 1);
  const fout =
    fadeOut === undefined ? Math.min(clip.fadeOut, 1 - fin) : clamp(fadeOut / clip.dur, 0, 1 - fin);
  const next: Clip = { ...clip, fadeIn: fin, fadeOut: fout };
  if (fadeIn !== undefined) next.autoFadeIn = false;
  if (fadeOut !== undefined) next.autoFadeOut = false;
  const after = host.edit("history.fades", (ts) => replaceClip(ts, clipId, () => [next]));
  return clipChanges(before, after);
}

function setClipGain(args: Args, host: AssistantHost) {
  const clipId = text(args, "clip_id");
  const gainDb = clamp(number(args, "gain_db"), -60, 12);
  const before = host.snapshot().doc.tracks;
  const { clip } = findClip(before, clipId);
  const after = host.edit("history.clipGain", (ts) =>
    replaceClip(ts, clipId, () => [{ ...clip, gain: gainOfDb(gainDb) }]),
  );
  return clipChanges(before, after);
}

function setVolumeAutomation(args: Args, host: AssistantHost) {
  const id = text(args, "track_id");
  findTrack(host.snapshot().doc.tracks, id);
  const raw = args.points;
  if (!Array.isArray(raw)) throw new ToolError("points must be a list of {time, db}.");
  const points = raw.map((p: unknown) => {
    const o = p as { time?: unknown; db?: unknown } | null;
    const ok = (v: unknown) => typeof v === "number" && Number.isFinite(v);
    if (typeof o !== "object" || o === null || !ok(o.time) || !ok(o.db)) {
      throw new ToolError("Each point needs a numeric time and db.");
    }
    const db = o.db as number;
    return { t: Math.max(0, o.time as number), v: db <= -60 ? 0 : clamp(10 ** (db / 20), 0, 2) };
  });
  points.sort((a, b) => a.t - b.t);
  const tracks = host.edit("history.trackVolCurve", (ts) =>
    replaceTrack(ts, id, (t) => {
      const next = { ...t };
      if (points.length > 0) next.volPoints = points;
      else delete next.volPoints;
      return next;
    }),
  );
  return { track: trackSummary(findTrack(tracks, id)) };
}

function setVoiceChain(args: Args, host: AssistantHost) {
  const id = text(args, "track_id");
  findTrack(host.snapshot().doc.tracks, id);
  const strength = number(args, "strength");
  const tracks = host.edit("history.trackSettings", (ts) =>
    replaceTrack(ts, id, (t) => {
      if (strength >= 0) return { ...t, ...voiceBalanceSettings(clamp(strength, 0, 1)) };
      const next = { ...t };
      if (t.eq) next.eq = { ...t.eq, enabled: false };
      if (t.gate) next.gate = { ...t.gate, enabled: false };
      if (t.comp) next.comp = { ...t.comp, enabled: false };
      if (t.deesser) next.deesser = { ...t.deesser, enabled: false };
      return next;
    }),
  );
  return { track: trackSummary(findTrack(tracks, id)) };
}

async function removeNoise(args: Args, host: AssistantHost) {
  const id = text(args, "track_id");
  const track = findTrack(host.snapshot().doc.tracks, id);
  const strength = optNumber(args, "strength");
  if (track.clips.length === 0) throw new ToolError("The track has no clips.");
  const done = await host.removeNoise(id, strength === undefined ? 0.5 : clamp(strength, 0, 1));
  if (!done) {
    throw new ToolError(
      "Noise removal did not finish (cancelled or failed). Read the project and retry if the user wants it.",
    );
  }
  await host.settle();
  return { track: trackSummary(findTrack(host.snapshot().doc.tracks, id)) };
}

function withRange(
  request: ExportRequest,
  start: number | undefined,
  end: number | undefined,
): ExportRequest {
  return start !== undefined && end !== undefined
    ? { ...request, rangeStart: start, rangeEnd: end }
    : request;
}

const orNull = (v: number | null | undefined, round: (x: number) => number) =>
  typeof v === "number" && Number.isFinite(v) ? round(v) : null;

async function checkAudio(args: Args, host: AssistantHost) {
  const start = optNumber(args, "start");
  const end = optNumber(args, "end");
  await host.settle();
  const path = (await host.invoke("mcp_scratch_path", { ext: "wav" })) as string;
  try {
    // An export measures only when it has a target or writes a report: the report, written
    // beside the scratch file, is what makes the core measure the mix as it is.
    let answer: ExportAnswer;
    try {
      answer = await host.exportMix(
        withRange({ format: "WAV", sampleRate: 48000, bitDepth: 24, path, writeReport: true }, start, end),
      );
    } catch (e) {
      // An empty timeline (or range) is a state the user must change, not a failure to retry.
      // The core says so before measuring, and "nothing to measure" when it measures first.
      if (e === "err.nothingToExport" || e === "nothing to measure")
        throw new ToolError(host.text("err.nothingToExport"));
      throw e;
    }
    // The loudness of what is heard: the measured render with the master fader applied.
    const lufs = orNull(answer.estimatedOutputLufs ?? answer.measuredLufs, loud1);
    const tp = orNull(answer.truePeakDbtp, loud1);
    const issues: string[] = [];
    if (tp !== null && tp > -1) {
      issues.push(`True peak ${tp} dBTP is above -1: export with a limiter or lower the loudest track.`);
    }
    if (lufs !== null && lufs < -24)
      issues.push(`Very quiet (${lufs} LUFS): export normalizes to the target, or raise the faders.`);
    if (lufs !== null && lufs > -9) issues.push(`Very loud (${lufs} LUFS): lower the faders before export.`);
    return { duration: time3(answer.durationSec ?? 0), integrated_lufs: lufs, true_peak_dbtp: tp, issues };
  } finally {
    for (const p of [path, `${path}.report.txt`, `${path}.report.json`])
      await host.invoke("mcp_remove_scratch", { path: p }).catch(() => undefined);
  }
}

/** Paths this page has exported to, so that two exports in one second never share a file. */
const exportedPaths = new Set<string>();

function stamp(d: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return [
    d.getUTCFullYear(),
    two(d.getUTCMonth() + 1),
    two(d.getUTCDate()),
    two(d.getUTCHours()),
    two(d.getUTCMinutes()),
    two(d.getUTCSeconds()),
  ].join("-");
}

async function exportMix(args: Args, host: AssistantHost) {
  const formatArg = optText(args, "format");
  const name = optText(args, "name");
  const explicitNoTarget = "target_lufs" in args && args.target_lufs === null;
  const targetArg = optNumber(args, "target_lufs");
  const start = optNumber(args, "start");
  const end = optNumber(args, "end");
  const master = optFlag(args, "master");
  await host.settle();
  const format = (formatArg ?? "m4a").toLowerCase();
  if (format !== "wav" && format !== "m4a" && format !== "flac")
    throw new ToolError("format must be wav, m4a or flac.");
  const folder = (await host.invoke("mcp_export_dir")) as string;
  const base = (name ?? (host.snapshot().doc.name || "Morvane")).replace(/[/:\\]+/g, "-").trim() || "Morvane";
  const first = `${folder}/${base} ${stamp(host.now())}`;
  let path = `${first}.${format}`;
  for (let n = 2; exportedPaths.has(path); n++) path = `${first} ${n}.${format}`;
  exportedPaths.add(path);
  let request: ExportRequest =
    format === "m4a"
      ? { format: "AAC", sampleRate: 48000, path, writeReport: false, bitrate: 192 }
      : {
          format: format === "wav" ? "WAV" : "FLAC",
          sampleRate: 48000,
          path,
          writeReport: false,
          bitDepth: 24,
        };
  const target = explicitNoTarget ? undefined : (targetArg ?? -16);
  if (master) request = { ...request, master: true, targetLufs: target ?? -14 };
  else if (target !== undefined) request = { ...request, targetLufs: clamp(target, -30, -6), limiter: true };
  const answer = await host.exportMix(withRange(request, start, end));
  return {
    path,
    duration: time3(answer.durationSec ?? 0),
    integrated_lufs: orNull(answer.estimatedOutputLufs, loud1),
    true_peak_dbtp: orNull(answer.truePeakDbtp, loud1),
    applied_gain_db: orNull(answer.appliedGainDb, db2),
  };
}

async function sendToVelquist(args: Args, host: AssistantHost) {
  const id = optText(args, "track_id");
  const doc = host.snapshot().doc;
  const track = id === undefined ? undefined : findTrack(doc.tracks, id);
  await host.settle();
  const req = track
    ? { trackIndex: doc.tracks.indexOf(track), label: track.name }
    : { trackIndex: null, label: doc.name || host.text("voice.mixLabel") };
  await host.invoke("send_to_velquist", { req });
  return { sent: track ? track.id : "mix" };
}

async function undoRedo(host: AssistantHost, redo: boolean) {
  const s = host.snapshot();
  if ((redo ? s.redoSteps : s.undoSteps) === 0)
    throw new ToolError(redo ? "Nothing to redo." : "Nothing to undo.");
  if (redo) host.redo();
  else host.undo();
  await host.settle();
  return projectSummary(host.snapshot());
}

export const TOOLS: readonly ToolDef[] = [
  {
    name: "get_project",
    title: "Read the project",
    description:
      "The open project: tracks (volume dB, pan, effects), clips (seconds on the timeline, source offset, gain dB, fades in seconds), sources, markers and how many undo steps exist. Read this first and after edits.",
    inputSchema: schema({}),
    annotations: READING,
    run: (_args, host) => projectSummary(host.snapshot()),
  },
  {
    name: "import_audio",
    title: "Import audio files",
    description:
      "Bring audio files (WAV, MP3, FLAC, M4A, OGG; absolute paths) into the project as clips. Optional track_id puts them on that track, start (seconds) where they begin. Returns the new clips.",
    inputSchema: schema(
      {
        paths: { type: "array", items: { type: "string" }, description: "Absolute file paths." },
        track_id: str("Track to place the clips on."),
        start: num("Timeline position in seconds."),
      },
      ["paths"],
    ),
    annotations: ADDING,
    run: importAudio,
  },
  {
    name: "add_track",
    title: "Add a track",
    description: "Add an empty track at the bottom. Returns its id.",
    inputSchema: schema({ name: str("Track name.") }),
    annotations: ADDING,
    run: addTrack,
  },
  {
    name: "set_track",
    title: "Change a track",
    description: "Set a track's name, volume_db (fader, -60..+6 dB), pan (-1 left .. 1 right), mute or solo.",
    inputSchema: schema(
      {
        track_id: str("The track."),
        name: str("New name."),
        volume_db: num("Fader level in dB, -60..6."),
        pan: num("-1 (left) .. 1 (right)."),
        mute: flag,
        solo: flag,
      },
      ["track_id"],
    ),
    annotations: REPEATABLE,
    run: setTrack,
  },
  {
    name: "move_clip",
    title: "Move a clip",
    description:
      "Move a clip to start (seconds on the timeline) and/or onto another track_id. The audio inside the clip is unchanged.",
    inputSchema: schema(
      {
        clip_id: str("The clip."),
        start: num("New start in seconds (>= 0)."),
        track_id: str("Destination track."),
      },
      ["clip_id"],
    ),
    annotations: REPEATABLE,
    run: moveClip,
  },
  {
    name: "trim_clip",
    title: "Trim a clip",
    description:
      "Set where a clip begins and/or ends, in seconds on the timeline, keeping the audio in place (like dragging its edges). It cannot reach past the ends of its source.",
    inputSchema: schema(
      {
        clip_id: str("The clip."),
        start: num("New left edge, seconds."),
        end: num("New right edge, seconds."),
      },
      ["clip_id"],
    ),
    annotations: REPEATABLE,
    run: trimClip,
  },
  {
    name: "split_clip",
    title: "Split a clip",
    description:
      "Cut a clip in two at `at` (seconds on the timeline). Returns both halves; the right one gets a new id.",
    inputSchema: schema({ clip_id: str("The clip."), at: num("Seconds on the timeline, inside the clip.") }, [
      "clip_id",
      "at",
    ]),
    annotations: ADDING,
    run: splitClip,
  },
  {
    name: "delete_clips",
    title: "Delete clips",
    description:
      "Remove clips from the timeline (undo brings them back). The source files are never touched.",
    inputSchema: schema({ clip_ids: { type: "array", items: { type: "string" } } }, ["clip_ids"]),
    annotations: REMOVING,
    run: deleteClips,
  },
  {
    name: "set_fades",
    title: "Set fades",
    description:
      "Fade a clip in and/or out, lengths in seconds (0 removes the fade). Together they cannot exceed the clip.",
    inputSchema: schema({ clip_id: str("The clip."), fade_in: num("Seconds."), fade_out: num("Seconds.") }, [
      "clip_id",
    ]),
    annotations: REPEATABLE,
    run: setFades,
  },
  {
    name: "set_clip_gain",
    title: "Set clip gain",
    description:
      "Set a clip's volume in dB (-60..+12). The fader and automation of its track still apply on top.",
    inputSchema: schema({ clip_id: str("The clip."), gain_db: num("dB, -60..12.") }, ["clip_id", "gain_db"]),
    annotations: REPEATABLE,
    run: setClipGain,
  },
  {
    name: "set_volume_automation",
    title: "Set volume automation",
    description:
      "Replace a track's volume curve: points {time (seconds), db} relative to the track's fader (0 dB = the fader, -60..+6). An empty list removes the curve. Useful for ducking music under speech.",
    inputSchema: schema(
      {
        track_id: str("The track."),
        points: {
          type: "array",
          items: schema({ time: { type: "number" }, db: { type: "number" } }, ["time", "db"]),
        },
      },
      ["track_id", "points"],
    ),
    annotations: REPEATABLE,
    run: setVolumeAutomation,
  },
  {
    name: "set_voice_chain",
    title: "Voice chain on a track",
    description:
      "The live voice chain (high-pass EQ, gate, compressor, de-esser) on a speech track, strength 0..1 (0.5 is a good start). Live and adjustable, not baked. strength -1 turns the chain off.",
    inputSchema: schema({ track_id: str("The track."), strength: num("0..1, or -1 for off.") }, [
      "track_id",
      "strength",
    ]),
    annotations: REPEATABLE,
    run: setVoiceChain,
  },
  {
    name: "remove_noise",
    title: "Remove noise and echo (AI)",
    description:
      "Clean a speech track with Morvane's on-device AI (DeepFilterNet): background noise and room echo, strength 0..1 (0.5 default). Always renders from the original, so running it again replaces the last pass.",
    inputSchema: schema({ track_id: str("The track."), strength: num("0..1.") }, ["track_id"]),
    annotations: REPEATABLE,
    run: removeNoise,
  },
  {
    name: "check_audio",
    title: "Measure the mix",
    description:
      "Render the mix (or start..end seconds) without changing it and measure it: integrated loudness (LUFS), true peak (dBTP) and length. Podcasts aim for -16 LUFS, music -14, peaks below -1 dBTP. Run before export.",
    inputSchema: schema({ start: num("Seconds."), end: num("Seconds.") }),
    annotations: READING,
    run: checkAudio,
  },
  {
    name: "export",
    title: "Export the mix",
    description:
      "Write the mix to a new file in Morvane's export folder (never replaces a file). format: wav | m4a | flac; target_lufs normalizes loudness (default -16 for speech; null to skip) with a true-peak limiter; optional start/end for a part; master: true runs the music master chain.",
    inputSchema: schema({
      format: { type: "string", enum: ["wav", "m4a", "flac"] },
      name: str("File name without extension."),
      target_lufs: {
        type: ["number", "null"],
        description: "Integrated LUFS, e.g. -16 (podcast) or -14 (music).",
      },
      start: num("Seconds."),
      end: num("Seconds."),
      master: flag,
    }),
    annotations: OUTPUT,
    run: exportMix,
  },
  {
    name: "send_to_velquist",
    title: "Send to Velquist",
    description:
      "Render a track (or the whole mix without track_id) to a WAV and open it in Velquist for voice cleanup. One-way; Velquist must be installed.",
    inputSchema: schema({ track_id: str("The track; omit for the mix.") }),
    annotations: OUTPUT,
    run: sendToVelquist,
  },
  {
    name: "undo",
    title: "Undo",
    description: "Undo the last change (yours or the user's), exactly like Ctrl+Z.",
    inputSchema: schema({}),
    annotations: REPEATABLE,
    run: (_args, host) => undoRedo(host, false),
  },
  {
    name: "redo",
    title: "Redo",
    description: "Redo what undo took back, exactly like Ctrl+Shift+Z.",
    inputSchema: schema({}),
    annotations: REPEATABLE,
    run: (_args, host) => undoRedo(host, true),
  },
];
