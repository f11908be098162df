// Where DJ spans show on the lanes: each track's shown spans get rows, and each span a box in
// the lanes' content pixels with its texts, the parts of it that take the pointer (holes at the
// clip edges keep the clips' trim handles usable), its beat ticks and its looped slice. While a
// clip is dragged, trimmed or slipped its spans follow the gesture's preview. Pure; the span
// layer turns boxes into elements, and the gain knob asks how many rows it must clear.

import {
  barsText,
  beatUnitText,
  clipSongBeat,
  hasBeatUnit,
  projectBeat,
  shownSpan,
  spanNameKey,
  spanRowLimit,
  spanRows,
  SPAN_HEIGHT_PX,
  SPAN_ROW_PX,
  type BeatAnalysis,
} from "./djPlacement";
import type { Clip, DjFxSpan, Doc, Track } from "./model";

/** Pointer-through width at each clip edge inside a span, and the span's own edge handles. */
export const SPAN_HOLE_PX = 7;
export const SPAN_HANDLE_PX = 6;
/** Below this many usable pixels the whole span takes the pointer. */
const MIN_USABLE_PX = 8;
/** Beat ticks show only when a song beat is at least this wide. */
const MIN_TICK_PX = 4;
/** The gain knob clears the span rows over this many pixels from the clip's start. */
export const KNOB_CLEAR_PX = 32;

export interface SpanBox {
  trackId: string;
  clipId: string;
  span: DjFxSpan;
  /** Shown start and duration (timeline seconds). */
  start: number;
  dur: number;
  /** Content x and width (px), lane-relative y of the top (px). */
  x: number;
  w: number;
  y: number;
  row: number;
  silent: boolean;
  nameKey: string;
  unit: string | null;
  bars: string;
  /** The span's clip is being dragged: drawn above the others. */
  raised: boolean;
  /** Parts of the box (px from its left) that take the pointer, in order. */
  usable: [number, number][];
  /** Whether the box has its left and right edge handles. */
  handles: { left: boolean; right: boolean };
  /** Beat ticks: the first tick's offset from the box's left and the step (px); null without. */
  ticks: { first: number; step: number } | null;
  /** A loop's looped slice (beats × song beat) in px; null without a song beat or for other kinds. */
  slice: number | null;
}

export interface SpanView {
  zoom: number;
  origin: number;
  /** The visible time range; spans outside it widened by 5 s are left out. */
  from: number;
  to: number;
  laneTops: readonly number[];
  laneHeights: readonly number[];
  /** Clips shown in place of the document's while a gesture previews them (trims, slips). */
  previews?: ReadonlyMap<string, Clip>;
  /** The moving clips' pixel offset during a move drag. */
  drag?: { ids: ReadonlySet<string>; dx: number; dy: number } | null;
}

interface Shown {
  clip: Clip;
  span: DjFxSpan;
  start: number;
  dur: number;
}

function shownOf(track: Track, previews?: ReadonlyMap<string, Clip>): Shown[] {
  const out: Shown[] = [];
  for (const c0 of track.clips) {
    const clip = previews?.get(c0.id) ?? c0;
    for (const span of clip.fx ?? []) {
      const s = shownSpan(clip, span);
      if (s) out.push({ clip, span, start: s.start, dur: s.dur });
    }
  }
  return out;
}

/**
 * The parts of [0, w] left after the holes, each hole [from, to] in the same pixels; the whole
 * width when less than `MIN_USABLE_PX` would remain.
 */
export function usableParts(w: number, holes: readonly [number, number][]): [number, number][] {
  const cut = holes
    .map(([a, b]): [number, number] => [Math.max(0, a), Math.min(w, b)])
    .filter(([a, b]) => b > a)
    .sort((p, q) => p[0] - q[0]);
  const out: [number, number][] = [];
  let at = 0;
  for (const [a, b] of cut) {
    if (a > at) out.push([at, a]);
    at = Math.max(at, b);
  }
  if (at < w) out.push([at, w]);
  const total = out.reduce((n, [a, b]) => n + (b - a), 0);
  return total < MIN_USABLE_PX ? [[0, w]] : out;
}

const covers = (parts: readonly [number, number][], a: number, b: number) =>
  parts.some(([p, q]) => p <= a + 1e-9 && q >= b - 1e-9);

