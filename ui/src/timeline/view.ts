// The timeline's view state: zoom, scroll, the origin of the content window on very long
// projects, the pending anchor that a zoom keeps in place, and following the playhead. It lives
// in signals apart from the document, so scrolling and zooming never touch the document, and it
// knows no element: the lanes view reports its size and scroll position and applies what this
// state decides.

import { batch, computed, signal, type ReadonlySignal, type Signal } from "@preact/signals";
import type { Track } from "../document/model";
import { CHOICES, readChoice } from "../platform/settings";
import {
  CONTENT_CAP,
  FIT_MARGIN,
  ZOOM_INITIAL,
  clampZoom,
  contentWidth,
  fitRangeZoom,
  isWindowed,
  projectDuration,
  requiredOrigin,
  timeAtContentX,
  windowLength,
  xOfTime,
  zoomLimits,
  type Anchor,
  type ZoomLimits,
} from "./viewMath";

export type FollowMode = "page" | "centered" | "off";

export interface ViewDeps {
  tracks: ReadonlySignal<readonly Track[]>;
  requestFrame?: (cb: () => void) => unknown;
  now?: () => number;
  /** Called with a line for the performance log after each pinch step, when logging is on. */
  zoomFrameLog?: (line: string) => void;
  /** The follow mode preference ("mv.followMode"); the page's preferences store it. */
  followMode?: Signal<FollowMode>;
}

/** Scrolling that differs from the position the view set by more than this is the user's. */
const USER_SCROLL_PX = 2;
const RECENTRE_EDGE = 0.08;

export class TimelineView {
  readonly zoom = signal(ZOOM_INITIAL);
  readonly scrollLeft = signal(0);
  readonly scrollTop = signal(0);
  /** Inner width of the lanes; null until measured. */
  readonly width = signal<number | null>(null);
  readonly height = signal(0);
  readonly origin = signal(0);
  readonly followMode: Signal<FollowMode>;
  readonly followPaused = signal(false);
  /** Page-wide count of pointer drags in progress; following waits while it is above 0. */
  readonly activeDrags = signal(0);

  readonly duration: ReadonlySignal<number>;
  readonly limits: ReadonlySignal<ZoomLimits>;
  readonly contentWidth: ReadonlySignal<number>;
  readonly windowed: ReadonlySignal<boolean>;

  private anchor: Anchor | null = null;
  private lastMode: Exclude<FollowMode, "off">;
  /** The scroll position the view itself set last. */
  private setScroll = 0;
  private pinchFactor = 1;
  private pinchX = 0;
  private pinchFrame = false;
  /** When the last pinch step was applied (never: −∞), and how many were applied. */
  private lastPinchAt = -Infinity;
  pinchSteps = 0;
  private readonly deps: ViewDeps;
  private readonly requestFrame: (cb: () => void) => unknown;
  private readonly now: () => number;

  constructor(deps: ViewDeps) {
    this.deps = deps;
    this.requestFrame = deps.requestFrame ?? ((cb) => requestAnimationFrame(cb));
    this.now = deps.now ?? (() => performance.now());
    this.followMode = deps.followMode ?? signal<FollowMode>(readChoice(CHOICES.followMode));
    this.lastMode = this.followMode.peek() === "centered" ? "centered" : "page";
    this.duration = computed(() => projectDuration(deps.tracks.value));
    this.limits = computed(() => zoomLimits(this.duration.value, this.width.value));
    this.contentWidth = computed(() =>
      contentWidth(this.duration.value, this.zoom.value, this.width.value ?? 0),
    );
    this.windowed = computed(() => isWindowed(this.duration.value, this.zoom.value));
  }

  /** Visible width in pixels (800 before the lanes are measured). */
  get visibleWidth(): number {
    return this.width.peek() ?? 800;
  }

  /** The visible time range [from, to]. */
  visibleRange(): [number, number] {
    const z = this.zoom.peek();
    const from = this.origin.peek() + this.scrollLeft.peek() / z;
    return [from, from + this.visibleWidth / z];
  }

  /** Timeline seconds at a content x (pointer x − lanes' left + scrollLeft). */
  timeAtX(contentX: number): number {
    return timeAtContentX(contentX, this.origin.peek(), this.zoom.peek());
  }

  /** Timeline seconds at a screen x inside the lanes (pointer x − lanes' left). */
  timeAtScreenX(screenX: number): number {
    return this.timeAtX(screenX + this.scrollLeft.peek());
  }

  /** Content x of a time. */
  xOf(t: number): number {
    return xOfTime(t, this.origin.peek(), this.zoom.peek());
  }

  // ---- Measurement and layout.

  /** The lanes' inner size; a change of width changes the limits and clamps the zoom. */
  measure(width: number, height: number): void {
    batch(() => {
      this.height.value = height;
      if (this.width.peek() !== width) {
        this.width.value = width;
        this.zoom.value = clampZoom(this.zoom.peek(), this.limits.peek());
        this.layout();
      }
    });
  }

