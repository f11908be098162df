// Jobs on the page: the list the Jobs panel shows, the ids sent to the core as `jobId`, the
// cancel request, the two overlays that block the editor while a blocking job runs, and the
// helper every long flow runs its core calls through.
//
// How a flow uses it: a blocking flow (import, processing, collect) calls `runBlockingJob` with
// its kind, label, texts and a `run(ctx)` that makes its core calls through `ctx.call(command,
// args)`; the helper makes the row, shows the overlay, gives each call its own progress channel
// and `jobId`, tests for cancellation between calls and ends the row, the toast and the
// overlay. A non-blocking flow passes `overlay: "none"`. Export and stems pass `overlay:
// "export"` with their preparing title. Flows that need finer control use `startJob`,
// `patchJob`, `finishJob` and `requestJobCancel` directly, and processing chains
// `beginProcessingChain` / `endProcessingChain` with `setCurrentSubJob`.

import { computed, effect, signal } from "@preact/signals";
import { Channel, invoke } from "./bridge";
import {
  errorText,
  importErrorText,
  isCancelled,
  languageState,
  refOf,
  t,
  textOf,
  tr,
  type ShownText,
  type TextRef,
} from "./i18n";
import { overlayWhile } from "./overlays";
import { openJobsIfClosed } from "./sidePanel";
import { showToast } from "./toast";

export type JobStatus = "running" | "cancelling" | "done" | "failed" | "cancelled";
/** "import", "export", "ai" (processing and analysis), "project" (collect, align), "transcribe". */
export type JobKind = string;

export interface JobEntry {
  id: string;
  kind: JobKind;
  label: string;
  /** Percent 0..100, or -1 while unknown. */
  progress: number;
  stage: string;
  status: JobStatus;
  cancelable: boolean;
  createdAt: number;
  finishedAt?: number;
  detail?: string;
  /** The keys and values of the label and the stage: a change of language shows them anew. */
  labelRef?: TextRef;
  stageRef?: TextRef;
  detailRef?: TextRef;
}

export const JOBS_LIMIT = 25;

/** Newest first. */
export const jobs = signal<readonly JobEntry[]>([]);

/** Ids the user asked to cancel; flows test it between steps and remove their id at the end. */
export const cancelledJobIds = new Set<string>();

export interface BusyOverlay {
  name: string;
  pct: number;
  detail?: string;
  cancelable: boolean;
  jobId?: string;
  /** The keys and values of the name and the detail: a change of language shows them anew. */
  nameRef?: TextRef;
  detailRef?: TextRef;
}

/** Non-null while a blocking job runs. */
export const busyOverlay = signal<BusyOverlay | null>(null);

/** The busy overlay's fields as a flow gives them: texts as shown or as keys and values. */
export interface BusyShown {
  name: ShownText;
  pct: number;
  detail?: ShownText;
  cancelable: boolean;
  jobId?: string;
}

/** Shows (or updates) the busy overlay; a name or detail given as a key follows the language. */
export function showBusyOverlay(o: BusyShown): void {
  const next: BusyOverlay = { name: textOf(o.name), pct: o.pct, cancelable: o.cancelable };
  if (o.jobId !== undefined) next.jobId = o.jobId;
  const nameRef = refOf(o.name);
  if (nameRef) next.nameRef = nameRef;
  if (o.detail !== undefined) {
    next.detail = textOf(o.detail);
    const detailRef = refOf(o.detail);
    if (detailRef) next.detailRef = detailRef;
  }
  busyOverlay.value = next;
}

/**
 * True while a flow that replaces the document runs (New, Open, a recent, a session import, a
 * restored autosave, the start-up recovery question): one at a time, from its first question to
 * its end.
 */
export const loadingDocument = signal(false);

export interface ExportOverlay {
  /** The title text; null shows "app.exporting". */
  title: string | null;
  /** Null while hidden. */
  pct: number | null;
  jobId: string | null;
  /** The title's key and values: a change of language shows it anew. */
  titleRef?: TextRef;
}

function exportShown(title: ShownText | null, pct: number | null, jobId: string | null): ExportOverlay {
  const o: ExportOverlay = { title: title === null ? null : textOf(title), pct, jobId };
  const ref = title === null ? undefined : refOf(title);
  if (ref) o.titleRef = ref;
  return o;
}

export const exportOverlay = signal<ExportOverlay>({ title: null, pct: null, jobId: null });

overlayWhile("busy", "modal", () => busyOverlay.value !== null);
overlayWhile("export", "modal", () => exportOverlay.value.pct !== null);

