// Painting the timeline's canvases from the laid-out state: the lanes (backgrounds, beat grid,
// clips with head row, badges, waveform and fades), the overlay above them (time selection,
// marquee, snap guide, playhead), the ruler with its beat row and playhead cap, and the minimap.
// Everything is in CSS pixels; the caller scales the context by the device pixel ratio.

import { barLength, type Doc, type Tempo, type Track } from "../document/model";
import { HEAD_PX, type LaidClip } from "./clipLayout";
import { beatTicks, rulerTicks, type RulerView } from "./ruler";
import { drawFades, drawWave, type Ctx, type WaveData } from "./waveDraw";
import { laneHeight } from "./viewMath";
import { edgeText } from "../document/timeText";
import { bucketSeconds, overviewLevel, sourceTimeInClip } from "./waveform";
import type { Rect, TimeSel } from "./selection";

export interface Palette {
  bg: string;
  lane: string;
  laneAlt: string;
  laneActive: string;
  line: string;
  grid: string;
  gridStrong: string;
  text: string;
  textLow: string;
  accent: string;
  selection: string;
  selectionLine: string;
  playhead: string;
  guide: string;
  offline: string;
  font: string;
  mono: string;
}

export const DEFAULT_PALETTE: Palette = {
  bg: "#100c0a",
  lane: "#161210",
  laneAlt: "#1b1613",
  laneActive: "#221b17",
  line: "rgba(255,238,222,.065)",
  grid: "rgba(255,238,222,.05)",
  gridStrong: "rgba(255,238,222,.12)",
  text: "#f4efe7",
  textLow: "#94887b",
  accent: "#e8a87c",
  selection: "rgba(232,168,124,.15)",
  selectionLine: "rgba(232,168,124,.55)",
  playhead: "#f4efe7",
  guide: "#f0bb93",
  offline: "#e5645a",
  font: '"Schibsted Grotesk", system-ui, sans-serif',
  mono: '"Geist Mono", monospace',
};

/** The palette from the theme's variables on an element (falling back to the default). */
export function readPalette(el: Element): Palette {
  const cs = getComputedStyle(el);
  const v = (name: string, fallback: string) => cs.getPropertyValue(name).trim() || fallback;
  const d = DEFAULT_PALETTE;
  return {
    bg: v("--bg-app", d.bg),
    lane: v("--bg-0", d.lane),
    laneAlt: v("--bg-1", d.laneAlt),
    laneActive: v("--bg-2", d.laneActive),
    line: v("--line", d.line),
    grid: v("--line", d.grid),
    gridStrong: v("--line-2", d.gridStrong),
    text: v("--txt-hi", d.text),
    textLow: v("--txt-lo", d.textLow),
    accent: v("--accent", d.accent),
    selection: v("--accent-soft", d.selection),
    selectionLine: v("--accent-line", d.selectionLine),
    playhead: v("--txt-hi", d.playhead),
    guide: v("--accent-hi", d.guide),
    offline: d.offline,
    font: d.font,
    mono: d.mono,
  };
}

// ---- Lanes.

export interface LanesScene {
  width: number;
  height: number;
  scrollLeft: number;
  scrollTop: number;
  zoom: number;
  origin: number;
  duration: number;
  tracks: readonly Track[];
  tempo: Tempo;
  activeTrack: string | null;
  laid: readonly LaidClip[];
  /** Moving clips' pixel offset during a move drag. */
  drag: { ids: ReadonlySet<string>; dx: number; dy: number } | null;
  stretch: { clipId: string; text: string } | null;
  wave: (l: LaidClip) => WaveData | null;
  gainOf: (l: LaidClip) => number;
  waveScale: number;
  filled: boolean;
  stereo: boolean;
  palette: Palette;
  /** Whether the clips' head rows carry their badges and names (off for cached tiles). */
  headText?: boolean;
}

