// The timeline of one page: its view state, interaction, the transport, the source window cache
// and the wave store, wired to the page's document core, and the painter that draws the
// canvases in animation frames. Signals mark what must be painted again (lanes, overlay, ruler,
// minimap); one frame callback paints only those, so a meter update or a playhead step never
// paints the lanes.

import { computed, effect, signal, type ReadonlySignal } from "@preact/signals";
import type { PageCore } from "../document/store";
import { Transport } from "../audio/transport";
import { languageState, t, type ShownText, tr } from "../platform/i18n";
import type { Invoke } from "../platform/invokeType";
import { prefs } from "../platform/prefs";
import { perfLogging } from "../platform/ui";
import { blockWindow, layoutClips, type LaidClip, type LayoutInput } from "./clipLayout";
import { LaneTiles, sameKey, visibleTiles, type TilePlace } from "./laneTiles";
import { PINCH_SETTLE_MS, canStretch, pinching, stretchOf, type LanesPlace } from "./pinchFrames";
import { TimelineInteraction } from "./interaction";
import { TimelineView } from "./view";
import { WAVEFORM_PERF_EVENT, WindowCache, type WaveformPerf } from "./windowCache";
import { WaveStore } from "./waveStore";
import {
  DEFAULT_PALETTE,
  paintLanes,
  paintMinimapClips,
  paintMinimapView,
  paintOverlay,
  paintRuler,
  paintHeads,
  takeWaveDrawMs,
  type LanesScene,
  type Palette,
} from "./paint";
import { laneTops, MINIMAP_HEIGHT, RULER_HEIGHT } from "./viewMath";
import { viewBox } from "./minimap";
import { hasRange } from "./selection";
import { provideAssistantPlayhead } from "../platform/assistantParts";
import { automationLane } from "./curveLane";
import type { LaneState } from "../document/curves";
import { setToolSelection } from "../platform/toolContext";
import { setExportSelection } from "../platform/exportSelection";

type Layer = "lanes" | "overlay" | "ruler" | "minimap" | "minimapClips";

export interface Canvases {
  lanes: HTMLCanvasElement | null;
  overlay: HTMLCanvasElement | null;
  ruler: HTMLCanvasElement | null;
  minimap: HTMLCanvasElement | null;
}

export interface TimelineOptions {
  invoke: Invoke;
  requestFrame?: (cb: () => void) => unknown;
  /** Whether the mixer view is open (track meters are polled for it). */
  mixerOpen?: () => boolean;
  /** Shows a text in the page's toast line. */
  toast: (text: ShownText) => void;
}

/** Sizes a canvas to its box × the device pixel ratio; answers the 2D context scaled to CSS px. */
function fit(canvas: HTMLCanvasElement, w: number, h: number): CanvasRenderingContext2D | null {
  const dpr = window.devicePixelRatio || 1;
  const bw = Math.max(1, Math.round(w * dpr));
  const bh = Math.max(1, Math.round(h * dpr));
  if (canvas.width !== bw) canvas.width = bw;
  if (canvas.height !== bh) canvas.height = bh;
  canvas.style.width = `${w}px`;
  canvas.style.height = `${h}px`;
  const ctx = canvas.getContext("2d");
  ctx?.setTransform(dpr, 0, 0, dpr, 0, 0);
  return ctx;
}

