// Sends the edit graph to the core at most once per display frame, and only when its text
// differs from the last one sent. A call in flight is not awaited before the next flush: each
// call carries a whole graph, so the last one to land is the newest.

import type { Invoke } from "../platform/invokeType";
import { buildEditGraph, type EditGraph, type GraphInput } from "./editGraph";
import type { BeatAnalysis } from "./djPlacement";

const SLOW_CALL_MS = 120;

export interface SenderDeps {
  invoke: Invoke;
  requestFrame?: (cb: () => void) => number;
  cancelFrame?: (handle: number) => void;
  /** Whether the transport is playing, for the slow-call line. */
  isPlaying?: () => boolean;
  now?: () => number;
}

export class GraphSender {
  private lastSent: string | null = null;
  private frame: number | null = null;
  private pendingFlush: (() => Promise<void>) | null = null;
  private inFlight: Promise<void> = Promise.resolve();
  /** Track ids in the order of the last flushed graph; meters are matched through it. */
  meterOrder: string[] = [];
  private readonly deps: Required<SenderDeps>;

  constructor(deps: SenderDeps) {
    this.deps = {
      requestFrame: (cb) => requestAnimationFrame(cb),
      cancelFrame: (h) => cancelAnimationFrame(h),
      isPlaying: () => false,
      now: () => performance.now(),
      ...deps,
    };
  }

  /** Builds the graph of the document as it stands and schedules its flush for the next frame. */
  build(doc: GraphInput, analyses: Readonly<Record<string, BeatAnalysis>> = {}): EditGraph {
    const graph = buildEditGraph(doc, analyses);
    const ids = doc.tracks.map((t) => t.id);
    this.cancel();
    const flush = () => this.flush(graph, ids);
    this.pendingFlush = flush;
    this.frame = this.deps.requestFrame(() => {
      this.frame = null;
      void flush();
    });
    return graph;
  }

  /** Tears down a pending build: the frame is cancelled and its flush forgotten. */
  cancel(): void {
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.frame = null;
    this.pendingFlush = null;
  }

  /** A load or New: the next graph is sent even when its text equals the last one. */
  forgetLastSent(): void {
    this.lastSent = null;
  }

  /** Sends a graph at once, outside the frame scheduling (New sends its first graph this way). */
  sendNow(graph: EditGraph, trackIds: string[]): Promise<void> {
    return this.flush(graph, trackIds);
  }

  /** Forces the pending graph out and waits until its call has finished. */
  async settle(): Promise<void> {
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.frame = null;
    const flush = this.pendingFlush;
    if (flush) await flush();
    await this.inFlight;
  }

  private flush(graph: EditGraph, trackIds: string[]): Promise<void> {
    this.pendingFlush = null;
    if (trackIds.length !== this.meterOrder.length || trackIds.some((id, i) => id !== this.meterOrder[i])) {
      this.meterOrder = trackIds;
    }
    const text = JSON.stringify(graph);
    if (text === this.lastSent) return Promise.resolve();
    this.lastSent = text;
    const started = this.deps.now();
    const call = this.deps.invoke("set_edit_graph", { project: graph }).then(
      () => {
        const ms = Math.round(this.deps.now() - started);
        if (ms > SLOW_CALL_MS) {
          const line = `SLOW set_edit_graph ${ms} ms · playing=${this.deps.isPlaying()}`;
          this.deps.invoke("perf_log", { line }).catch(() => undefined);
        }
      },
      () => {
        // The engine stays on its previous graph; the same text is not retried.
      },
    );
    this.inFlight = call;
    return call;
  }
}