function roundRect(ctx: Ctx, x: number, y: number, w: number, h: number, r: number): void {
  const rr = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + rr, y);
  ctx.lineTo(x + w - rr, y);
  ctx.arc(x + w - rr, y + rr, rr, -Math.PI / 2, 0);
  ctx.lineTo(x + w, y + h - rr);
  ctx.arc(x + w - rr, y + h - rr, rr, 0, Math.PI / 2);
  ctx.lineTo(x + rr, y + h);
  ctx.arc(x + rr, y + h - rr, rr, Math.PI / 2, Math.PI);
  ctx.lineTo(x, y + rr);
  ctx.arc(x + rr, y + rr, rr, Math.PI, Math.PI * 1.5);
  ctx.closePath();
}

/** A colour with an alpha, from "#rrggbb" (other forms are used as they are). */
export function withAlpha(color: string, alpha: number): string {
  const m = /^#([0-9a-f]{6})$/i.exec(color);
  if (!m) return color;
  const n = parseInt(m[1]!, 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${alpha})`;
}

export function paintLanes(ctx: Ctx, s: LanesScene): void {
  const p = s.palette;
  ctx.fillStyle = p.bg;
  ctx.fillRect(0, 0, s.width, s.height);
  let top = -s.scrollTop;
  s.tracks.forEach((t, i) => {
    const h = laneHeight(t);
    if (top + h >= 0 && top <= s.height) {
      ctx.fillStyle = t.id === s.activeTrack ? p.laneActive : i % 2 === 0 ? p.lane : p.laneAlt;
      ctx.fillRect(0, top, s.width, h);
      ctx.fillStyle = p.line;
      ctx.fillRect(0, top + h - 1, s.width, 1);
    }
    top += h;
  });
  const endX = (s.duration - s.origin) * s.zoom - s.scrollLeft;
  if (endX < s.width) {
    ctx.fillStyle = withAlpha("#000000", 0.18);
    ctx.fillRect(Math.max(0, endX), 0, s.width - Math.max(0, endX), Math.min(s.height, top));
  }
  if (s.tempo.enabled) paintGrid(ctx, s, Math.min(s.height, top));
  const raised: LaidClip[] = [];
  for (const l of s.laid) {
    if (s.drag?.ids.has(l.clip.id)) raised.push(l);
    else paintClip(ctx, l, s, 0, 0);
  }
  for (const l of raised) paintClip(ctx, l, s, s.drag!.dx, s.drag!.dy);
}

function paintGrid(ctx: Ctx, s: LanesScene, bottom: number): void {
  const view: RulerView = {
    zoom: s.zoom,
    origin: s.origin,
    scrollLeft: s.scrollLeft,
    width: s.width,
    duration: s.duration,
  };
  for (const tick of beatTicks(view, s.tempo, 0)) {
    ctx.fillStyle = tick.kind === "downbeat" ? s.palette.gridStrong : s.palette.grid;
    ctx.fillRect(Math.round(tick.x), 0, 1, bottom);
  }
}

function paintClip(ctx: Ctx, l: LaidClip, s: LanesScene, dx: number, dy: number): void {
  const p = s.palette;
  const clipX = l.x - s.scrollLeft + dx;
  const x0 = Math.max(-4, l.partX - s.scrollLeft + dx);
  const x1 = Math.min(s.width + 4, l.partX + l.partW - s.scrollLeft + dx);
  if (x1 <= x0) return;
  const y = l.y - s.scrollTop + dy;
  if (y + l.h < 0 || y > s.height) return;
  const st = l.states;
  const muted = st.has("clip-muted");
  const offline = st.has("offline");
  const base = offline ? p.offline : l.color;
  if (l.partW < SLIVER_PX) {
    paintSliver(ctx, l, s, x0, x1, y, base, muted);
    return;
  }
  ctx.save();
  ctx.globalAlpha = dx !== 0 || dy !== 0 ? 0.85 : 1;
  roundRect(ctx, x0, y, x1 - x0, l.h, l.leftEdge || l.rightEdge ? 4 : 0);
  ctx.fillStyle = withAlpha(base, muted ? 0.08 : 0.2);
  ctx.fill();
  ctx.clip();
  // Head row.
  ctx.fillStyle = withAlpha(base, muted ? 0.2 : 0.42);
  ctx.fillRect(x0, y, x1 - x0, Math.min(HEAD_PX, l.h));
  // Waveform.
  const waveTop = y + HEAD_PX;
  const waveH = l.h - HEAD_PX;
  if (waveH > 4) {
    const t0 = performance.now();
    drawWave(
      ctx,
      l.clip,
      l.source,
      s.wave(l),
      { clipX, x0: Math.max(0, x0), x1: Math.min(s.width, x1), top: waveTop, height: waveH },
      s.zoom,
      {
        color: muted ? withAlpha("#9a9a9a", 0.55) : withAlpha(base, 0.92),
        gain: s.gainOf(l),
        scale: s.waveScale,
        filled: s.filled,
        stereo: s.stereo,
      },
    );
    waveDrawMs += performance.now() - t0;
    drawFades(ctx, l.clip, clipX, waveTop, waveH, s.zoom, withAlpha("#000000", 0.28), withAlpha(base, 0.95));
  }
  // Covered band: what later clips of the track lie on top of.
  if (l.covered) {
    const cx0 = l.covered[0] - s.scrollLeft + dx;
    const cx1 = l.covered[1] - s.scrollLeft + dx;
    ctx.fillStyle = withAlpha("#000000", 0.35);
    ctx.fillRect(cx0, y + l.h - 4, cx1 - cx0, 4);
  }
  if (s.headText !== false) paintHead(ctx, l, s, x0, x1, y);
  ctx.restore();
  // Outline: selected clips stand out, the primary one most.
  ctx.save();
  const selected = st.has("selected");
  ctx.strokeStyle = selected ? p.text : withAlpha(base, 0.7);
  ctx.lineWidth = st.has("primary") ? 2 : selected ? 1.5 : 1;
  roundRect(ctx, x0 + 0.5, y + 0.5, x1 - x0 - 1, l.h - 1, l.leftEdge || l.rightEdge ? 4 : 0);
  ctx.stroke();
  if (selected && !st.has("locked")) {
    ctx.fillStyle = withAlpha(p.text, 0.8);
    if (l.leftEdge) ctx.fillRect(clipX + 1, y + l.h / 2 - 8, 2, 16);
    if (l.rightEdge) ctx.fillRect(clipX + l.w - 3, y + l.h / 2 - 8, 2, 16);
  }
  ctx.restore();
  if (s.stretch && s.stretch.clipId === l.clip.id) {
    ctx.font = `600 11px ${p.font}`;
    ctx.textBaseline = "middle";
    ctx.textAlign = "right";
    const text = s.stretch.text;
    const w = ctx.measureText(text).width + 12;
    const bx = Math.min(s.width, x1) - w - 4;
    ctx.fillStyle = withAlpha("#000000", 0.75);
    ctx.fillRect(bx, y + l.h / 2 - 10, w, 20);
    ctx.fillStyle = p.text;
    ctx.fillText(text, bx + w - 6, y + l.h / 2);
    ctx.textAlign = "left";
  }
}

/**
 * The head rows' badges and names of the laid-out clips over lanes drawn from cached tiles: they
 * keep to the visible part of each clip, so they cannot be part of a tile.
 */
export function paintHeads(ctx: Ctx, s: LanesScene): void {
  for (const l of s.laid) {
    const x0 = Math.max(-4, l.partX - s.scrollLeft);
    const x1 = Math.min(s.width + 4, l.partX + l.partW - s.scrollLeft);
    const y = l.y - s.scrollTop;
    if (x1 <= x0 || y + l.h < 0 || y > s.height) continue;
    ctx.save();
    ctx.beginPath();
    ctx.rect(x0, y, x1 - x0, Math.min(HEAD_PX, l.h));
    ctx.clip();
    paintHead(ctx, l, s, x0, x1, y);
    ctx.restore();
  }
}

/** Clips narrower than this (far zoomed out) are drawn as a few rectangles. */
export const SLIVER_PX = 3;

/**
 * A clip too narrow for its rounded body, name and waveform outline: head and body shades, one
 * column of its loudest overview level, and a light edge when it is selected.
 */
function paintSliver(
  ctx: Ctx,
  l: LaidClip,
  s: LanesScene,
  x0: number,
  x1: number,
  y: number,
  base: string,
  muted: boolean,
): void {
  const w = Math.max(1, x1 - x0);
  const head = Math.min(HEAD_PX, l.h);
  ctx.fillStyle = withAlpha(base, muted ? 0.2 : 0.42);
  ctx.fillRect(x0, y, w, head);
  ctx.fillStyle = withAlpha(base, muted ? 0.08 : 0.2);
  ctx.fillRect(x0, y + head, w, l.h - head);
  const src = l.source;
  const waveH = l.h - HEAD_PX;
  if (src && !src.offline && src.peaks.length > 0 && waveH > 4) {
    const half = waveH / 2 - 4;
    const len = l.clip.loop ? Math.min(l.clip.dur, Math.max(0, l.clip.src - l.clip.off)) : l.clip.dur;
    const v = overviewLevel(src.peaks, bucketSeconds(src), l.clip.off, l.clip.off + len);
    const a = Math.min(half, v * s.gainOf(l) * Math.max(0.5, Math.min(8, s.waveScale)) * half);
    const hh = Math.max(0.5, a);
    ctx.fillStyle = muted ? withAlpha("#9a9a9a", 0.55) : withAlpha(base, 0.92);
    ctx.fillRect(x0, y + HEAD_PX + waveH / 2 - hh, w, 2 * hh);
  }
  if (l.states.has("selected")) {
    ctx.fillStyle = withAlpha(s.palette.text, 0.85);
    ctx.fillRect(x0, y, w, 1);
    ctx.fillRect(x0, y + l.h - 1, w, 1);
  }
}

function paintHead(ctx: Ctx, l: LaidClip, s: LanesScene, x0: number, x1: number, y: number): void {
  const p = s.palette;
  let x = Math.max(x0, 0) + 5;
  const limit = Math.min(x1, s.width) - 4;
  if (limit - x < 6) return;
  const cy = y + HEAD_PX / 2 + 0.5;
  if (l.groupColor) {
    ctx.fillStyle = l.groupColor;
    ctx.beginPath();
    ctx.arc(x + 3, cy, 3, 0, Math.PI * 2);
    ctx.fill();
    x += 10;
  }
  ctx.font = `600 10.5px ${p.font}`;
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  for (const b of l.badges) {
    if (x >= limit) return;
    ctx.fillStyle = l.states.has("offline") && b.length > 2 ? p.offline : p.text;
    ctx.fillText(b, x, cy);
    x += ctx.measureText(b).width + 5;
  }
  if (x >= limit) return;
  ctx.font = `500 11px ${p.font}`;
  ctx.fillStyle = l.states.has("clip-muted") ? p.textLow : p.text;
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, limit - x, HEAD_PX);
  ctx.clip();
  ctx.fillText(l.clip.name, x, cy);
  ctx.restore();
}

/** Milliseconds spent drawing waveforms since the last read (the performance counters). */
let waveDrawMs = 0;
export function takeWaveDrawMs(): number {
  const ms = waveDrawMs;
  waveDrawMs = 0;
  return ms;
}

// ---- The overlay above the lanes.

export interface OverlayScene {
  width: number;
  height: number;
  scrollLeft: number;
  scrollTop: number;
  zoom: number;
  origin: number;
  /** Bottom of the last lane in content pixels. */
  contentHeight: number;
  timeSel: TimeSel | null;
  showSelectionText: boolean;
  marquee: Rect | null;
  guide: number | null;
  playhead: number;
  palette: Palette;
}

export function paintOverlay(
  ctx: Ctx & { clearRect(x: number, y: number, w: number, h: number): void },
  s: OverlayScene,
): void {
  const p = s.palette;
  ctx.clearRect(0, 0, s.width, s.height);
  const sx = (t: number) => (t - s.origin) * s.zoom - s.scrollLeft;
  const bottom = Math.min(s.height, s.contentHeight - s.scrollTop);
  if (s.timeSel) {
    const a = sx(s.timeSel.from);
    const b = sx(s.timeSel.to);
    ctx.fillStyle = p.selection;
    ctx.fillRect(a, 0, Math.max(1, b - a), bottom);
    ctx.fillStyle = p.selectionLine;
    ctx.fillRect(Math.round(a), 0, 1, bottom);
    ctx.fillRect(Math.round(b), 0, 1, bottom);
    if (s.showSelectionText && b - a > 40) {
      ctx.font = `500 10.5px ${p.mono}`;
      ctx.textBaseline = "top";
      ctx.textAlign = "center";
      ctx.fillStyle = p.text;
      const len = edgeText(s.timeSel.to - s.timeSel.from);
      ctx.fillText(len, (a + b) / 2, 4);
      if (b - a >= 200) {
        ctx.textAlign = "left";
        ctx.fillText(edgeText(s.timeSel.from), a + 4, 4);
        ctx.textAlign = "right";
        ctx.fillText(edgeText(s.timeSel.to), b - 4, 4);
      }
      ctx.textAlign = "left";
    }
  }
  if (s.marquee) {
    const m = s.marquee;
    const x = Math.min(m.x0, m.x1) - s.scrollLeft;
    const y = Math.min(m.y0, m.y1) - s.scrollTop;
    ctx.fillStyle = withAlpha("#ffffff", 0.06);
    ctx.fillRect(x, y, Math.abs(m.x1 - m.x0), Math.abs(m.y1 - m.y0));
    ctx.strokeStyle = p.selectionLine;
    ctx.lineWidth = 1;
    ctx.strokeRect(x + 0.5, y + 0.5, Math.abs(m.x1 - m.x0), Math.abs(m.y1 - m.y0));
  }
  if (s.guide !== null) {
    ctx.fillStyle = p.guide;
    ctx.fillRect(Math.round(sx(s.guide)), 0, 1, bottom);
  }
  const px = Math.round(sx(s.playhead));
  if (px >= -1 && px <= s.width + 1) {
    ctx.fillStyle = p.playhead;
    ctx.fillRect(px, 0, 1, s.height);
  }
}

// ---- Ruler.

export interface RulerScene extends RulerView {
  height: number;
  tempo: Tempo;
  timeSel: TimeSel | null;
  playhead: number;
  palette: Palette;
}

export const CAP_HALF = 6;

export function paintRuler(
  ctx: Ctx & { clearRect(x: number, y: number, w: number, h: number): void },
  s: RulerScene,
): void {
  const p = s.palette;
  ctx.clearRect(0, 0, s.width, s.height);
  ctx.fillStyle = p.laneAlt;
  ctx.fillRect(0, 0, s.width, s.height);
  const sx = (t: number) => (t - s.origin) * s.zoom - s.scrollLeft;
  if (s.timeSel) {
    ctx.fillStyle = p.selectionLine;
    const a = sx(s.timeSel.from);
    ctx.fillRect(a, s.height - 4, Math.max(1, sx(s.timeSel.to) - a), 4);
  }
  const beatRow = s.tempo.enabled;
  const tickBottom = beatRow ? s.height - 12 : s.height;
  ctx.font = `500 10px ${p.mono}`;
  ctx.textBaseline = "top";
  ctx.textAlign = "left";
  for (const t of rulerTicks(s)) {
    const x = Math.round(t.x);
    ctx.fillStyle = t.major ? p.textLow : p.line;
    const h = t.major ? 12 : 6;
    ctx.fillRect(x, tickBottom - h, 1, h);
    if (t.label) {
      ctx.fillStyle = p.textLow;
      ctx.fillText(t.label, x + 3, 4);
    }
  }
  if (beatRow) {
    ctx.font = `500 9px ${p.mono}`;
    const barPx = barLength(s.tempo) * s.zoom;
    for (const b of beatTicks(s, s.tempo)) {
      const x = Math.round(b.x);
      const h = b.kind === "downbeat" ? 10 : b.kind === "beat" ? 6 : 3;
      ctx.fillStyle = b.kind === "downbeat" ? p.accent : p.textLow;
      ctx.fillRect(x, s.height - h, 1, h);
      if (b.bar !== undefined && barPx >= 34) ctx.fillText(String(b.bar), x + 3, s.height - 11);
    }
  }
  ctx.fillStyle = p.line;
  ctx.fillRect(0, s.height - 1, s.width, 1);
  const px = sx(s.playhead);
  if (px >= -CAP_HALF && px <= s.width + CAP_HALF) {
    ctx.fillStyle = p.accent;
    ctx.beginPath();
    ctx.moveTo(px - CAP_HALF, s.height - 10);
    ctx.lineTo(px + CAP_HALF, s.height - 10);
    ctx.lineTo(px, s.height);
    ctx.closePath();
    ctx.fill();
    ctx.fillRect(Math.round(px), 0, 1, s.height);
  }
}

// ---- Minimap.

export interface MinimapScene {
  width: number;
  height: number;
  doc: Pick<Doc, "tracks" | "sources">;
  duration: number;
  palette: Palette;
}

/** The minimap's clips: one row per track, each clip with its overview. Drawn once per change. */
export function paintMinimapClips(ctx: Ctx, s: MinimapScene): void {
  const p = s.palette;
  ctx.fillStyle = p.laneAlt;
  ctx.fillRect(0, 0, s.width, s.height);
  const n = Math.max(1, s.doc.tracks.length);
  const rowH = s.height / n;
  const k = s.width / s.duration;
  s.doc.tracks.forEach((t, i) => {
    const y = i * rowH;
    const h = Math.max(1, rowH - 1);
    for (const c of t.clips) {
      const x = c.start * k;
      const w = Math.max(1, c.dur * k);
      const color = c.color ?? t.color;
      ctx.fillStyle = withAlpha(color, 0.3);
      ctx.fillRect(x, y, w, h);
      const src = s.doc.sources[c.sourceId];
      if (w < 2 || !src || src.peaks.length === 0) continue;
      ctx.fillStyle = withAlpha(color, 0.85);
      const bucket = bucketSeconds(src);
      for (let px = 0; px < w; px += 1) {
        const a = sourceTimeInClip(c, px / k);
        const v = Math.min(1, overviewLevel(src.peaks, bucket, a, a + 1 / k));
        const bh = Math.max(0.5, v * h);
        ctx.fillRect(x + px, y + (h - bh) / 2, 1, bh);
      }
    }
  });
}

/** The visible range's box and the playhead line over the minimap's clips. */
export function paintMinimapView(
  ctx: Ctx,
  s: {
    width: number;
    height: number;
    duration: number;
    view: { x: number; w: number };
    playhead: number;
    palette: Palette;
  },
): void {
  const p = s.palette;
  ctx.fillStyle = withAlpha("#ffffff", 0.08);
  ctx.fillRect(s.view.x, 0, s.view.w, s.height);
  ctx.strokeStyle = p.accent;
  ctx.lineWidth = 1;
  ctx.strokeRect(s.view.x + 0.5, 0.5, Math.max(1, s.view.w - 1), s.height - 1);
  ctx.fillStyle = p.playhead;
  ctx.fillRect(Math.round((s.playhead / s.duration) * s.width), 0, 1, s.height);
}