export function isActive(j: JobEntry): boolean {
  return j.status === "running" || j.status === "cancelling";
}

/** The number of rows running or cancelling (the toolbar's chip, the jobs tab's dot). */
export const activeJobCount = computed(() => jobs.value.filter(isActive).length);

let jobCounter = 0;
let chainCounter = 0;

export function newJobId(now = Date.now()): string {
  jobCounter += 1;
  return `job-${now}-${jobCounter}`;
}

export function newChainId(now = Date.now()): string {
  chainCounter += 1;
  return `ai-${now}-${chainCounter}`;
}

export function newTranscriptionId(now = Date.now()): string {
  return `tr-${now}`;
}

/** Past the limit the oldest finished row goes; a running one only when every row runs. */
function capped(list: JobEntry[]): JobEntry[] {
  const out = [...list];
  while (out.length > JOBS_LIMIT) {
    let drop = -1;
    for (let i = out.length - 1; i >= 0; i--) {
      if (!isActive(out[i]!)) {
        drop = i;
        break;
      }
    }
    out.splice(drop < 0 ? out.length - 1 : drop, 1);
  }
  return out;
}

/** A row's label and stage in the current language. */
function translated(j: JobEntry): JobEntry {
  const label = j.labelRef ? textOf(j.labelRef) : j.label;
  const stage = j.stageRef ? textOf(j.stageRef) : j.stage;
  const detail = j.detailRef ? textOf(j.detailRef) : j.detail;
  if (label === j.label && stage === j.stage && detail === j.detail) return j;
  return detail === undefined ? { ...j, label, stage } : { ...j, label, stage, detail };
}

effect(() => {
  void languageState.value;
  const list = jobs.peek();
  const next = list.map(translated);
  if (next.some((j, i) => j !== list[i])) jobs.value = next;
  const o = busyOverlay.peek();
  if (o && (o.nameRef || o.detailRef)) {
    const name = o.nameRef ? textOf(o.nameRef) : o.name;
    const detail = o.detailRef ? textOf(o.detailRef) : o.detail;
    if (name !== o.name || detail !== o.detail) {
      busyOverlay.value = detail === undefined ? { ...o, name } : { ...o, name, detail };
    }
  }
  const e = exportOverlay.peek();
  if (e.titleRef) {
    const title = textOf(e.titleRef);
    if (title !== e.title) exportOverlay.value = { ...e, title };
  }
});

export function startJob(kind: JobKind, label: ShownText, cancelable = true, id?: string): string {
  const jobId = id ?? newJobId();
  cancelledJobIds.delete(jobId);
  const starting = tr("app.startingStage");
  const row: JobEntry = {
    id: jobId,
    kind,
    label: textOf(label),
    progress: -1,
    stage: textOf(starting),
    status: "running",
    cancelable,
    createdAt: Date.now(),
    stageRef: starting,
  };
  const labelRef = refOf(label);
  if (labelRef) row.labelRef = labelRef;
  jobs.value = capped([row, ...jobs.peek().filter((j) => j.id !== jobId)]);
  if (kind !== "import") openJobsIfClosed();
  return jobId;
}

export function patchJob(
  id: string,
  fields: { stage?: ShownText; progress?: number; status?: JobStatus },
): void {
  const list = jobs.peek();
  if (!list.some((j) => j.id === id)) return;
  jobs.value = list.map((j) => {
    if (j.id !== id) return j;
    const { stage, ...rest } = fields;
    const next: JobEntry = { ...j, ...rest };
    if (stage !== undefined) {
      next.stage = textOf(stage);
      const ref = refOf(stage);
      if (ref) next.stageRef = ref;
      else delete next.stageRef;
    }
    return next;
  });
}

export function finishJob(id: string, status: JobStatus, detail?: ShownText): void {
  const list = jobs.peek();
  if (!list.some((j) => j.id === id)) return;
  const now = Date.now();
  jobs.value = list.map((j) => {
    if (j.id !== id) return j;
    const next: JobEntry = { ...j, status, finishedAt: now };
    if (detail !== undefined) {
      next.detail = textOf(detail);
      const ref = refOf(detail);
      if (ref) next.detailRef = ref;
      else delete next.detailRef;
    }
    if (status === "done") next.progress = 100;
    return next;
  });
}

export function clearFinishedJobs(): void {
  jobs.value = jobs.peek().filter(isActive);
}

// ---- Processing chains and transcription ----

interface ChainState {
  id: string | null;
  subJobId: string | null;
  cancelled: boolean;
}

