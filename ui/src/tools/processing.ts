// The per-source processing chain of auto-fix, repair and remove noise.
//
// A chain works on a set of tracks and runs one core job per distinct source of their clips.
// Each tool finds its input through its own lineage map (so that running it again starts from
// the same input instead of stacking), and when every source is done the results enter the
// document as one undo step: lineage recorded, new sources added, the clips of the chosen tracks
// switched to their results, and the transcript's source following the switch. A failed or
// cancelled chain changes nothing in the document and removes the sources its finished steps
// made in the core. One chain runs at a time.
//
// The helpers are pure functions of the document; `runProcessingChain` drives them through a
// `ChainHost`, which the page fills with the job runner, the bridge and the document store.

import { clamp, type AbChoice, type Doc, type Lineage, type SourceInfo, type Track } from "../document/model";
import { errorText, isCancelled, t, tr, type ShownText } from "../platform/i18n";
import { currentTrack } from "../document/trackOps";

export { currentTrack };

export type ToolKind = "autoFix" | "repair" | "denoise";

export interface AutoFixReport {
  lufsBefore: number | null;
  lufsAfter: number | null;
  noiseFloorDb?: number | null;
  denoised: boolean;
  gated?: boolean;
  leveled: boolean;
  clicks: number;
  spikes: number;
  gainDb?: number | null;
}

export interface RepairStats {
  clicks: number;
  spikes: number;
}

/** What one source's core job gave. */
export type ToolResult =
  | { kind: "autoFix"; source: SourceInfo; report: AutoFixReport }
  | { kind: "repair"; source: SourceInfo; stats: RepairStats }
  | { kind: "denoise"; source: SourceInfo };

export interface SourceRun {
  /** The clip's source id. */
  sourceId: string;
  /** The source sent to the core. */
  input: string;
  result: ToolResult;
}

interface ToolSpec {
  command: string;
  label: string;
  history: string;
  failure: string;
  inputMap: keyof Pick<Lineage, "fixedOf" | "repairedOf" | "originalOf">;
}

export const TOOLS: Readonly<Record<ToolKind, ToolSpec>> = {
  autoFix: {
    command: "auto_fix",
    label: "app.autoFixing",
    history: "history.autoFix",
    failure: "app.enhanceFailed",
    inputMap: "fixedOf",
  },
  repair: {
    command: "repair_audio",
    label: "app.repairing",
    history: "history.repair",
    failure: "app.repairFailed",
    inputMap: "repairedOf",
  },
  denoise: {
    command: "ai_enhance",
    label: "app.removingNoise",
    history: "history.denoise",
    failure: "app.denoiseFailed",
    inputMap: "originalOf",
  },
};

/** The loudness target of auto-fix; the unfixed source's volume match aims at it too. */
export const FIX_TARGET_LUFS = -16;

// ---- Which tracks and sources ----

/** The chosen tracks (with clips) of a run, in track order. */
export function chosenTracks(
  tool: ToolKind,
  doc: Doc,
  selection: readonly string[],
  trackId?: string,
): Track[] {
  if (tool === "autoFix") {
    const picked = new Set(selection);
    const holding = doc.tracks.filter((tr) => tr.clips.length > 0 && tr.clips.some((c) => picked.has(c.id)));
    if (holding.length > 0) return holding;
  }
  const track =
    tool === "denoise" && trackId !== undefined
      ? doc.tracks.find((tr) => tr.id === trackId)
      : currentTrack(doc, selection);
  return track && track.clips.length > 0 ? [track] : [];
}

/** Distinct source ids of the tracks' clips, in track and clip order. */
export function distinctSources(tracks: readonly Track[]): string[] {
  const seen = new Set<string>();
  for (const tr of tracks) for (const c of tr.clips) seen.add(c.sourceId);
  return [...seen];
}

export function inputFor(tool: ToolKind, lineage: Lineage, sourceId: string): string {
  return lineage[TOOLS[tool].inputMap][sourceId] ?? sourceId;
}

export interface ToolParams {
  /** Repair's sensitivity 0..1. */
  sensitivity?: number;
  /** Remove noise's strength 0..1. */
  strength?: number;
}

function unit(x: number | undefined, fallback: number): number {
  return typeof x === "number" && Number.isFinite(x) ? clamp(x, 0, 1) : fallback;
}

/** The `req` argument of the tool's command for one input. */
export function requestFor(
  tool: ToolKind,
  input: string,
  jobId: string,
  params: ToolParams = {},
): Record<string, unknown> {
  switch (tool) {
    case "autoFix":
      return { sourceId: input, targetLufs: FIX_TARGET_LUFS, jobId, allowDenoise: true };
    case "repair":
      return { sourceId: input, sensitivity: unit(params.sensitivity, 0.5), jobId };
    case "denoise":
      return { sourceId: input, attenLimDb: 15 + 45 * unit(params.strength, 0.5), jobId };
  }
}

