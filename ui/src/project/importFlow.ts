// Audio entering a project: one file through the core (`importOne`, which also keeps the file's
// grant), and a run of files placed on the timeline as one undo step (`importFiles`). The
// placement itself is a pure function of the document (`placeImports`).

import { applyCrossfadeRule } from "../document/clipEdit";
import { clampBpm, newId, newTrack, type Clip, type Doc, type SourceInfo } from "../document/model";
import { projectTempos, settledTempo, type TempoReading } from "../document/tempoChoice";
import { Channel } from "../platform/bridge";
import { t, importErrorText, isCancelled, tr, type ShownText } from "../platform/i18n";
import {
  busyOverlay,
  cancelledJobIds,
  finishJob,
  patchJob,
  startJob,
  showBusyOverlay,
} from "../platform/jobs";
import { readChoice, readSwitch, rememberMediaDir, CHOICES, SWITCHES } from "../platform/settings";
import { noteImportBookmark, type ResolvedBookmark } from "./bookmarks";
import { projectEnv } from "./env";
import { baseName, dirName } from "./paths";

export const AUDIO_EXTENSIONS = ["wav", "mp3", "flac", "m4a", "aac", "ogg", "aiff", "aif"] as const;

export function isAudioPath(p: string): boolean {
  const m = /\.([^./\\]+)$/.exec(p);
  return !!m && (AUDIO_EXTENSIONS as readonly string[]).includes(m[1]!.toLowerCase());
}

export function isProjectPath(p: string): boolean {
  return /\.(morvn|morv|sesx)$/i.test(p);
}

/** The file name without its folder and its last extension ("Clip" when empty). */
export function clipNameOf(path: string): string {
  const name = baseName(path.replace(/\\/g, "/")).replace(/\.[^.]*$/, "");
  return name === "" ? t("app.untitledClip") : name;
}

export interface ImportOptions {
  trackId?: string;
  startSec?: number;
  spreadAcrossTracks?: boolean;
}

export interface ImportProgress {
  progress?: number;
  stage?: string;
}

/** Imports one file and keeps its grant; the answer carries the path the grant resolved to. */
export async function importOne(
  path: string,
  channel: Channel<ImportProgress>,
  jobId?: string,
): Promise<SourceInfo> {
  const { invoke } = projectEnv();
  const args: Record<string, unknown> = { path, channel };
  if (jobId !== undefined) args.jobId = jobId;
  const info = (await invoke("import_audio", args)) as SourceInfo;
  let grant: ResolvedBookmark;
  try {
    const r = (await invoke("create_security_bookmark", { path })) as ResolvedBookmark;
    if (!r || typeof r.path !== "string" || typeof r.bookmark !== "string")
      throw new Error("malformed bookmark");
    grant = r;
  } catch (e) {
    await invoke("remove_source", { id: info.id }).catch(() => undefined);
    throw e;
  }
  noteImportBookmark(path, grant);
  return { ...info, path: grant.path };
}

/** The latest clip end on any track (0 when empty). */
function projectEnd(doc: Pick<Doc, "tracks">): number {
  let end = 0;
  for (const tr of doc.tracks) for (const c of tr.clips) end = Math.max(end, c.start + c.dur);
  return end;
}

export interface ImportedFile {
  info: SourceInfo;
  name: string;
  bpm?: number;
  /** A confident reading that hesitated between two related tempi; placing settles it. */
  unsure?: TempoReading;
}

export interface Placement {
  doc: Doc;
  clipIds: string[];
}

/**
 * Puts one clip per file on the timeline: spread over tracks from the target on, all starting at
 * `startSec` (else at the end of the project), or end to end on the target track.
 */