const chain: ChainState = { id: null, subJobId: null, cancelled: false };
const transcription = { id: null as string | null, cancelled: false };

export function beginProcessingChain(label: ShownText = tr("app.jobProcessingAudio")): string {
  chain.cancelled = false;
  const id = newChainId();
  chain.id = id;
  chain.subJobId = null;
  startJob("ai", label, true, id);
  return id;
}

/** The core job the chain runs now: the chain id, a dash and the source's index. */
export function setCurrentSubJob(id: string | null): void {
  chain.subJobId = id;
}

export function chainCancelled(): boolean {
  return chain.cancelled;
}

export function currentChainId(): string | null {
  return chain.id;
}

export function endProcessingChain(status?: JobStatus, detail?: string): void {
  if (chain.id !== null) finishJob(chain.id, status ?? (chain.cancelled ? "cancelled" : "done"), detail);
  chain.id = null;
  chain.subJobId = null;
  chain.cancelled = false;
}

export function beginTranscription(id: string = newTranscriptionId()): string {
  transcription.id = id;
  transcription.cancelled = false;
  return id;
}

export function transcriptionCancelled(): boolean {
  return transcription.cancelled;
}

export function endTranscription(): void {
  transcription.id = null;
  transcription.cancelled = false;
}

function cancelInCore(jobId: string): void {
  try {
    invoke("cancel_job", { jobId }).catch(() => undefined);
  } catch {
    // The core's own failures of cancel_job are of no use to the user.
  }
}

export function requestJobCancel(id: string): void {
  cancelledJobIds.add(id);
  const list = jobs.peek();
  if (list.some((j) => j.id === id)) {
    jobs.value = list.map((j) =>
      j.id === id
        ? { ...j, status: "cancelling", stage: t("job.cancelling"), stageRef: tr("job.cancelling") }
        : j,
    );
  }
  cancelInCore(id);
  if (id === chain.id) {
    chain.cancelled = true;
    if (chain.subJobId !== null) cancelInCore(chain.subJobId);
    const o = busyOverlay.peek();
    if (o) busyOverlay.value = { ...o, name: t("job.cancelling"), nameRef: tr("job.cancelling") };
  }
  if (id === transcription.id) transcription.cancelled = true;
}

// ---- Failure texts ----

// A failure as the user reads it ("err." keys translated) and the import flow's wording of it.
export { errorText, importErrorText };

/** Whether a failure is a cancellation (the text ends in the word cancelled, not a path). */
export function isCancelledError(e: unknown): boolean {
  return isCancelled(e);
}

// ---- Running one job ----

export class JobCancelled extends Error {
  constructor() {
    super("cancelled");
  }
}

export interface JobProgress {
  progress: number;
  stage: string;
}

export interface JobContext {
  readonly id: string;
  /**
   * Invokes a core job with a fresh progress channel as `channel` and the job's id as `jobId`
   * (unless `args` names another). Call k of n maps its progress onto the whole job.
   */
  call<T>(command: string, args?: Record<string, unknown>, step?: { k: number; n: number }): Promise<T>;
  /** Throws the cancellation when the user asked to cancel. */
  checkCancelled(): void;
  /** Shows a stage and percent of the flow's own (between core calls). */
  report(progress: number, stage: ShownText): void;
}

export interface BlockingJob<R> {
  kind: JobKind;
  label: ShownText;
  cancelable?: boolean;
  id?: string;
  /** "busy" (default) blocks the editor; "export" shows the export overlay; "none" only the row. */
  overlay?: "busy" | "export" | "none";
  /** The export overlay's preparing title ("Preparing export"). */
  exportTitle?: ShownText;
  /** The export overlay's title once progress arrives ("Exporting"); the preparing title stays without it. */
  exportProgressTitle?: ShownText;
  /** A refusal text when the flow cannot start; nothing is started then. */
  refuse?: () => string | null;
  /** The stage text shown for a core stage name. */
  stageText?: (stage: string) => ShownText;
  run: (ctx: JobContext) => Promise<R>;
  /** Applies the result (one undo step); answers the row's detail. */
  apply?: (result: R) => string | undefined;
  success?: (result: R) => string | null;
  /** The failure toast for a message; {e} of the flow's failure text. */
  failure?: (message: string) => string | null;
  cancelled?: () => string | null;
  /** The error text as the flow shows it; `errorText` by default. */
  describe?: (e: unknown) => string;
  /** Cleans up after a cancellation (a source the last call created). */
  onCancelled?: () => void;
}

