// How time maps to pixels on the timeline: zoom limits, the scrollable content and its window
// for very long projects, the fit commands' arithmetic, the logarithmic zoom slider and the wheel
// and pinch rules. All pure; the view state (view.ts) applies them.

import type { Track } from "../document/model";

export { LANE_HEIGHT_DEFAULT, laneHeight, laneTops, trackAtContentY } from "../document/lanes";

export const ZOOM_INITIAL = 13;
export const ZOOM_FLOOR = 0.005;
/** 10 px per sample at 48 kHz. */
export const ZOOM_MAX = 480_000;
/** Widest scrollable content; beyond it the content shows a window of the timeline. */
export const CONTENT_CAP = 24_000_000;
/** The furthest zoom-out shows at least six hours. */
export const ZOOM_OUT_SPAN = 21_600;
export const FIT_MARGIN = 48;
export const MIN_DURATION = 60;
export const RULER_HEIGHT = 34;
export const MINIMAP_HEIGHT = 34;
/** Clips sit 8 px below the top and above the bottom of their lane. */
export const CLIP_INSET = 8;

export interface ZoomLimits {
  min: number;
  max: number;
}

/** The largest clip end over all tracks, at least 60 s. */
export function projectDuration(tracks: readonly Track[]): number {
  let d = MIN_DURATION;
  for (const t of tracks) for (const c of t.clips) if (c.start + c.dur > d) d = c.start + c.dur;
  return d;
}

/** Zoom limits for project duration `d` and viewport width `w` (null before it is measured). */
export function zoomLimits(d: number, w: number | null): ZoomLimits {
  if (w === null) return { min: 2, max: ZOOM_MAX };
  const room = Math.max(1, w - FIT_MARGIN);
  return { min: Math.max(ZOOM_FLOOR, Math.min(2, room / ZOOM_OUT_SPAN, room / d)), max: ZOOM_MAX };
}

export function clampZoom(z: number, lim: ZoomLimits): number {
  if (!Number.isFinite(z)) return lim.min;
  return Math.max(lim.min, Math.min(lim.max, z));
}

export function isWindowed(d: number, zoom: number): boolean {
  return d * zoom > CONTENT_CAP;
}

/** Seconds the capped content shows in windowed mode. */
export function windowLength(zoom: number): number {
  return CONTENT_CAP / zoom;
}

/** Width of the scrollable content in pixels. */
export function contentWidth(d: number, zoom: number, w: number): number {
  if (isWindowed(d, zoom)) return CONTENT_CAP;
  return Math.min(CONTENT_CAP, Math.max(w, d * zoom + 0.6 * w));
}

export interface Anchor {
  time: number;
  screenX: number;
}

/** The origin windowed mode requires (0 when not windowed). */
export function requiredOrigin(d: number, zoom: number, origin: number, anchor: Anchor | null): number {
  if (!isWindowed(d, zoom)) return 0;
  const win = windowLength(zoom);
  const last = Math.max(0, d - win);
  if (anchor) return Math.max(0, Math.min(last, anchor.time - win / 2));
  return Math.max(0, Math.min(last, origin));
}

/** Timeline seconds at a content x (client x − lanes' left + scrollLeft). */
export function timeAtContentX(x: number, origin: number, zoom: number): number {
  return Math.max(0, origin + x / zoom);
}

/** Content x of a time. */
export function xOfTime(t: number, origin: number, zoom: number): number {
  return (t - origin) * zoom;
}

/** The zoom that fits [from, to] into the viewport, or null when it cannot be fitted yet. */
export function fitRangeZoom(w: number | null, from: number, to: number, lim: ZoomLimits): number | null {
  if (w === null || !(to > from)) return null;
  return clampZoom((w - 80) / Math.max(0.05, to - from), lim);
}

// ---- The zoom slider: logarithmic between the limits.

function sliderMax(lim: ZoomLimits): number {
  return Math.max(lim.min * 1.0001, lim.max);
}

export function sliderZoom(p: number, lim: ZoomLimits): number {
  const q = Math.max(0, Math.min(1, p));
  const lo = Math.log(lim.min);
  return Math.exp(lo + q * (Math.log(sliderMax(lim)) - lo));
}

export function sliderPosition(zoom: number, lim: ZoomLimits): number {
  const lo = Math.log(lim.min);
  const p = (Math.log(zoom) - lo) / (Math.log(sliderMax(lim)) - lo);
  return Math.max(0, Math.min(1, Number.isFinite(p) ? p : 0));
}

/** The readout of the visible span beside the zoom slider. */
export function spanText(sec: number): string {
  if (!(sec > 0) || !Number.isFinite(sec)) return "—";
  if (sec >= 60) {
    const s = Math.round(sec);
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
  }
  if (sec >= 10) return `${Math.round(sec)} s`;
  if (sec >= 1) return `${sec.toFixed(1)} s`;
  return `${Math.round(sec * 1000)} ms`;
}

// ---- Wheel and pinch.

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  /** 0 pixels, 1 lines, 2 pages (as WheelEvent.deltaMode). */
  deltaMode: number;
  ctrlKey: boolean;
  shiftKey: boolean;
}

export type WheelAction =
  { kind: "zoom"; factor: number } | { kind: "scrollX"; dx: number } | { kind: "scrollY" };

function pixels(delta: number, mode: number): number {
  return mode === 1 ? delta * 16 : delta;
}

/** What a wheel event over the lanes or the ruler does. */
export function wheelAction(e: WheelInput): WheelAction {
  if (e.ctrlKey) {
    const f = Math.exp(-0.012 * pixels(e.deltaY, e.deltaMode));
    return { kind: "zoom", factor: Math.max(0.4, Math.min(2.5, f)) };
  }
  if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
    const d = e.deltaX !== 0 ? e.deltaX : e.deltaY;
    return { kind: "scrollX", dx: pixels(d, e.deltaMode) };
  }
  return { kind: "scrollY" };
}