export class Timeline {
  readonly core: PageCore;
  readonly view: TimelineView;
  readonly interaction: TimelineInteraction;
  readonly transport: Transport;
  readonly cache: WindowCache;
  readonly waves: WaveStore;
  readonly hasClips: ReadonlySignal<boolean>;
  /** The one open automation lane. */
  readonly curveLane: ReadonlySignal<LaneState | null> = automationLane;
  /** The palette from the theme; the lanes view re-reads it when the theme changes. */
  readonly palette = signal<Palette>(DEFAULT_PALETTE);
  /** Bumped when wave data arrives. */
  readonly waveVersion = signal(0);
  /** Counters read by the benchmark and the journeys. */
  readonly stats = {
    lanesPaints: 0,
    overlayPaints: 0,
    lastLanesMs: 0,
    /** Lanes frames of a pinch that stretched the last crisp drawing. */
    stretchedFrames: 0,
    /** Milliseconds of each recent frame, and of the frames that painted the lanes. */
    frames: [] as number[],
    lanesFrames: [] as number[],
    /** The performance log's recent lines. */
    perfLines: [] as string[],
  };
  readonly canvases: Canvases = { lanes: null, overlay: null, ruler: null, minimap: null };
  /** The clips as last laid out; hit tests read them through `currentLaid`. */
  laid: LaidClip[] = [];
  private laidStale = true;

  private readonly dirty = new Set<Layer>();
  private frameScheduled = false;
  private readonly requestFrame: (cb: () => void) => unknown;
  private readonly disposers: (() => void)[] = [];
  private readonly opts: TimelineOptions;
  private minimapBitmap: HTMLCanvasElement | null = null;
  readonly tiles = new LaneTiles<HTMLCanvasElement>(() => document.createElement("canvas"));
  /**
   * What the lanes canvas shows when it was drawn crisply last (null after a stretched frame),
   * and the crisp drawing the frames of a pinch stretch, copied from it.
   */
  private shown: { place: LanesPlace; key: unknown[] } | null = null;
  private pinchRef: { place: LanesPlace; key: unknown[]; canvas: HTMLCanvasElement } | null = null;
  /** Whether pinch steps stretch the last drawing (the benchmark compares with drawing whole). */
  stretchPinch = true;
  /** The crisp drawing once a pinch settles. */
  private settleTimer: ReturnType<typeof setTimeout> | null = null;
  /** The view's count of pinch steps when the lanes were last drawn. */
  private pinchStepsSeen = 0;

  constructor(core: PageCore, opts: TimelineOptions) {
    this.core = core;
    this.opts = opts;
    this.requestFrame = opts.requestFrame ?? ((cb) => requestAnimationFrame(cb));
    const tracks = computed(() => core.doc.value.tracks);
    this.hasClips = computed(() => tracks.value.some((tr) => tr.clips.length > 0));
    this.view = new TimelineView({
      tracks,
      requestFrame: this.requestFrame,
      followMode: prefs.followMode,
      zoomFrameLog: (line) => {
        if (perfLogging.peek()) this.perfLog(line);
      },
    });
    this.cache = new WindowCache({ invoke: opts.invoke });
    this.waves = new WaveStore({
      cache: this.cache,
      onData: () => {
        this.waveVersion.value += 1;
      },
    });
    this.transport = new Transport({
      invoke: opts.invoke,
      hasAudio: () => this.hasClips.peek(),
      timeSel: () => this.interaction.timeSel.peek(),
      clearTimeSel: () => {
        this.interaction.timeSel.value = null;
      },
      length: () => this.view.duration.peek(),
      toast: (key) => opts.toast(tr(key)),
      mixerOpen: () => opts.mixerOpen?.() ?? false,
      returnOnStop: () => prefs.returnOnStop.peek(),
      scrubAudio: () => prefs.scrub.peek(),
    });
    // The assistant's project summary reports the playhead.
    this.disposers.push(provideAssistantPlayhead(() => this.transport.playhead.peek()));
    this.interaction = new TimelineInteraction({
      doc: core.doc,
      edit: (op, o) => core.edit(op, o),
      replace: (d) => core.replace(d),
      view: this.view,
      playhead: () => this.transport.playhead.peek(),
      playing: () => this.transport.playing.peek(),
      seek: (time) => this.transport.seekTo(time),
      toast: (key, values) => opts.toast(tr(key, values)),
      invoke: opts.invoke,
      text: (key, values) => t(key, values),
      snapOn: prefs.snap,
      snapCats: prefs.snapCats,
      selectSeek: () => prefs.selectSeek.peek(),
      crossfadeOnTrim: () => prefs.crossfadeOnTrim.peek(),
    });
    this.wire();
  }

