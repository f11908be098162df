// The page's cache in front of the core's two window commands, so that redraws while zooming
// and scrolling do not ask the core again for a window it already answered. Each command has a
// map of at most 96 entries in insertion order (a hit does not move an entry); an entry holds the
// request's promise, so callers asking for a key still in flight share that request. A failed
// request leaves the map, so the next ask sends it again.
//
// While performance logging is on, fetches, hits and redraws are counted and reported 400 ms
// after the last of them as the window event "mv-waveform-perf".

import type { Invoke } from "../platform/invokeType";
import { perfLogging } from "../platform/ui";

export const CACHE_ENTRIES = 96;
export const PERF_QUIET_MS = 400;
export const WAVEFORM_PERF_EVENT = "mv-waveform-perf";

export type PeaksWindow = [number, number][];
export interface SamplesWindow {
  first: number;
  samples: number[];
}

export interface WaveformPerf {
  fetches: number;
  hits: number;
  draws: number;
  drawMs: number;
  spanMs: number;
  slowestMs: number;
}

export interface WindowCacheDeps {
  invoke: Invoke;
  now?: () => number;
  setTimer?: (cb: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  /** Receives the counters of a burst; by default a window event. */
  report?: (perf: WaveformPerf) => void;
  logging?: () => boolean;
}

export function peaksKey(sourceId: string, off: number, dur: number, columns: number): string {
  return `${sourceId}:${off.toFixed(4)}:${dur.toFixed(4)}:${columns}`;
}

export function samplesKey(sourceId: string, off: number, dur: number): string {
  return `${sourceId}:${off.toFixed(6)}:${dur.toFixed(6)}`;
}

function emptyPerf() {
  return { fetches: 0, hits: 0, draws: 0, drawMs: 0, first: null as number | null, last: 0, slowest: 0 };
}

class Fifo<T> {
  private readonly map = new Map<string, Promise<T>>();
  get(key: string): Promise<T> | undefined {
    return this.map.get(key);
  }
  put(key: string, value: Promise<T>): void {
    this.map.set(key, value);
    if (this.map.size > CACHE_ENTRIES) this.map.delete(this.map.keys().next().value!);
  }
  drop(key: string, value: Promise<T>): void {
    if (this.map.get(key) === value) this.map.delete(key);
  }
  clear(): void {
    this.map.clear();
  }
  get size(): number {
    return this.map.size;
  }
}

export class WindowCache {
  /** With the cache off every ask goes to the core (for comparisons). */
  enabled = true;
  /** Calls made to the core since the page started (for the benchmark). */
  calls = 0;
  /** Asks answered from the cache since the page started (for the benchmark). */
  hits = 0;
  private readonly peaks = new Fifo<PeaksWindow>();
  private readonly samples = new Fifo<SamplesWindow>();
  private readonly deps: WindowCacheDeps;
  private readonly now: () => number;
  private perf = emptyPerf();
  private timer: unknown = null;

  constructor(deps: WindowCacheDeps) {
    this.deps = deps;
    this.now = deps.now ?? (() => performance.now());
  }

  peaksWindow(sourceId: string, off: number, dur: number, columns: number): Promise<PeaksWindow> {
    return this.ask(this.peaks, peaksKey(sourceId, off, dur, columns), "source_peaks_window", {
      sourceId,
      off,
      dur,
      columns,
    });
  }

  samplesWindow(sourceId: string, off: number, dur: number): Promise<SamplesWindow> {
    return this.ask(this.samples, samplesKey(sourceId, off, dur), "source_samples_window", {
      sourceId,
      off,
      dur,
    });
  }

  /** Counts one waveform redraw of `ms` milliseconds. */
  countDraw(ms: number): void {
    if (!this.logging()) return;
    this.perf.draws += 1;
    this.perf.drawMs += ms;
    this.touch();
  }

  clear(): void {
    this.peaks.clear();
    this.samples.clear();
  }

  get size(): { peaks: number; samples: number } {
    return { peaks: this.peaks.size, samples: this.samples.size };
  }

  private ask<T>(cache: Fifo<T>, key: string, cmd: string, req: Record<string, unknown>): Promise<T> {
    const hit = this.enabled ? cache.get(key) : undefined;
    if (hit) {
      this.hits += 1;
      if (this.logging()) {
        this.perf.hits += 1;
        this.touch();
      }
      return hit;
    }
    const counting = this.logging();
    const started = this.now();
    if (counting) {
      this.perf.fetches += 1;
      this.touch();
    }
    this.calls += 1;
    const p = this.deps.invoke(cmd, { req }).then(
      (v) => v as T,
      (e: unknown) => {
        cache.drop(key, p);
        throw e;
      },
    );
    p.finally(() => {
      if (!counting || !this.logging()) return;
      this.perf.slowest = Math.max(this.perf.slowest, this.now() - started);
      this.touch();
    }).catch(() => undefined);
    if (this.enabled) cache.put(key, p);
    return p;
  }

  private logging(): boolean {
    return this.deps.logging ? this.deps.logging() : perfLogging.peek();
  }

  /** Notes a counted event and restarts the quiet timer. */
  private touch(): void {
    const now = this.now();
    this.perf.first ??= now;
    this.perf.last = now;
    const set = this.deps.setTimer ?? ((cb, ms) => setTimeout(cb, ms));
    const clear = this.deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    if (this.timer !== null) clear(this.timer);
    this.timer = set(() => this.flushPerf(), PERF_QUIET_MS);
  }

  private flushPerf(): void {
    this.timer = null;
    const p = this.perf;
    this.perf = emptyPerf();
    if (p.fetches === 0 && p.draws === 0) return;
    const detail: WaveformPerf = {
      fetches: p.fetches,
      hits: p.hits,
      draws: p.draws,
      drawMs: Math.round(p.drawMs),
      spanMs: Math.round(p.last - (p.first ?? p.last)),
      slowestMs: Math.round(p.slowest),
    };
    if (this.deps.report) this.deps.report(detail);
    else window.dispatchEvent(new CustomEvent(WAVEFORM_PERF_EVENT, { detail }));
  }
}