  /** Called when the project duration may have changed (after each document change). */
  durationChanged(): void {
    batch(() => {
      const z = clampZoom(this.zoom.peek(), this.limits.peek());
      if (z !== this.zoom.peek()) this.zoom.value = z;
      this.layout();
    });
  }

  /**
   * Lays the content out after a change of zoom, origin or duration: first the origin windowed
   * mode requires, then the pending anchor decides the scroll position.
   */
  layout(): void {
    batch(() => {
      const d = this.duration.peek();
      const z = this.zoom.peek();
      const origin = requiredOrigin(d, z, this.origin.peek(), this.anchor);
      if (origin !== this.origin.peek()) this.origin.value = origin;
      if (this.anchor) {
        const a = this.anchor;
        this.anchor = null;
        this.applyScroll((a.time - origin) * z - a.screenX);
      } else {
        this.applyScroll(this.scrollLeft.peek());
      }
    });
  }

  private maxScroll(): number {
    return Math.max(0, this.contentWidth.peek() - this.visibleWidth);
  }

  /**
   * A scroll position the lanes element can hold: it keeps whole pixels, so a fraction set here
   * would come back as a scroll event and move the view by that fraction afterwards.
   */
  private wholeScroll(x: number): number {
    return Math.max(0, Math.min(Math.floor(this.maxScroll()), Math.round(Number.isFinite(x) ? x : 0)));
  }

  private applyScroll(x: number): void {
    const v = this.wholeScroll(x);
    this.setScroll = v;
    if (v !== this.scrollLeft.peek()) this.scrollLeft.value = v;
  }

  // ---- Zoom.

  setZoom(value: number, anchor: Anchor | null): void {
    batch(() => {
      this.anchor = anchor;
      this.zoom.value = clampZoom(value, this.limits.peek());
      this.layout();
    });
  }

  /** Zooms by a factor keeping the playhead put when it is on screen, else the centre. */
  zoomAround(factor: number, playhead: number): void {
    const w = this.visibleWidth;
    const px = this.xOf(playhead) - this.scrollLeft.peek();
    const anchor: Anchor =
      px >= 0 && px <= w
        ? { time: playhead, screenX: px }
        : { time: this.timeAtScreenX(w / 2), screenX: w / 2 };
    this.setZoom(this.zoom.peek() * factor, anchor);
  }

  /** A pinch or Ctrl+wheel step at screen x: factors gather and apply once per frame. */
  pinch(factor: number, screenX: number): void {
    this.pinchFactor *= factor;
    this.pinchX = screenX;
    if (this.pinchFrame) return;
    this.pinchFrame = true;
    this.requestFrame(() => {
      const started = this.now();
      this.pinchFrame = false;
      const f = this.pinchFactor;
      this.pinchFactor = 1;
      const x = this.pinchX;
      this.lastPinchAt = started;
      this.pinchSteps += 1;
      this.setZoom(this.zoom.peek() * f, { time: this.timeAtScreenX(x), screenX: x });
      const log = this.deps.zoomFrameLog;
      if (log) {
        this.requestFrame(() => {
          const ms = Math.round(this.now() - started);
          log(`zoomframe ${ms} ms @ ${+this.zoom.peek().toFixed(3)}px/s`);
        });
      }
    });
  }

  /** Milliseconds since the last pinch step was applied (Infinity when there was none). */
  sincePinch(): number {
    return this.now() - this.lastPinchAt;
  }

  /** "fit-timeline": the whole project (at least six hours' reference), scrolled to 0. */
  fitProject(): void {
    batch(() => {
      this.anchor = null;
      this.origin.value = 0;
      this.zoom.value = this.limits.peek().min;
      this.layout();
    });
    this.requestFrame(() => this.applyScroll(0));
  }

  /**
   * A new or opened project: its whole length fills the lanes from 0 (a short one is not drawn
   * at the six-hour reference), and a paused follow is forgotten.
   */
  showWholeProject(): void {
    const room = Math.max(1, this.visibleWidth - FIT_MARGIN);
    batch(() => {
      this.anchor = null;
      this.followPaused.value = false;
      this.origin.value = 0;
      this.zoom.value = clampZoom(room / Math.max(0.05, this.duration.peek()), this.limits.peek());
      this.layout();
    });
    this.requestFrame(() => this.applyScroll(0));
  }

  /** Fits [from, to] into the viewport around its midpoint; nothing before the width is known. */
  fitRange(from: number, to: number): void {
    const w = this.width.peek();
    const z = fitRangeZoom(w, from, to, this.limits.peek());
    if (z === null || w === null) return;
    this.setZoom(z, { time: (from + to) / 2, screenX: w / 2 });
  }

