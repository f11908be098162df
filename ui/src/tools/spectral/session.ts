// One opening of the spectral view, without the DOM: it loads the spectrogram of the clip's
// window, keeps the mask, runs the attenuation of the painted cells and hands the result on.
// Closing while an attenuation runs cancels it in the core; answers that arrive after closing
// are dropped.

import { signal } from "@preact/signals";
import { errorText, failureText, t } from "../../platform/i18n";
import type { SourceInfo } from "../../document/model";
import {
  attenuateReq,
  brushCells,
  paintMask,
  showsError,
  type Spectrogram,
  type SurfaceRect,
} from "./spectral";

export interface SpectralTarget {
  trackId: string;
  clipId: string;
  sourceId: string;
  from: number;
  to: number;
  name: string;
}

export interface SpectralDeps {
  invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
  /** The spectral-repair placement: switches the clip to the result and closes the view. */
  place(source: SourceInfo): void;
  now?(): number;
}

export class SpectralSession {
  readonly loading = signal(true);
  readonly error = signal<string | null>(null);
  readonly tooShort = signal(false);
  readonly spectrogram = signal<Spectrogram | null>(null);
  readonly painted = signal(false);
  readonly running = signal(false);
  mask: Uint8Array = new Uint8Array(0);
  private runningId: string | null = null;
  private cancelled = false;
  private closed = false;

  constructor(
    readonly target: SpectralTarget,
    private readonly deps: SpectralDeps,
  ) {}

  async load(): Promise<void> {
    const { sourceId, from, to } = this.target;
    try {
      const s = await this.deps.invoke<Spectrogram>("spectrogram", { req: { sourceId, from, to } });
      if (this.closed) return;
      if (s.width === 0) this.tooShort.value = true;
      else {
        this.mask = new Uint8Array(s.width * s.height);
        this.spectrogram.value = s;
      }
    } catch (e) {
      if (this.closed) return;
      this.error.value = `${t("spectral.failed")} (${errorText(e)})`;
    } finally {
      if (!this.closed) this.loading.value = false;
    }
  }

  /** Paints under the pointer; answers the cells marked (for the surface). */
  paint(px: number, py: number, rect: SurfaceRect) {
    const s = this.spectrogram.peek();
    if (!s) return [];
    const cells = brushCells(px, py, rect, s.width, s.height);
    if (paintMask(this.mask, cells)) this.painted.value = true;
    return cells;
  }

  clear(): void {
    this.mask.fill(0);
    this.painted.value = false;
  }

  canAttenuate(): boolean {
    return this.painted.value && !this.running.value;
  }

  async attenuate(): Promise<void> {
    const s = this.spectrogram.peek();
    if (!s || !this.canAttenuate()) return;
    const id = "sp-" + String((this.deps.now ?? Date.now)());
    this.runningId = id;
    this.cancelled = false;
    this.running.value = true;
    this.error.value = null;
    const { sourceId, from, to } = this.target;
    try {
      const source = await this.deps.invoke<SourceInfo>("spectral_attenuate", {
        req: attenuateReq(sourceId, from, to, s, this.mask, id),
      });
      if (this.runningId === id && !this.cancelled && !this.closed) this.deps.place(source);
    } catch (e) {
      if (this.runningId === id && !this.cancelled && !this.closed && showsError(failureText(e))) {
        this.error.value = `${t("spectral.failed")} (${errorText(e)})`;
      }
    } finally {
      if (this.runningId === id) {
        this.runningId = null;
        if (!this.closed) this.running.value = false;
      }
    }
  }

  cancel(): void {
    const id = this.runningId;
    if (id === null) return;
    this.cancelled = true;
    this.deps.invoke("cancel_job", { jobId: id }).catch(() => undefined);
  }

  /** The view goes: a running attenuation is cancelled and late answers are dropped. */
  close(): void {
    this.cancel();
    this.closed = true;
  }
}