  private wire(): void {
    const core = this.core;
    const v = this.view;
    const ia = this.interaction;
    const tr = this.transport;
    const on = (f: () => void) => this.disposers.push(effect(f));
    // The repair tools work on the tracks of the selected clips.
    this.disposers.push(
      setToolSelection(
        () => ia.selection.peek(),
        (ids) => (ia.selection.value = ids),
      ),
    );
    // The export of a selection exports the time selection.
    this.disposers.push(setExportSelection(() => ia.timeSel.value));
    // The project's length follows the document.
    const tracks = computed(() => core.doc.value.tracks);
    const masterGain = computed(() => core.doc.value.masterGain);
    on(() => {
      void tracks.value;
      v.durationChanged();
    });
    // Polls run while the project has audio.
    on(() => {
      if (this.hasClips.value) tr.startPolling();
      else tr.stopPolling();
    });
    // Starting or stopping playback clears the follow pause and runs the meter poll.
    let wasPlaying = tr.playing.peek();
    on(() => {
      const p = tr.playing.value;
      if (p === wasPlaying) return;
      wasPlaying = p;
      v.playStateChanged();
      tr.syncMeterPoll();
      if (p) this.mark("overlay");
    });
    // The master gain reaches the engine at start and on every change.
    on(() => tr.setMasterGain(masterGain.value));
    on(() => {
      const d = core.doc.value;
      void d.tracks;
      void d.sources;
      void d.tempo;
      void v.zoom.value;
      void v.scrollLeft.value;
      void v.scrollTop.value;
      void v.width.value;
      void v.height.value;
      void v.origin.value;
      void ia.selection.value;
      void ia.previews.value;
      void ia.dragOffset.value;
      void ia.stretchBadge.value;
      void ia.activeTrack.value;
      void this.palette.value;
      void this.waveVersion.value;
      void prefs.waveScale.value;
      void prefs.filledWave.value;
      void prefs.stereoWave.value;
      // The clips' badges ("MISSING") are words of the interface language.
      void languageState.value;
      this.laidStale = true;
      this.mark("lanes");
    });
    on(() => {
      void ia.timeSel.value;
      void ia.marquee.value;
      void ia.guide.value;
      void ia.tool.value;
      void tr.playhead.value;
      void v.zoom.value;
      void v.scrollLeft.value;
      void v.scrollTop.value;
      void v.width.value;
      void v.height.value;
      void v.origin.value;
      void core.doc.value.tracks;
      void core.doc.value.tempo;
      void this.palette.value;
      this.mark("overlay");
      this.mark("ruler");
      this.mark("minimap");
    });
    // A burst of waveform work while performance logging is on: a toast and a log line.
    const onPerf = (e: Event) => {
      const p = (e as CustomEvent<WaveformPerf>).detail;
      const text = t("perf.burst", { ...p });
      this.opts.toast(text);
      const line = `zoom=${+v.zoom.peek().toFixed(3)}px/s ${text}`;
      this.perfLog(line);
    };
    window.addEventListener(WAVEFORM_PERF_EVENT, onPerf);
    this.disposers.push(() => window.removeEventListener(WAVEFORM_PERF_EVENT, onPerf));
    on(() => {
      void core.doc.value.tracks;
      void core.doc.value.sources;
      void v.duration.value;
      void this.palette.value;
      this.mark("minimapClips");
    });
  }

  private perfLog(line: string): void {
    const lines = this.stats.perfLines;
    lines.push(line);
    if (lines.length > 400) lines.splice(0, lines.length - 400);
    this.opts.invoke("perf_log", { line }).catch(() => undefined);
  }

  /** Nothing waits to be painted (the journeys read pixels once this holds). */
  get idle(): boolean {
    return !this.frameScheduled && !this.laidStale && this.dirty.size === 0 && this.settleTimer === null;
  }

