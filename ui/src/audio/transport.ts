// The page's transport: play and pause, stop with return to the play start, to start, shuttle on
// J/K/L, loop and skip of the time selection, keyboard seeks, scrubbing, the position poll with
// its meters and loudness, the per-track meter poll and the master gain. The engine plays what
// the page sent; the page drives it with short commands and learns what it does by polling.
// Its fast-changing values live in their own signals, so a meter update redraws only meters.

import { batch, signal } from "@preact/signals";
import type { Invoke } from "../platform/invokeType";
import { SWITCHES, readSwitch } from "../platform/settings";
import { hasRange, type TimeSel } from "../document/timeSel";

export const POLL_PLAYING_MS = 1000 / 30;
export const POLL_IDLE_MS = 1000 / 8;
export const METER_POLL_MS = 50;
export const SCRUB_EVERY_MS = 45;
export const SCRUB_GRAIN_SEC = 0.18;
const SHUTTLE_SPEEDS = [1, 1.5, 2, 4];

export interface MasterMeter {
  l: number;
  r: number;
  pl: number;
  pr: number;
}

export interface PositionAnswer {
  position: number;
  playing: boolean;
  peakL: number;
  peakR: number;
  lufsI: number | null;
  lufsS: number | null;
}

export interface TransportDeps {
  invoke: Invoke;
  /** Whether at least one track has a clip. */
  hasAudio(): boolean;
  /** The time selection as it stands. */
  timeSel(): TimeSel | null;
  clearTimeSel(): void;
  /** The timeline length: the latest clip end, at least 60 s. */
  length(): number;
  toast(key: string): void;
  /** Whether the mixer view is open (track meters are polled for it too). */
  mixerOpen?(): boolean;
  now?(): number;
  setTimer?(cb: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
  /** "mv.returnOnStop" and "mv.scrub" (read from the settings store when absent). */
  returnOnStop?(): boolean;
  scrubAudio?(): boolean;
}

/** Fire-and-forget: failures are ignored. */
function quiet(p: Promise<unknown>): Promise<void> {
  return p.then(
    () => undefined,
    () => undefined,
  );
}

export class Transport {
  readonly playing = signal(false);
  readonly playhead = signal(0);
  readonly loopSelection = signal(false);
  readonly skipSelection = signal(false);
  readonly meter = signal<MasterMeter>({ l: 0, r: 0, pl: 0, pr: 0 });
  readonly lufsI = signal<number | null>(null);
  readonly lufsS = signal<number | null>(null);
  readonly trackMeters = signal<number[]>([]);

  playStartSec = 0;
  positionAnchor = { sec: 0, at: 0 };
  playingSelectionOnce = false;
  shuttleRate = 0;

  private readonly deps: TransportDeps;
  private readonly now: () => number;
  private pollTimer: unknown = null;
  private polling = false;
  private meterTimer: unknown = null;
  private wasPlaying = false;
  /** The core keeps its last loudness until it plays again; a new project shows none till then. */
  private loudnessForgotten = false;
  private lastScrub = -Infinity;
  private scrubbing = false;
  private scrubTimer: unknown = null;
  private disposed = false;
  /**
   * Counts the page's own moves of the playhead. A position answer asked for before the latest
   * move describes an earlier seek: it arrives late on a busy machine and must not pull the
   * playhead back.
   */
  private moves = 0;

  constructor(deps: TransportDeps) {
    this.deps = deps;
    this.now = deps.now ?? (() => performance.now());
  }

  private returnOnStop(): boolean {
    return this.deps.returnOnStop ? this.deps.returnOnStop() : readSwitch(SWITCHES.returnOnStop);
  }

  private setTimer(cb: () => void, ms: number): unknown {
    return this.deps.setTimer ? this.deps.setTimer(cb, ms) : setTimeout(cb, ms);
  }

  private clearTimer(h: unknown): void {
    if (h === null) return;
    if (this.deps.clearTimer) this.deps.clearTimer(h);
    else clearTimeout(h as ReturnType<typeof setTimeout>);
  }

  private setPlayhead(t: number): void {
    this.moves += 1;
    this.showPosition(t);
  }

  private showPosition(t: number): void {
    batch(() => {
      this.playhead.value = t;
      this.positionAnchor = { sec: t, at: this.now() };
    });
  }

  /** The playhead between polls: it glides at normal speed from the last known position. */
  glide(length: number): number {
    if (!this.playing.peek()) return this.playhead.peek();
    const elapsed = (this.now() - this.positionAnchor.at) / 1000;
    return Math.min(length, this.positionAnchor.sec + Math.max(0, elapsed));
  }