export function placeImports(
  doc: Doc,
  files: readonly ImportedFile[],
  opts: ImportOptions & { spread: boolean; autoBeatgrid: boolean; trackName: (n: number) => string },
): Placement {
  let tracks =
    doc.tracks.length > 0 ? [...doc.tracks] : [0, 1, 2].map((i) => newTrack(i, undefined, opts.trackName));
  const found = opts.trackId === undefined ? -1 : tracks.findIndex((tr) => tr.id === opts.trackId);
  const target = Math.max(0, found);
  const sources = { ...doc.sources };
  for (const f of files) sources[f.info.id] = { ...f.info };
  const known = [
    ...projectTempos(doc),
    ...files.flatMap((f) => (f.bpm !== undefined && f.unsure === undefined ? [f.bpm] : [])),
  ];
  const tempoOf = (f: ImportedFile) => (f.unsure ? settledTempo(f.unsure, known) : f.bpm);
  const clipIds: string[] = [];
  const touched = new Set<string>();
  const clipOf = (f: ImportedFile, start: number): Clip => {
    const c: Clip = {
      id: newId("c"),
      name: f.name,
      sourceId: f.info.id,
      start,
      off: 0,
      dur: f.info.durationSec,
      src: f.info.durationSec,
      gain: 1,
      fadeIn: 0,
      fadeOut: 0,
    };
    const bpm = tempoOf(f);
    if (bpm !== undefined) c.detectedBpm = bpm;
    clipIds.push(c.id);
    return c;
  };
  const addTo = (index: number, clip: Clip) => {
    while (tracks.length <= index) tracks.push(newTrack(tracks.length, undefined, opts.trackName));
    const tr = tracks[index]!;
    tracks[index] = { ...tr, clips: [...tr.clips, clip] };
    touched.add(tr.id);
  };
  if (opts.spread) {
    const start = opts.startSec ?? projectEnd({ tracks });
    files.forEach((f, k) => addTo(target + k, clipOf(f, start)));
  } else {
    const last = tracks[target]!.clips.reduce((e, c) => Math.max(e, c.start + c.dur), 0);
    let at = opts.startSec ?? last;
    for (const f of files) {
      addTo(target, clipOf(f, at));
      at += f.info.durationSec;
    }
  }
  let tempo = doc.tempo;
  const firstBpm = files.map(tempoOf).find((b) => b !== undefined);
  if (opts.autoBeatgrid && firstBpm !== undefined && !tempo.enabled && !tempo.gridChosen) {
    tempo = { ...tempo, bpm: firstBpm, enabled: true, autoDetected: true };
  }
  tracks = tracks.slice();
  const next = applyCrossfadeRule({ ...doc, tracks, sources, tempo }, [...touched]);
  return { doc: next, clipIds };
}

/**
 * The beat analysis's confidence from which an imported file has a tempo. Measured on the core's
 * analysis: espeak-ng speech (eight voices, 3 s to a minute) and steady or swelling noise stay at
 * or under 0.22, click tracks, drum loops and generated songs at 0.27 and over.
 */
export const IMPORT_TEMPO_CONFIDENCE = 0.25;

/**
 * The reading an import keeps from an `analyze_beats` answer: its BPM (and the related tempo it
 * hesitated over) limited to 40..240, when the BPM is finite and the analysis is confident;
 * speech and noise have none, so they switch no beat grid on and carry no tempo on their clips.
 */
export function importReading(v: unknown): TempoReading | undefined {
  if (typeof v !== "object" || v === null) return undefined;
  const { bpm, confidence, alternateBpm } = v as Record<string, unknown>;
  if (typeof bpm !== "number" || !Number.isFinite(bpm)) return undefined;
  if (typeof confidence !== "number" || !(confidence >= IMPORT_TEMPO_CONFIDENCE)) return undefined;
  const reading: TempoReading = { bpm: clampBpm(bpm) };
  if (typeof alternateBpm === "number" && Number.isFinite(alternateBpm))
    reading.alternateBpm = clampBpm(alternateBpm);
  return reading;
}

/** The tempo an import keeps from an answer, an unsure one settled by the `known` tempi. */
export function importTempo(v: unknown, known: readonly number[] = []): number | undefined {
  return settledTempo(importReading(v), known);
}

/** Whether a run of files spreads over tracks when the caller did not say. */
export function spreadDefault(opts: ImportOptions, fileCount: number): boolean {
  if (opts.spreadAcrossTracks !== undefined) return opts.spreadAcrossTracks;
  return opts.trackId === undefined && fileCount > 1 && readChoice(CHOICES.multiImport) === "tracks";
}