  /** Marks a layer for painting at the next frame. */
  mark(layer: Layer): void {
    this.dirty.add(layer);
    this.schedule();
  }

  private schedule(): void {
    if (this.frameScheduled) return;
    this.frameScheduled = true;
    this.requestFrame(() => {
      this.frameScheduled = false;
      this.frame();
    });
  }

  /** The playhead as drawn: gliding between polls while playing. */
  playheadNow(): number {
    return this.transport.glide(this.view.duration.peek());
  }

  /** One animation frame: follow the playhead, then paint what is marked. */
  frame(): void {
    const started = performance.now();
    if (this.transport.playing.peek()) {
      this.view.follow(this.playheadNow());
      this.dirty.add("overlay");
      this.dirty.add("ruler");
      this.dirty.add("minimap");
    }
    const lanes = this.dirty.has("lanes");
    if (lanes) this.paintLanes();
    if (this.dirty.has("overlay")) this.paintOverlay();
    if (this.dirty.has("ruler")) this.paintRuler();
    if (this.dirty.has("minimap") || this.dirty.has("minimapClips")) this.paintMinimap();
    this.dirty.clear();
    const ms = performance.now() - started;
    const frames = this.stats.frames;
    frames.push(ms);
    if (frames.length > 4000) frames.splice(0, frames.length - 4000);
    if (lanes) {
      const lf = this.stats.lanesFrames;
      lf.push(ms);
      if (lf.length > 4000) lf.splice(0, lf.length - 4000);
    }
    if (this.transport.playing.peek()) this.schedule();
  }

  private layout(w: number, h: number, part?: Partial<LayoutInput>): LaidClip[] {
    const doc = this.core.doc.peek();
    const ia = this.interaction;
    const v = this.view;
    return layoutClips({
      tracks: doc.tracks,
      sources: doc.sources,
      zoom: v.zoom.peek(),
      origin: v.origin.peek(),
      scrollLeft: v.scrollLeft.peek(),
      width: w,
      scrollTop: v.scrollTop.peek(),
      height: h,
      selection: ia.selection.peek(),
      previews: ia.previews.peek(),
      dragging: ia.dragOffset.peek()?.ids,
      offlineText: t("clip.offline"),
      ...part,
    });
  }

  /**
   * What the lanes show besides the zoom, the scroll position and the wave data, or null while
   * a gesture previews clips (the lanes are then drawn whole every frame). A pinch stretches a
   * drawing made with the same key.
   */
  private pinchKey(): unknown[] | null {
    const ia = this.interaction;
    const v = this.view;
    if (ia.previews.peek().size > 0 || ia.dragOffset.peek() || ia.stretchBadge.peek()) return null;
    const doc = this.core.doc.peek();
    return [
      doc.tracks,
      doc.sources,
      doc.tempo,
      v.duration.peek(),
      ia.selection.peek(),
      ia.activeTrack.peek(),
      this.palette.peek(),
      prefs.waveScale.peek(),
      prefs.filledWave.peek(),
      prefs.stereoWave.peek(),
      languageState.peek().lang,
    ];
  }

  /** What the lanes' tiles depend on besides the scroll position. */
  private tileKey(pinchKey: unknown[], w: number): unknown[] {
    const v = this.view;
    const [blockFrom, blockTo] = blockWindow(v.scrollLeft.peek(), w);
    return [
      ...pinchKey,
      v.zoom.peek(),
      v.origin.peek(),
      this.waveVersion.peek(),
      window.devicePixelRatio || 1,
      blockFrom,
      blockTo,
    ];
  }

  /**
   * The clips as they are laid out now: the painted list, or, when something changed since the
   * last paint, a fresh layout, so a press right after an edit finds what the next frame shows.
   */
  currentLaid(): LaidClip[] {
    const w = this.view.width.peek();
    if (this.laidStale && w !== null) {
      this.laid = this.layout(w, this.view.height.peek());
      this.laidStale = false;
    }
    return this.laid;
  }