  // ---- Play, pause, stop.

  async togglePlay(): Promise<void> {
    if (!this.deps.hasAudio()) return;
    this.shuttleRate = 0;
    const inv = this.deps.invoke;
    if (this.playing.peek()) {
      this.playing.value = false;
      this.playingSelectionOnce = false;
      await inv("transport_pause").catch(() => undefined);
      return;
    }
    let available = true;
    try {
      available = (await inv("output_available")) !== false;
    } catch {
      available = true;
    }
    if (!available) {
      this.deps.toast("app.noSoundOutput");
      return;
    }
    const sel = this.deps.timeSel();
    const start = hasRange(sel) ? sel.from : this.playhead.peek();
    this.playStartSec = start;
    this.playingSelectionOnce = hasRange(sel);
    this.setPlayhead(start);
    await quiet(inv("set_play_rate", { rate: 1 }));
    try {
      await inv("seek", { sec: start });
    } catch {
      return;
    }
    this.playing.value = true;
    await inv("transport_play").catch(() => undefined);
  }

  async stop(): Promise<void> {
    this.playing.value = false;
    try {
      await this.deps.invoke("transport_stop");
    } catch {
      return;
    }
    const back = this.returnOnStop() ? this.playStartSec : this.playhead.peek();
    this.setPlayhead(back);
    await quiet(this.deps.invoke("seek", { sec: back }));
  }

  /** To start: playing goes on from 0 when it was playing. */
  toStart(): void {
    this.seekTo(0);
  }

  /**
   * A new or opened project: the playhead at its start (and the engine told), the meters and
   * loudness readings of the one before cleared.
   */
  startOver(): void {
    this.seekTo(0);
    this.playStartSec = 0;
    this.loudnessForgotten = true;
    batch(() => {
      this.meter.value = { l: 0, r: 0, pl: 0, pr: 0 };
      this.lufsI.value = null;
      this.lufsS.value = null;
      this.trackMeters.value = [];
    });
  }

  /** Moves the playhead as the page's own move; the caller tells the engine. */
  place(t: number): void {
    this.setPlayhead(Math.max(0, t));
  }

  /** Moves the playhead and tells the engine (failures ignored). */
  seekTo(t: number): void {
    const sec = Math.max(0, t);
    this.setPlayhead(sec);
    void quiet(this.deps.invoke("seek", { sec }));
  }

  /** Left/Right arrows: 0.4 % of the visible span (at least 5 ms), with Shift 8 % (0.1 s). */
  step(dir: -1 | 1, coarse: boolean, visibleSpan: number): void {
    const amount = coarse ? Math.max(0.1, visibleSpan * 0.08) : Math.max(0.005, visibleSpan * 0.004);
    const t = Math.max(0, Math.min(this.deps.length(), this.playhead.peek() + dir * amount));
    this.seekTo(t);
  }

  // ---- Shuttle.

  async shuttle(direction: 1 | -1): Promise<void> {
    if (!this.deps.hasAudio()) return;
    const t = this.shuttleRate;
    let speed = 1;
    if (t !== 0 && Math.sign(t) === direction) {
      speed = SHUTTLE_SPEEDS.find((s) => s > Math.abs(t) + 0.000001) ?? 4;
    }
    const rate = direction * speed;
    this.shuttleRate = rate;
    this.playingSelectionOnce = false;
    await quiet(this.deps.invoke("set_play_rate", { rate }));
    if (!this.playing.peek()) {
      this.playing.value = true;
      await this.deps.invoke("transport_play").catch(() => undefined);
    }
  }

  /** K: pause when playing. */
  async shuttleStop(): Promise<void> {
    if (!this.playing.peek()) return;
    this.shuttleRate = 0;
    this.playing.value = false;
    await this.deps.invoke("transport_pause").catch(() => undefined);
  }

  // ---- Loop and skip.

  toggleLoop(): void {
    batch(() => {
      this.skipSelection.value = false;
      this.loopSelection.value = !this.loopSelection.peek();
    });
  }

  toggleSkip(): void {
    batch(() => {
      this.loopSelection.value = false;
      this.skipSelection.value = !this.skipSelection.peek();
    });
  }

  // ---- The position poll.

  /** Starts the poll loop (once); it runs while the project has audio. */
  startPolling(): void {
    if (this.polling || this.disposed) return;
    this.polling = true;
    void this.pollLoop();
  }