/** Reads the core's answer of a tool's command. */
export function readResult(tool: ToolKind, answer: unknown): ToolResult {
  const a = (answer ?? {}) as Record<string, unknown>;
  switch (tool) {
    case "autoFix":
      return { kind: "autoFix", source: a.source as SourceInfo, report: a.report as AutoFixReport };
    case "repair":
      return { kind: "repair", source: a.source as SourceInfo, stats: a.stats as RepairStats };
    case "denoise":
      return { kind: "denoise", source: answer as SourceInfo };
  }
}

// ---- The document change ----

/** The volume that brings the unfixed input to the fix's target (1 when it had no loudness). */
export function matchVolume(lufsBefore: number | null | undefined): number {
  if (typeof lufsBefore !== "number" || !Number.isFinite(lufsBefore)) return 1;
  return clamp(Math.pow(10, (FIX_TARGET_LUFS - lufsBefore) / 20), 0.05, 2);
}

export function recordLineage(lineage: Lineage, runs: readonly SourceRun[]): Lineage {
  const next: Lineage = {
    originalOf: { ...lineage.originalOf },
    repairedOf: { ...lineage.repairedOf },
    fixedOf: { ...lineage.fixedOf },
    currentFix: { ...lineage.currentFix },
    fixMatchVol: { ...lineage.fixMatchVol },
  };
  for (const { input, result } of runs) {
    const r = result.source.id;
    if (result.kind === "autoFix") {
      next.fixedOf[r] = input;
      next.currentFix[input] = r;
      next.fixMatchVol[input] = matchVolume(result.report.lufsBefore);
    } else if (result.kind === "repair") {
      next.repairedOf[r] = input;
      const original = lineage.originalOf[input];
      if (original !== undefined) next.originalOf[r] = original;
    } else {
      next.originalOf[r] = input;
    }
  }
  return next;
}

/** The tracks with every clip whose source has a new id switched to it; other fields stay. */
export function switchClips(
  tracks: readonly Track[],
  ids: ReadonlySet<string>,
  to: ReadonlyMap<string, string>,
): Track[] {
  return tracks.map((tr) => {
    if (!ids.has(tr.id)) return tr;
    if (!tr.clips.some((c) => to.has(c.sourceId))) return tr;
    return {
      ...tr,
      clips: tr.clips.map((c) => (to.has(c.sourceId) ? { ...c, sourceId: to.get(c.sourceId)! } : c)),
    };
  });
}

/** The transcript's source after clips were switched from their sources to new ones. */
export function followTranscript(current: string | null, to: ReadonlyMap<string, string>): string | null {
  return current !== null && to.has(current) ? to.get(current)! : current;
}

/** Everything a finished chain changes in the document. */
export function applyRuns(
  doc: Doc,
  tool: ToolKind,
  trackIds: readonly string[],
  runs: readonly SourceRun[],
): Doc {
  const ids = new Set(trackIds);
  const to = new Map(runs.map((r) => [r.sourceId, r.result.source.id]));
  const sources = { ...doc.sources };
  for (const r of runs) sources[r.result.source.id] = r.result.source;
  let tracks = switchClips(doc.tracks, ids, to);
  let abByTrack = doc.abByTrack;
  if (tool === "autoFix") {
    tracks = tracks.map((tr) => {
      if (!ids.has(tr.id)) return tr;
      const next: Track = { ...tr, vol: 1 };
      delete next.eq;
      delete next.comp;
      delete next.deesser;
      delete next.gate;
      return next;
    });
    const ab: Record<string, AbChoice> = { ...doc.abByTrack };
    for (const id of trackIds) ab[id] = "fixed";
    abByTrack = ab;
  }
  return { ...doc, ...recordLineage(doc, runs), sources, tracks, abByTrack };
}

/** The toast of a finished chain. */
export function doneMessage(tool: ToolKind, runs: readonly SourceRun[], trackCount: number): string {
  if (tool === "denoise") return t("app.noiseEchoRemoved");
  if (tool === "repair") {
    let clicks = 0;
    let spikes = 0;
    for (const r of runs) {
      if (r.result.kind !== "repair") continue;
      clicks += r.result.stats.clicks;
      spikes += r.result.stats.spikes;
    }
    return clicks + spikes > 0 ? t("app.repairDone", { clicks, spikes }) : t("app.repairNothing");
  }
  const reports = runs.flatMap((r) => (r.result.kind === "autoFix" ? [r.result.report] : []));
  const last = reports[reports.length - 1]?.lufsAfter;
  const lufs = typeof last === "number" && Number.isFinite(last) ? Math.round(last) : FIX_TARGET_LUFS;
  const notes: string[] = [];
  if (reports.some((r) => r.denoised)) notes.push(t("app.fixNoise"));
  if (reports.some((r) => r.leveled)) notes.push(t("app.fixLeveled"));
  const events = reports.reduce((n, r) => n + (r.clicks || 0) + (r.spikes || 0), 0);
  if (events > 0) notes.push(t("app.fixClicks", { n: events }));
  if (trackCount > 1) notes.push(t("app.fixTracks", { n: trackCount }));
  return [t("app.autoFixDone", { lufs }), ...notes].join(" · ");
}