  private paintLanes(): void {
    const canvas = this.canvases.lanes;
    const w = this.view.width.peek();
    const h = this.view.height.peek();
    if (!canvas || w === null || h <= 0) return;
    const t0 = performance.now();
    const doc = this.core.doc.peek();
    const ia = this.interaction;
    const v = this.view;
    const ctx = fit(canvas, w, h);
    if (!ctx) return;
    const zoom = v.zoom.peek();
    const stretch = ia.stretchBadge.peek();
    const scene: LanesScene = {
      width: w,
      height: h,
      scrollLeft: v.scrollLeft.peek(),
      scrollTop: v.scrollTop.peek(),
      zoom,
      origin: v.origin.peek(),
      duration: v.duration.peek(),
      tracks: doc.tracks,
      tempo: doc.tempo,
      activeTrack: ia.activeTrack.peek(),
      laid: [],
      drag: ia.dragOffset.peek(),
      stretch: stretch
        ? { clipId: stretch.clipId, text: t("cliptempo.dragging", { pct: stretch.pct }) }
        : null,
      wave: (l) => this.waves.dataFor(l.clip, l.source, zoom, l.partX - l.x, l.partW),
      gainOf: (l) => l.clip.gain,
      waveScale: prefs.waveScale.peek(),
      filled: prefs.filledWave.peek(),
      stereo: prefs.stereoWave.peek(),
      palette: this.palette.peek(),
    };
    const place: LanesPlace = {
      zoom,
      origin: scene.origin,
      scrollLeft: scene.scrollLeft,
      scrollTop: scene.scrollTop,
      width: w,
      height: h,
      dpr: window.devicePixelRatio || 1,
    };
    const pinchKey = this.pinchKey();
    const steps = v.pinchSteps;
    const stepped = steps !== this.pinchStepsSeen;
    this.pinchStepsSeen = steps;
    if (
      this.stretchPinch &&
      pinchKey !== null &&
      this.paintStretched(canvas, ctx, scene, place, pinchKey, stepped)
    ) {
      this.stats.lanesPaints += 1;
      this.stats.stretchedFrames += 1;
      this.stats.lastLanesMs = performance.now() - t0;
      this.cache.countDraw(takeWaveDrawMs());
      return;
    }
    this.laid = this.layout(w, h);
    this.laidStale = false;
    scene.laid = this.laid;
    // A frame that changes only the scroll position reuses the tiles drawn since the last other
    // change; the first frame of a change draws the lanes whole.
    const key = pinchKey === null ? null : this.tileKey(pinchKey, w);
    if (key === null) this.tiles.drop();
    if (key !== null && this.tiles.begin(key)) this.paintFromTiles(ctx, scene);
    else paintLanes(ctx, scene);
    this.shown = pinchKey === null ? null : { place, key: pinchKey };
    this.waves.retain(new Set(this.laid.map((l) => l.clip.id)));
    this.stats.lanesPaints += 1;
    this.stats.lastLanesMs = performance.now() - t0;
    this.cache.countDraw(takeWaveDrawMs());
  }

  /** Forgets the drawings a pinch would stretch: the next frame draws the lanes whole. */
  dropStretch(): void {
    this.shown = null;
    this.pinchRef = null;
  }