  /** "zoom-1s", "zoom-10s", "zoom-60s": n seconds fill the lanes, the playhead in the middle. */
  zoomToSeconds(n: number, playhead: number): void {
    const w = this.visibleWidth;
    this.setZoom(w / n, { time: playhead, screenX: w / 2 });
  }

  /** Runs `cb` at the next display frame. */
  nextFrame(cb: () => void): void {
    this.requestFrame(cb);
  }

  /**
   * Shows [start, start + len] (the minimap): a new length zooms so it fills the lanes with the
   * start at the left edge; the same length only scrolls, moving the window first in windowed
   * mode when the new view leaves it.
   */
  showRange(start: number, len: number): void {
    const w = this.visibleWidth;
    const z = this.zoom.peek();
    const current = w / z;
    if (Math.abs(len - current) > 1e-9 * Math.max(1, current)) {
      this.setZoom(w / Math.max(0.05, len), { time: start, screenX: 0 });
      return;
    }
    const origin = this.origin.peek();
    if (this.windowed.peek() && (start < origin || start + len > origin + windowLength(z))) {
      this.setZoom(z, { time: start, screenX: 0 });
      return;
    }
    this.userScroll((start - origin) * z);
  }

  // ---- Scrolling.

  /** PageDown / PageUp and the sideways wheel. */
  scrollBy(dx: number): void {
    this.userScroll(this.scrollLeft.peek() + dx);
  }

  pageScroll(dir: 1 | -1): void {
    this.scrollBy(dir * 0.9 * this.visibleWidth);
  }

  /** Scrolls to a new position as the user would: windowed mode re-centres near the ends. */
  private userScroll(x: number): void {
    const v = this.wholeScroll(x);
    this.setScroll = v;
    this.scrollLeft.value = v;
    this.recentre();
  }

  /**
   * A scroll event from the lanes element. During playback a position that differs from the
   * one the view set by more than 2 px is the user's and pauses following.
   */
  onScroll(left: number, top: number, playing: boolean): void {
    batch(() => {
      if (top !== this.scrollTop.peek()) this.scrollTop.value = top;
      if (left === this.scrollLeft.peek()) return;
      if (playing && Math.abs(left - this.setScroll) > USER_SCROLL_PX) this.followPaused.value = true;
      this.scrollLeft.value = left;
      this.recentre();
    });
  }

  /** Windowed mode: near either end of the content, centre the window on the left edge's time. */
  private recentre(): void {
    if (!this.windowed.peek()) return;
    const cw = CONTENT_CAP;
    const sl = this.scrollLeft.peek();
    const w = this.visibleWidth;
    const origin = this.origin.peek();
    const win = windowLength(this.zoom.peek());
    const d = this.duration.peek();
    const nearStart = sl < RECENTRE_EDGE * cw && origin > 0;
    const nearEnd = sl + w > (1 - RECENTRE_EDGE) * cw && origin + win < d;
    if (!nearStart && !nearEnd) return;
    // The time at the left edge stays at screen x 0, so the view does not jump.
    const t = this.timeAtX(sl);
    const next = Math.max(0, Math.min(Math.max(0, d - win), t - win / 2));
    batch(() => {
      this.origin.value = next;
      this.applyScroll((t - next) * this.zoom.peek());
    });
  }

  // ---- Following the playhead.

  /** Runs on every playhead update while playing. */
  follow(time: number): void {
    const mode = this.followMode.peek();
    if (mode === "off" || this.followPaused.peek() || this.activeDrags.peek() > 0) return;
    const w = this.width.peek();
    if (w === null) return;
    const x = this.xOf(time);
    if (this.windowed.peek() && (x < 0 || x > this.contentWidth.peek())) {
      this.setZoom(this.zoom.peek(), { time, screenX: mode === "centered" ? w / 2 : 0.3 * w });
      return;
    }
    const sl = this.scrollLeft.peek();
    if (mode === "centered") this.applyScroll(Math.max(0, x - w / 2));
    else if (x < sl + 60 || x > sl + w - 120) this.applyScroll(Math.max(0, x - 0.3 * w));
  }

  /** Starting or stopping playback clears the pause. */
  playStateChanged(): void {
    this.followPaused.value = false;
  }

  /** The transport's follow button. */
  toggleFollow(): void {
    batch(() => {
      if (this.followPaused.peek() && this.followMode.peek() !== "off") {
        this.followPaused.value = false;
        return;
      }
      const mode = this.followMode.peek();
      if (mode !== "off") this.lastMode = mode;
      const next: FollowMode = mode === "off" ? this.lastMode : "off";
      this.followMode.value = next;
      this.followPaused.value = false;
    });
  }

  /** The follow button's state: "on", "paused" or "off". */
  followState(): "on" | "paused" | "off" {
    if (this.followMode.value === "off") return "off";
    return this.followPaused.value ? "paused" : "on";
  }
}