export function spanBoxes(
  doc: Pick<Doc, "tracks" | "tempo">,
  analyses: Readonly<Record<string, BeatAnalysis>>,
  v: SpanView,
): SpanBox[] {
  const out: SpanBox[] = [];
  const drag = v.drag ?? null;
  doc.tracks.forEach((track, ti) => {
    const shown = shownOf(track, v.previews);
    if (shown.length === 0) return;
    const laneH = v.laneHeights[ti] ?? 116;
    const rows = spanRows(shown, spanRowLimit(laneH));
    // Clip edges of this track in content pixels, where the trim handles are.
    const edges = track.clips.map((c0) => {
      const c = v.previews?.get(c0.id) ?? c0;
      const dx = drag?.ids.has(c.id) ? drag.dx : 0;
      const x = (c.start - v.origin) * v.zoom + dx;
      return [x, x + c.dur * v.zoom] as const;
    });
    shown.forEach((s, i) => {
      if (s.start + s.dur < v.from - 5 || s.start > v.to + 5) return;
      const clip = s.clip;
      const moving = drag?.ids.has(clip.id) === true;
      const song = clipSongBeat(clip, analyses[clip.sourceId]);
      const beat = song ? song.len : projectBeat(doc.tempo);
      const bar = beat * Math.max(1, doc.tempo.numerator);
      const row = rows[i]!;
      const x = (s.start - v.origin) * v.zoom + (moving ? drag!.dx : 0);
      const w = Math.max(10, s.dur * v.zoom);
      const holes: [number, number][] = [];
      for (const [a, b] of edges) {
        if (a >= x && a <= x + w) holes.push([a - x, a - x + SPAN_HOLE_PX]);
        if (b >= x && b <= x + w) holes.push([b - x - SPAN_HOLE_PX, b - x]);
      }
      const usable = usableParts(w, holes);
      let ticks: SpanBox["ticks"] = null;
      if (song && song.len * v.zoom >= MIN_TICK_PX) {
        const first = song.phase + Math.ceil((s.start - song.phase) / song.len - 1e-9) * song.len;
        ticks = { first: (first - s.start) * v.zoom, step: song.len * v.zoom };
      }
      out.push({
        trackId: track.id,
        clipId: clip.id,
        span: s.span,
        start: s.start,
        dur: s.dur,
        x,
        w,
        y: (v.laneTops[ti] ?? 0) + laneH - 10 - row * SPAN_ROW_PX - SPAN_HEIGHT_PX + (moving ? drag!.dy : 0),
        row,
        silent: clip.muted === true,
        nameKey: spanNameKey(s.span),
        unit: hasBeatUnit(s.span.kind) ? beatUnitText(s.span.beats ?? 1) : null,
        bars: barsText(s.dur / bar),
        raised: moving,
        usable,
        handles: { left: covers(usable, 0, SPAN_HANDLE_PX), right: covers(usable, w - SPAN_HANDLE_PX, w) },
        ticks,
        slice: song && s.span.kind === "loop" ? (s.span.beats ?? 1) * song.len * v.zoom : null,
      });
    });
  });
  return out;
}

/**
 * How many span rows the clip's gain knob must clear: the rows used by the track's spans that
 * overlap the first `KNOB_CLEAR_PX` of the clip (0 when none do).
 */
export function knobSpanRows(
  track: Track,
  clip: Pick<Clip, "start">,
  laneHeight: number,
  zoom: number,
  previews?: ReadonlyMap<string, Clip>,
): number {
  const shown = shownOf(track, previews);
  if (shown.length === 0) return 0;
  const rows = spanRows(shown, spanRowLimit(laneHeight));
  const to = clip.start + KNOB_CLEAR_PX / zoom;
  let used = 0;
  shown.forEach((s, i) => {
    if (s.start < to && s.start + Math.max(s.dur, 10 / zoom) > clip.start)
      used = Math.max(used, rows[i]! + 1);
  });
  return used;
}

/**
 * How a span meets the pointer: only the cursor tool reaches spans; in volume mode, or on the
 * lane showing its automation curve, a span that is not selected is drawn faded and lets the
 * pointer through to the curves.
 */
export function spanPointer(a: {
  cursorTool: boolean;
  volMode: boolean;
  curveLaneTrack: string | null;
  trackId: string;
  selected: boolean;
}): { faded: boolean; through: boolean } {
  const faded = !a.selected && (a.volMode || a.curveLaneTrack === a.trackId);
  return { faded, through: faded || !a.cursorTool };
}