export type JobOutcome<R> =
  | { status: "done"; result: R }
  | { status: "failed"; error: string }
  | { status: "cancelled" }
  | { status: "refused" };

function setOverlayProgress(
  overlay: BlockingJob<unknown>["overlay"],
  pct: number,
  jobId: string,
  exportTitle?: ShownText,
): void {
  if (overlay === "export") {
    const o = exportOverlay.peek();
    if (o.jobId === jobId)
      exportOverlay.value =
        exportTitle === undefined
          ? { ...o, pct: Math.max(0, pct) }
          : exportShown(exportTitle, Math.max(0, pct), jobId);
  } else if (overlay !== "none") {
    const o = busyOverlay.peek();
    if (o && o.jobId === jobId) busyOverlay.value = { ...o, pct };
  }
}

/**
 * Runs one job the way every flow does: refuse, row, overlay, a channel per core call,
 * cancellation between calls, then the result, the row's end, a toast, and the overlay hidden.
 */
export async function runBlockingJob<R>(job: BlockingJob<R>): Promise<JobOutcome<R>> {
  const overlay = job.overlay ?? "busy";
  if (overlay === "busy" && busyOverlay.peek() !== null) {
    showToast(tr("app.waitForJob"));
    return { status: "refused" };
  }
  const refusal = job.refuse?.() ?? null;
  if (refusal !== null) {
    showToast(refusal);
    return { status: "refused" };
  }
  const cancelable = job.cancelable ?? true;
  const id = startJob(job.kind, job.label, cancelable, job.id);
  if (overlay === "busy") showBusyOverlay({ name: job.label, pct: -1, jobId: id, cancelable });
  if (overlay === "export") exportOverlay.value = exportShown(job.exportTitle ?? null, 0, id);

  const stageText = job.stageText ?? ((s: string): ShownText => s);
  const report = (progress: number, stage: ShownText) => {
    patchJob(id, { progress, stage });
    setOverlayProgress(overlay, progress, id, job.exportProgressTitle);
  };
  const ctx: JobContext = {
    id,
    checkCancelled() {
      if (cancelledJobIds.has(id)) throw new JobCancelled();
    },
    report,
    async call<T>(command: string, args: Record<string, unknown> = {}, step?: { k: number; n: number }) {
      ctx.checkCancelled();
      const channel = new Channel<JobProgress>((m) => {
        const p = typeof m?.progress === "number" ? m.progress : -1;
        const total = step && p >= 0 ? (step.k * 100 + p) / step.n : p;
        report(total, stageText(typeof m?.stage === "string" ? m.stage : ""));
      });
      return invoke<T>(command, { jobId: id, ...args, channel });
    },
  };

  try {
    const result = await job.run(ctx);
    ctx.checkCancelled();
    const detail = job.apply?.(result);
    finishJob(id, "done", detail);
    const text = job.success?.(result) ?? null;
    if (text !== null) showToast(text);
    return { status: "done", result };
  } catch (e) {
    if (e instanceof JobCancelled || isCancelledError(e) || cancelledJobIds.has(id)) {
      try {
        job.onCancelled?.();
      } catch (err) {
        console.error("[morvane] job clean-up failed", err);
      }
      finishJob(id, "cancelled");
      const text = job.cancelled?.() ?? null;
      if (text !== null) showToast(text);
      return { status: "cancelled" };
    }
    const message = (job.describe ?? errorText)(e);
    finishJob(id, "failed", message);
    const text = job.failure?.(message) ?? null;
    if (text !== null) showToast(text);
    return { status: "failed", error: message };
  } finally {
    cancelledJobIds.delete(id);
    if (overlay === "busy" && busyOverlay.peek()?.jobId === id) busyOverlay.value = null;
    if (overlay === "export" && exportOverlay.peek().jobId === id) {
      exportOverlay.value = { title: null, pct: null, jobId: null };
    }
  }
}

/** The most recently started job that runs or is cancelling and is not an import. */
export function busyJob(list: readonly JobEntry[] = jobs.peek()): JobEntry | undefined {
  return list.find((j) => isActive(j) && j.kind !== "import");
}

export function resetJobsForTests(): void {
  jobs.value = [];
  cancelledJobIds.clear();
  busyOverlay.value = null;
  loadingDocument.value = false;
  exportOverlay.value = { title: null, pct: null, jobId: null };
  chain.id = null;
  chain.subJobId = null;
  chain.cancelled = false;
  transcription.id = null;
  transcription.cancelled = false;
  jobCounter = 0;
  chainCounter = 0;
}