  /**
   * A step of a pinch: the last crisp drawing stretched to the new zoom, and the sides it leaves
   * open drawn crisply. Answers false when the lanes must be drawn whole instead (no pinch step
   * lately, a stretch too far, or anything but the zoom and scroll changed since that drawing).
   */
  private paintStretched(
    canvas: HTMLCanvasElement,
    ctx: CanvasRenderingContext2D,
    scene: LanesScene,
    place: LanesPlace,
    key: unknown[],
    stepped: boolean,
  ): boolean {
    const since = this.view.sincePinch();
    const shown = this.shown !== null && sameKey(this.shown.key, key) ? this.shown : null;
    let ref = this.pinchRef !== null && sameKey(this.pinchRef.key, key) ? this.pinchRef : null;
    const drawn = shown?.place ?? ref?.place ?? null;
    if (!pinching(since, stepped) || !canStretch(drawn, place)) {
      this.pinchRef = null;
      return false;
    }
    if (shown !== null) {
      // The canvas still holds the latest crisp drawing: keep a copy of it to stretch.
      const copy = this.pinchRef?.canvas ?? document.createElement("canvas");
      if (copy.width !== canvas.width) copy.width = canvas.width;
      if (copy.height !== canvas.height) copy.height = canvas.height;
      const cctx = copy.getContext("2d");
      if (!cctx) return false;
      cctx.setTransform(1, 0, 0, 1, 0, 0);
      cctx.clearRect(0, 0, copy.width, copy.height);
      cctx.drawImage(canvas, 0, 0);
      ref = { place: shown.place, key, canvas: copy };
      this.pinchRef = ref;
    }
    if (ref === null) return false;
    const s = stretchOf(ref.place, place);
    const dpr = place.dpr;
    ctx.fillStyle = scene.palette.bg;
    ctx.fillRect(0, 0, scene.width, scene.height);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(ref.canvas, s.dx * dpr, 0, ref.canvas.width * s.scale, ref.canvas.height);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const blocks = blockWindow(scene.scrollLeft, scene.width);
    for (const [x0, x1] of s.strips) {
      const laid = this.layout(x1 - x0, scene.height, { scrollLeft: scene.scrollLeft + x0, blocks });
      ctx.save();
      ctx.beginPath();
      ctx.rect(x0, 0, x1 - x0, scene.height);
      ctx.clip();
      ctx.translate(x0, 0);
      paintLanes(ctx, { ...scene, width: x1 - x0, scrollLeft: scene.scrollLeft + x0, laid, headText: false });
      ctx.restore();
    }
    this.shown = null;
    // Hit tests lay the clips out afresh; the lanes are drawn crisply once the pinch settles.
    this.laidStale = true;
    if (this.settleTimer === null) {
      this.settleTimer = setTimeout(
        () => {
          this.settleTimer = null;
          this.mark("lanes");
        },
        Math.max(0, PINCH_SETTLE_MS - since) + 1,
      );
    }
    return true;
  }