// ---- Running a chain ----

export type ChainEnd = "done" | "failed" | "cancelled";

/** The page's job machinery as a chain uses it. */
export interface ChainJobs {
  /** A blocking job (its overlay) is showing. */
  busy(): boolean;
  /** Starts the chain's job row and its busy overlay (indeterminate, cancellable); its id. */
  begin(label: ShownText): string;
  /** The overall percent (-1 unknown) for the overlay and the row, with the stage text. */
  progress(pct: number, stage: ShownText): void;
  /** The core job the chain runs now, so that cancelling the chain cancels it too. */
  setSubJob(id: string | null): void;
  /** The user asked to cancel the chain. */
  cancelled(): boolean;
  /** Finishes the row and hides the overlay. */
  end(status: ChainEnd, detail?: string): void;
}

export interface ChainHost {
  /** Invokes a core job with a fresh progress channel; `onProgress` gets each message's percent. */
  call(command: string, args: Record<string, unknown>, onProgress: (pct: number) => void): Promise<unknown>;
  /** A fire-and-forget core command (failures ignored by the caller). */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  doc(): Doc;
  edit(op: (doc: Doc) => Doc, label: string): void;
  jobs: ChainJobs;
  toast(text: ShownText): void;
  transcriptSource?(): string | null;
  setTranscriptSource?(id: string): void;
}

export interface ChainRequest extends ToolParams {
  /** The ordered clip selection (the last is the primary clip). */
  selection?: readonly string[];
  /** Remove noise from the assistant: the track to work on. */
  trackId?: string;
}

class ChainCancelled extends Error {
  constructor() {
    super("cancelled");
  }
}

/** Runs one tool over its tracks; answers true when the document received the results. */
export async function runProcessingChain(
  host: ChainHost,
  tool: ToolKind,
  request: ChainRequest = {},
): Promise<boolean> {
  const spec = TOOLS[tool];
  if (host.jobs.busy()) {
    host.toast(tr("app.waitForJob"));
    return false;
  }
  const doc = host.doc();
  const tracks = chosenTracks(tool, doc, request.selection ?? [], request.trackId);
  if (tracks.length === 0) {
    host.toast(tr("app.selectVoiceTrack"));
    return false;
  }
  const sources = distinctSources(tracks);
  const label = tr(spec.label);
  const chainId = host.jobs.begin(label);
  const runs: SourceRun[] = [];
  const made: string[] = [];
  try {
    for (let i = 0; i < sources.length; i++) {
      if (host.jobs.cancelled()) throw new ChainCancelled();
      const sourceId = sources[i]!;
      const input = inputFor(tool, host.doc(), sourceId);
      const jobId = `${chainId}-${i}`;
      host.jobs.setSubJob(jobId);
      const n = sources.length;
      const answer = await host.call(spec.command, { req: requestFor(tool, input, jobId, request) }, (p) =>
        host.jobs.progress(p >= 0 ? (i * 100 + p) / n : -1, label),
      );
      const result = readResult(tool, answer);
      if (result.source?.id) made.push(result.source.id);
      if (host.jobs.cancelled()) throw new ChainCancelled();
      runs.push({ sourceId, input, result });
    }
    const trackIds = tracks.map((tr) => tr.id);
    host.edit((d) => applyRuns(d, tool, trackIds, runs), spec.history);
    const transcript = host.transcriptSource?.() ?? null;
    const followed = followTranscript(transcript, new Map(runs.map((r) => [r.sourceId, r.result.source.id])));
    if (followed !== null && followed !== transcript) host.setTranscriptSource?.(followed);
    host.jobs.end("done");
    host.toast(doneMessage(tool, runs, trackIds.length));
    return true;
  } catch (e) {
    for (const id of made) host.invoke("remove_source", { id }).catch(() => undefined);
    if (e instanceof ChainCancelled || isCancelled(e) || host.jobs.cancelled()) {
      host.jobs.end("cancelled");
      host.toast(tr("app.processingCancelled"));
    } else {
      const text = errorText(e);
      host.jobs.end("failed", text);
      host.toast(tr(spec.failure, { e: text }));
    }
    return false;
  }
}