  stopPolling(): void {
    this.polling = false;
    this.clearTimer(this.pollTimer);
    this.pollTimer = null;
  }

  private async pollLoop(): Promise<void> {
    if (!this.polling) return;
    if (!this.deps.hasAudio()) {
      this.polling = false;
      return;
    }
    await this.pollOnce();
    if (!this.polling) return;
    this.pollTimer = this.setTimer(
      () => void this.pollLoop(),
      this.playing.peek() ? POLL_PLAYING_MS : POLL_IDLE_MS,
    );
  }

  /** One `playback_position` call and what follows from its answer. */
  async pollOnce(): Promise<void> {
    const asked = this.moves;
    let a: PositionAnswer;
    try {
      a = (await this.deps.invoke("playback_position")) as PositionAnswer;
    } catch {
      return;
    }
    if (!a || typeof a.position !== "number") return;
    // The page moved the playhead after asking: its move stands, as does what it sent the core.
    const stale = asked !== this.moves;
    let position = a.position;
    let playing = a.playing;
    const sel = this.deps.timeSel();
    const inv = this.deps.invoke;
    if (playing && hasRange(sel) && !stale) {
      if (this.skipSelection.peek() && sel.from - 0.01 <= position && position < sel.to) {
        void quiet(inv("seek", { sec: sel.to }));
        position = sel.to;
      } else if (this.loopSelection.peek() && position >= sel.to - 0.02) {
        void quiet(inv("seek", { sec: sel.from }));
        position = sel.from;
      } else if (
        this.playingSelectionOnce &&
        !this.loopSelection.peek() &&
        !this.skipSelection.peek() &&
        position >= sel.to - 0.02
      ) {
        void quiet(inv("transport_pause"));
        this.playingSelectionOnce = false;
        playing = false;
        position = this.returnOnStop() ? sel.from : sel.to;
        void quiet(inv("seek", { sec: position }));
      }
    }
    batch(() => {
      // While the pointer scrubs, the playhead follows the pointer, not the grains.
      if (!this.scrubbing && !stale) this.showPosition(position);
      this.playing.value = playing;
      this.updateMeter(a.peakL, a.peakR);
      this.updateLoudness(a, playing);
    });
    this.wasPlaying = playing;
    this.syncMeterPoll();
  }

  private updateMeter(peakL: number, peakR: number): void {
    const prev = this.meter.peek();
    const l = Number.isFinite(peakL) ? peakL : 0;
    const r = Number.isFinite(peakR) ? peakR : 0;
    const pl = Math.max(0.92 * prev.pl, l);
    const pr = Math.max(0.92 * prev.pr, r);
    if (l === prev.l && r === prev.r && Math.abs(pl - prev.pl) < 0.0001 && Math.abs(pr - prev.pr) < 0.0001)
      return;
    this.meter.value = { l, r, pl, pr };
  }

  private updateLoudness(a: PositionAnswer, playing: boolean): void {
    if (playing && !this.wasPlaying) {
      this.lufsI.value = null;
      this.lufsS.value = null;
      this.loudnessForgotten = false;
    }
    if (this.loudnessForgotten) return;
    const near = (shown: number | null, v: number) => shown !== null && Math.abs(shown - v) < 0.05;
    if (typeof a.lufsI === "number" && !near(this.lufsI.peek(), a.lufsI)) this.lufsI.value = a.lufsI;
    if (playing && typeof a.lufsS === "number" && !near(this.lufsS.peek(), a.lufsS))
      this.lufsS.value = a.lufsS;
  }

  // ---- Track meters.

  /** Starts or stops the track-meter poll as the mixer and the playing state require. */
  syncMeterPoll(): void {
    const wanted = this.playing.peek() || (this.deps.mixerOpen?.() ?? false);
    if (wanted && this.meterTimer === null && !this.disposed) {
      this.meterTimer = this.setTimer(() => void this.meterTick(), 0);
    } else if (!wanted && this.meterTimer !== null) {
      this.clearTimer(this.meterTimer);
      this.meterTimer = null;
      if (this.trackMeters.peek().some((v) => v > 0)) this.trackMeters.value = [];
    }
  }

  private async meterTick(): Promise<void> {
    try {
      const next = (await this.deps.invoke("track_meters", { n: 64 })) as number[];
      if (Array.isArray(next)) this.takeTrackMeters(next);
    } catch {
      // The next tick asks again.
    }
    if (this.meterTimer === null) return;
    const wanted = this.playing.peek() || (this.deps.mixerOpen?.() ?? false);
    if (!wanted || this.disposed) {
      this.meterTimer = null;
      if (this.trackMeters.peek().some((v) => v > 0)) this.trackMeters.value = [];
      return;
    }
    this.meterTimer = this.setTimer(() => void this.meterTick(), METER_POLL_MS);
  }