  /** The lanes from tiles, then the clips' names over them. */
  private paintFromTiles(ctx: CanvasRenderingContext2D, scene: LanesScene): void {
    const dpr = window.devicePixelRatio || 1;
    const tops = laneTops(scene.tracks);
    const blocks = blockWindow(scene.scrollLeft, scene.width);
    ctx.fillStyle = scene.palette.bg;
    ctx.fillRect(0, 0, scene.width, scene.height);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    const sl = scene.scrollLeft;
    const st = scene.scrollTop;
    for (const place of visibleTiles(sl, scene.width, st, scene.height, tops)) {
      const tile = this.tiles.get(place, (c) => this.drawTile(c, place, scene, blocks, dpr));
      const x0 = Math.round((place.x - sl) * dpr);
      const y0 = Math.round((place.y - st) * dpr);
      const x1 = Math.round((place.x + place.w - sl) * dpr);
      const y1 = Math.round((place.y + place.h - st) * dpr);
      ctx.drawImage(tile, x0, y0, x1 - x0, y1 - y0);
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    paintHeads(ctx, scene);
    // The clips in view keep asking for their wave data, though their tiles may be old.
    for (const l of this.laid) scene.wave(l);
  }

  private drawTile(
    c: HTMLCanvasElement,
    place: TilePlace,
    scene: LanesScene,
    blocks: [number, number],
    dpr: number,
  ): void {
    const bw = Math.round(place.w * dpr);
    const bh = Math.max(1, Math.round(place.h * dpr));
    if (c.width !== bw) c.width = bw;
    if (c.height !== bh) c.height = bh;
    // Tiles live in memory, not on the graphics device: many small canvases there burden the
    // software renderer, and a tile is drawn once and only copied afterwards.
    const tctx = c.getContext("2d", { willReadFrequently: true });
    if (!tctx) return;
    tctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    // Only this lane's clips, laid out as the view lays them (the same parts of wide clips).
    const laid = this.layout(place.w, place.h - 1, {
      scrollLeft: place.x,
      scrollTop: place.y + 0.5,
      blocks,
    });
    paintLanes(tctx, {
      ...scene,
      width: place.w,
      height: place.h,
      scrollLeft: place.x,
      scrollTop: place.y,
      laid,
      headText: false,
    });
  }

  private paintOverlay(): void {
    const canvas = this.canvases.overlay;
    const w = this.view.width.peek();
    const h = this.view.height.peek();
    if (!canvas || w === null || h <= 0) return;
    const ctx = fit(canvas, w, h);
    if (!ctx) return;
    const v = this.view;
    const tops = laneTops(this.core.doc.peek().tracks);
    const sel = this.interaction.timeSel.peek();
    paintOverlay(ctx, {
      width: w,
      height: h,
      scrollLeft: v.scrollLeft.peek(),
      scrollTop: v.scrollTop.peek(),
      zoom: v.zoom.peek(),
      origin: v.origin.peek(),
      contentHeight: tops[tops.length - 1]!,
      timeSel: hasRange(sel) ? sel : null,
      showSelectionText: this.interaction.tool.peek() !== "zoom",
      marquee: this.interaction.marquee.peek(),
      guide: this.interaction.guide.peek(),
      playhead: this.playheadNow(),
      palette: this.palette.peek(),
    });
    this.stats.overlayPaints += 1;
  }

  private paintRuler(): void {
    const canvas = this.canvases.ruler;
    const w = this.view.width.peek();
    if (!canvas || w === null) return;
    const ctx = fit(canvas, w, RULER_HEIGHT);
    if (!ctx) return;
    const v = this.view;
    const sel = this.interaction.timeSel.peek();
    paintRuler(ctx, {
      zoom: v.zoom.peek(),
      origin: v.origin.peek(),
      scrollLeft: v.scrollLeft.peek(),
      width: w,
      duration: v.duration.peek(),
      height: RULER_HEIGHT,
      tempo: this.core.doc.peek().tempo,
      timeSel: hasRange(sel) ? sel : null,
      playhead: this.playheadNow(),
      palette: this.palette.peek(),
    });
  }

  private paintMinimap(): void {
    const canvas = this.canvases.minimap;
    const w = this.view.width.peek();
    if (!canvas || w === null || !this.hasClips.peek()) return;
    const d = this.view.duration.peek();
    const dpr = window.devicePixelRatio || 1;
    let bitmap = this.minimapBitmap;
    if (!bitmap || this.dirty.has("minimapClips") || bitmap.width !== Math.round(w * dpr)) {
      bitmap ??= document.createElement("canvas");
      this.minimapBitmap = bitmap;
      const bctx = fit(bitmap, w, MINIMAP_HEIGHT);
      if (bctx) {
        paintMinimapClips(bctx, {
          width: w,
          height: MINIMAP_HEIGHT,
          doc: this.core.doc.peek(),
          duration: d,
          palette: this.palette.peek(),
        });
      }
    }
    const ctx = fit(canvas, w, MINIMAP_HEIGHT);
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(bitmap, 0, 0);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const [from, to] = this.view.visibleRange();
    paintMinimapView(ctx, {
      width: w,
      height: MINIMAP_HEIGHT,
      duration: d,
      view: viewBox(from, to - from, d, w),
      playhead: this.playheadNow(),
      palette: this.palette.peek(),
    });
  }

  dispose(): void {
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.settleTimer = null;
    for (const d of this.disposers.splice(0)) d();
    this.transport.dispose();
  }
}