export interface ImportResult {
  status: "done" | "cancelled" | "failed" | "none";
  clipIds: string[];
  sourceIds: string[];
  error?: string;
}

/** Imports files and places one clip per file as one undo step; a failure places nothing. */
export async function importFiles(paths: readonly string[], opts: ImportOptions = {}): Promise<ImportResult> {
  const env = projectEnv();
  const audio = paths.filter(isAudioPath);
  if (audio.length === 0) {
    env.toast(tr("app.noAudioFound"));
    return { status: "none", clipIds: [], sourceIds: [] };
  }
  const n = audio.length;
  const spread = spreadDefault(opts, n);
  const label =
    n === 1 ? tr("app.jobImportingOne", { name: clipNameOf(audio[0]!) }) : tr("app.jobImportingMany", { n });
  const jobId = startJob("import", label, true);
  const imported: ImportedFile[] = [];
  const cancelled = () => cancelledJobIds.has(jobId);
  try {
    for (let k = 0; k < n; k++) {
      if (cancelled()) throw new Error("cancelled");
      const path = audio[k]!;
      const name = clipNameOf(path);
      const stage =
        n === 1
          ? tr("app.jobImportingOne", { name })
          : tr("app.jobImportingProgress", { n, k: k + 1, total: n });
      const base = n === 1 ? -1 : (100 * k) / n;
      const show = (pct: number, text: ShownText) => {
        patchJob(jobId, { stage: text, progress: pct });
        showBusyOverlay({ name: label, pct, detail: text, cancelable: true, jobId });
      };
      show(base, stage);
      const channel = new Channel<ImportProgress>((m) => {
        const p = typeof m?.progress === "number" ? m.progress : -1;
        const pct = p < 0 ? -1 : n === 1 ? p : (k * 100 + p) / n;
        show(pct, m?.stage === "cloud" ? tr("app.fetchingFromCloud", { name }) : stage);
      });
      const info = await importOne(path, channel, jobId);
      const file: ImportedFile = { info, name };
      imported.push(file);
      if (cancelled()) throw new Error("cancelled");
      rememberMediaDir(dirName(info.path));
      try {
        const reading = importReading(await env.invoke("analyze_beats", { sourceId: info.id }));
        if (reading?.alternateBpm !== undefined) file.unsure = reading;
        else if (reading) file.bpm = reading.bpm;
      } catch {
        // No tempo guess for this file.
      }
    }
    let placed: Placement | null = null;
    env.core.edit(
      (d) => {
        placed = placeImports(d, imported, {
          ...opts,
          spread,
          autoBeatgrid: readSwitch(SWITCHES.autoBeatgrid),
          trackName: (i) => t("track.newTrack", { n: i }),
        });
        return placed.doc;
      },
      { label: "history.import" },
    );
    const ids = (placed as Placement | null)?.clipIds ?? [];
    if (ids.length > 0) env.selectOnly?.(ids[ids.length - 1]!);
    finishJob(jobId, "done", n === 1 ? imported[0]!.name : tr("app.jobFilesCount", { n }));
    env.toast(n === 1 ? tr("app.importedOne", { name: imported[0]!.name }) : tr("app.importedMany", { n }));
    return { status: "done", clipIds: ids, sourceIds: imported.map((f) => f.info.id) };
  } catch (e) {
    for (const f of imported) await env.invoke("remove_source", { id: f.info.id }).catch(() => undefined);
    if (cancelled() || isCancelled(e)) {
      finishJob(jobId, "cancelled");
      env.toast(tr("app.importCancelled"));
      return { status: "cancelled", clipIds: [], sourceIds: [] };
    }
    const text = importErrorText(e);
    finishJob(jobId, "failed", text);
    env.toast(text);
    return { status: "failed", clipIds: [], sourceIds: [], error: text };
  } finally {
    cancelledJobIds.delete(jobId);
    busyOverlay.value = null;
  }
}