  /** A new array replaces the old only when its length or a value changed by 0.004 or more. */
  takeTrackMeters(next: number[]): void {
    const old = this.trackMeters.peek();
    if (next.length === old.length && next.every((v, i) => Math.abs(v - old[i]!) < 0.004)) return;
    this.trackMeters.value = next;
  }

  /** A track's meter value: its place in `meterOrder`, 0 when absent or stopped. */
  trackLevel(meterOrder: readonly string[], trackId: string): number {
    if (!this.playing.value) return 0;
    const i = meterOrder.indexOf(trackId);
    return i >= 0 ? (this.trackMeters.value[i] ?? 0) : 0;
  }

  // ---- Scrub.

  /** A press on the ruler or the playhead's cap. */
  scrubStart(t: number): void {
    if (!this.deps.hasAudio()) return;
    this.deps.clearTimeSel();
    this.scrubbing = true;
    this.lastScrub = -Infinity;
    this.scrubTo(t);
  }

  scrubMove(t: number): void {
    if (this.scrubbing) this.scrubTo(t);
  }

  /**
   * The end of a scrub drag: the grain stops, and the engine is moved to where the playhead was
   * left, so the next poll does not pull the playhead back to the last grain.
   */
  scrubEnd(): void {
    if (!this.scrubbing) return;
    this.scrubbing = false;
    this.clearTimer(this.scrubTimer);
    this.scrubTimer = null;
    const sec = this.playhead.peek();
    void quiet(this.deps.invoke("scrub_end"));
    void quiet(this.deps.invoke("seek", { sec }));
  }

  private scrubTo(t: number): void {
    const sec = Math.max(0, t);
    this.setPlayhead(sec);
    if (!(this.deps.scrubAudio ? this.deps.scrubAudio() : readSwitch(SWITCHES.scrub))) {
      void quiet(this.deps.invoke("seek", { sec }));
      return;
    }
    const now = this.now();
    const wait = SCRUB_EVERY_MS - (now - this.lastScrub);
    if (wait > 0) {
      // A pointer that stops inside the 45 ms still gets its grain, at the end of the interval.
      this.scrubTimer ??= this.setTimer(() => {
        this.scrubTimer = null;
        if (this.scrubbing) this.sendScrub(this.playhead.peek());
      }, wait);
      return;
    }
    this.sendScrub(sec);
  }

  private sendScrub(sec: number): void {
    this.lastScrub = this.now();
    void quiet(this.deps.invoke("scrub", { sec, grainSec: SCRUB_GRAIN_SEC }));
  }

  // ---- Master gain and track previews.

  setMasterGain(gain: number): void {
    const g = Math.max(0, Math.min(2, Number.isFinite(gain) ? gain : 1));
    void quiet(this.deps.invoke("set_master_gain", { gain: g }));
  }

  previewTrackMix(index: number, value: { gain?: number; pan?: number }): void {
    void quiet(
      this.deps.invoke("preview_track_mix", { index, gain: value.gain ?? null, pan: value.pan ?? null }),
    );
  }

  clearTrackMixPreview(index: number): void {
    void quiet(this.deps.invoke("clear_track_mix_preview", { index }));
  }

  dispose(): void {
    this.disposed = true;
    this.stopPolling();
    this.clearTimer(this.meterTimer);
    this.meterTimer = null;
  }
}

// ---- Texts of the transport bar.

/** Peak readout: "−∞" at or below −60 dB, else one decimal; the caller adds "dB". */
export function peakText(m: Pick<MasterMeter, "pl" | "pr">): string {
  const p = Math.max(m.pl, m.pr);
  const db = p > 0.0001 ? 20 * Math.log10(p) : -120;
  return db <= -60 ? "−∞" : db.toFixed(1);
}

export const HOT_PEAK = 0.89;
export const CLIP_PEAK = 0.985;

/** m:ss.hh with hundredths cut, not rounded. */
export function transportTime(t: number): string {
  const v = Math.max(0, Number.isFinite(t) ? t : 0);
  const whole = Math.floor(v);
  const hundredths = Math.floor((v % 1) * 100);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}.${String(hundredths).padStart(2, "0")}`;
}

export function lufsText(v: number | null): string {
  return v === null || !Number.isFinite(v) ? "—" : v.toFixed(1);
}
