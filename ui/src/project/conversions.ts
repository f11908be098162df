// Sources at another sample rate than the output are converted once in the background before
// the mix plays them cleanly; until then the mix reads them as they are. Each running
// conversion is one row of the jobs list with its progress, and cancelling the row stops the
// conversion (the mix then keeps reading the source as it is).

import type { SourceEntry } from "../document/model";
import { cancelledJobIds, finishJob, patchJob, startJob, type JobStatus } from "../platform/jobs";
import { tr, type TextRef } from "../platform/i18n";

/** One conversion as the core lists it (`rate_conversions`). */
export interface RateConversion {
  id: number;
  /** The source's id, or null for a source no longer in the project. */
  sourceId: string | null;
  rate: number;
  /** 0..1 */
  progress: number;
}

/** The job row's id of a conversion. */
export function conversionJobId(id: number): string {
  return `convert-${id}`;
}

/** The row's label: the file's name and the rate it is converted to. */
export function conversionLabel(c: RateConversion, sources: Readonly<Record<string, SourceEntry>>): TextRef {
  const path = c.sourceId === null ? undefined : sources[c.sourceId]?.path;
  if (path === undefined) return tr("app.jobConvertingSource", { rate: c.rate });
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return tr("app.jobConvertingFile", { name, rate: c.rate });
}

/** The answer of `rate_conversions`, with anything malformed left out. */
export function readConversions(answer: unknown): RateConversion[] {
  if (!Array.isArray(answer)) return [];
  const out: RateConversion[] = [];
  for (const v of answer as unknown[]) {
    if (typeof v !== "object" || v === null) continue;
    const r = v as Record<string, unknown>;
    if (typeof r.id !== "number" || typeof r.rate !== "number") continue;
    out.push({
      id: r.id,
      sourceId: typeof r.sourceId === "string" ? r.sourceId : null,
      rate: r.rate,
      progress: typeof r.progress === "number" ? Math.min(1, Math.max(0, r.progress)) : 0,
    });
  }
  return out;
}

export interface ConversionJobsDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  sources: () => Readonly<Record<string, SourceEntry>>;
  startJob: typeof startJob;
  patchJob: typeof patchJob;
  finishJob: typeof finishJob;
  /** Whether the user asked to cancel the row. */
  cancelRequested: (jobId: string) => boolean;
}

const liveDeps = (
  invoke: ConversionJobsDeps["invoke"],
  sources: ConversionJobsDeps["sources"],
): ConversionJobsDeps => ({
  invoke,
  sources,
  startJob,
  patchJob,
  finishJob,
  cancelRequested: (id) => cancelledJobIds.has(id),
});

/** Keeps one job row per running conversion, from one listing of the core to the next. */
export class ConversionJobs {
  /** Rows shown: conversion id → whether its cancel was sent. */
  private readonly shown = new Map<number, boolean>();

  constructor(private readonly deps: ConversionJobsDeps) {}

  /** Applies one listing; answers whether any conversion runs. */
  update(running: readonly RateConversion[]): boolean {
    const d = this.deps;
    const now = new Set<number>();
    for (const c of running) {
      now.add(c.id);
      const jobId = conversionJobId(c.id);
      if (!this.shown.has(c.id)) {
        // A background conversion is media work like an import: it does not open the panel.
        d.startJob("import", conversionLabel(c, d.sources()), true, jobId);
        this.shown.set(c.id, false);
      }
      if (d.cancelRequested(jobId)) {
        if (!this.shown.get(c.id)) {
          this.shown.set(c.id, true);
          d.invoke("cancel_rate_conversion", { id: c.id }).catch(() => undefined);
        }
        continue;
      }
      d.patchJob(jobId, { progress: Math.round(c.progress * 1000) / 10, stage: tr("app.stageConverting") });
    }
    for (const [id, cancelSent] of [...this.shown]) {
      if (now.has(id)) continue;
      const jobId = conversionJobId(id);
      const status: JobStatus = cancelSent || d.cancelRequested(jobId) ? "cancelled" : "done";
      d.finishJob(jobId, status);
      cancelledJobIds.delete(jobId);
      this.shown.delete(id);
    }
    return now.size > 0;
  }

  /** Asks the core once and applies the answer; a failed call changes nothing. */
  async poll(): Promise<boolean> {
    let answer: unknown;
    try {
      answer = await this.deps.invoke("rate_conversions");
    } catch {
      return this.shown.size > 0;
    }
    return this.update(readConversions(answer));
  }
}

/** How often the core is asked: often while something converts, seldom otherwise. */
export const POLL_BUSY_MS = 400;
export const POLL_IDLE_MS = 2000;

/** Shows the conversions as jobs until the answer is called. */
export function startConversionJobs(
  invoke: ConversionJobsDeps["invoke"],
  sources: ConversionJobsDeps["sources"],
): () => void {
  const jobs = new ConversionJobs(liveDeps(invoke, sources));
  let timer: ReturnType<typeof setTimeout> | null = null;
  let live = true;
  const tick = async () => {
    const busy = await jobs.poll();
    if (live) timer = setTimeout(() => void tick(), busy ? POLL_BUSY_MS : POLL_IDLE_MS);
  };
  timer = setTimeout(() => void tick(), POLL_BUSY_MS);
  return () => {
    live = false;
    if (timer !== null) clearTimeout(timer);
  };
}
