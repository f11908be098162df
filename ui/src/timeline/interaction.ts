// What the pointer does on the timeline: the five tools, the clip and time selections, and the
// drag gestures (move and copy, trim, slip, stretch, time selection and its edges, marquee, zoom,
// hand). Every gesture follows one contract: it starts at a press with the primary button, ignores
// movement inside its dead zone (a release there is a click), previews without touching the
// document, commits one undo step at the release, and Escape or a lost window focus cancels it
// without committing anything. The lanes view turns DOM events into the calls below.

import { batch, signal, type ReadonlySignal, type Signal } from "@preact/signals";
import {
  applyCrossfadeRule,
  clipRate,
  copyClips,
  editClip,
  findClip,
  isEdit,
  moveClips,
  splitAllAt,
  splitOneAt,
  splitPointWithCrossing,
  strictlyInside,
  trimEndTo,
  trimStartTo,
  type EditOutcome,
  type SplitPoints,
} from "../document/clipEdit";
import { snapToSample, type Clip, type Doc } from "../document/model";
import { selectedSpan } from "../document/spanSelection";
import { providedService } from "../commands/services";
import type { EditOptions } from "../document/store";
import { CHOICES, SWITCHES, readChoice, readSnapCats, readSwitch, type SnapCats } from "../platform/settings";
import type { Invoke } from "../platform/invokeType";
import type { Hit, Tool } from "./hitTest";
import {
  clipsInRange,
  clipsInRect,
  hasRange,
  selectClip,
  toggleClip,
  union,
  type Rect,
  type TimeSel,
  type TrackSelection,
} from "./selection";
import { snapMove, snapTargets, snapTime, type SnapTargets } from "./snap";
import type { TimelineView } from "./view";
import { laneHeight, trackAtContentY } from "./viewMath";
import { setTrackHeight } from "./laneHeights";

export interface PointerInput {
  /** Position inside the lanes' box, in screen pixels (client − the box's left and top). */
  x: number;
  y: number;
  shift: boolean;
  /** The command press: Ctrl (or the Super key where the desktop lets it through). */
  command: boolean;
  alt: boolean;
}

export interface InteractionDeps {
  doc: ReadonlySignal<Doc>;
  edit(op: (doc: Doc) => Doc, opts: EditOptions): void;
  /** Replaces the document without an undo step (live previews of a pushed step). */
  replace(doc: Doc): void;
  view: TimelineView;
  playhead(): number;
  playing(): boolean;
  /** Moves the playhead and tells the engine. */
  seek(t: number): void;
  toast(key: string, values?: Record<string, string | number>): void;
  invoke: Invoke;
  /** The text of a key (for the new-track name and toasts' values). */
  text(key: string, values?: Record<string, string | number>): string;
  /** The page's snapping preferences (the switch is not stored, the categories are). */
  snapOn?: Signal<boolean>;
  snapCats?: Signal<SnapCats>;
  /** "mv.selectSeek": "always" or "stopped". */
  selectSeek?: () => string;
  /** "mv.crossfadeOnTrim". */
  crossfadeOnTrim?: () => boolean;
}

interface Gesture {
  deadZone: number;
  /** Counts in the page's active drags (following waits while it is above 0). */
  counts: boolean;
  move(p: PointerInput): void;
  release(p: PointerInput, moved: boolean): void;
  /** Absent: a cancel ends the gesture as a release. */
  cancel?(): void;
}

export interface DragOffset {
  ids: ReadonlySet<string>;
  dx: number;
  dy: number;
}

const HALF_SAMPLE_48K = 0.5 / 48000;
const ONE_MS = 0.001;

export class TimelineInteraction {
  readonly tool = signal<Tool>("cursor");
  /** Ordered clip selection; the last is the primary clip. */
  readonly selection = signal<string[]>([]);
  readonly timeSel = signal<TimeSel | null>(null);
  readonly rangeTrack = signal<string | null>(null);
  readonly activeTrack = signal<string | null>(null);
  readonly snapOn: Signal<boolean>;
  readonly snapCats: Signal<SnapCats>;
  /** Selected tracks and the last clicked one. */
  readonly trackSel = signal<TrackSelection>({ ids: [], anchor: null });
  /** The last pointer time over the lanes, or null before the pointer has been there. */
  readonly pointerTime = signal<number | null>(null);

  // What gestures show while they run.
  readonly previews = signal<ReadonlyMap<string, Clip>>(new Map());
  readonly dragOffset = signal<DragOffset | null>(null);
  readonly guide = signal<number | null>(null);
  readonly marquee = signal<Rect | null>(null);
  readonly stretchBadge = signal<{ clipId: string; pct: string } | null>(null);

  private gesture: Gesture | null = null;
  private start: PointerInput | null = null;
  private moved = false;
  private readonly deps: InteractionDeps;

  constructor(deps: InteractionDeps) {
    this.deps = deps;
    this.snapOn = deps.snapOn ?? signal(true);
    this.snapCats = deps.snapCats ?? signal<SnapCats>(readSnapCats());
  }

  get busy(): boolean {
    return this.gesture !== null;
  }

  // ---- Small state changes.

  setTool(tool: Tool): void {
    this.tool.value = tool;
  }

  toggleSnap(): boolean {
    this.snapOn.value = !this.snapOn.peek();
    return this.snapOn.peek();
  }

  setSnapCat(cat: keyof SnapCats, on: boolean): void {
    this.snapCats.value = { ...this.snapCats.peek(), [cat]: on };
  }

  /** Escape outside a gesture: the time selection, range track, clip selection and the selected DJ span go. */
  clearAll(): void {
    batch(() => {
      this.timeSel.value = null;
      this.rangeTrack.value = null;
      this.selection.value = [];
      selectedSpan.value = null;
    });
  }

  selectAll(): void {
    this.selection.value = this.deps.doc.peek().tracks.flatMap((t) => t.clips.map((c) => c.id));
  }

  // ---- The gesture driver.

  pointerMove(p: PointerInput): void {
    const g = this.gesture;
    if (!g || !this.start) return;
    if (!this.moved) {
      const dx = Math.abs(p.x - this.start.x);
      const dy = Math.abs(p.y - this.start.y);
      if (dx < g.deadZone && dy < g.deadZone) return;
      this.moved = true;
    }
    g.move(p);
  }

  pointerUp(p: PointerInput): void {
    const g = this.end();
    g?.release(p, this.moved);
  }

  /** Escape: cancels a gesture that can be cancelled; answers whether a gesture took the key. */
  escape(): boolean {
    const g = this.gesture;
    if (!g) return false;
    if (!g.cancel) return false;
    this.end();
    g.cancel();
    return true;
  }

  /** Lost window focus or a cancelled pointer. */
  abort(p?: PointerInput): void {
    const g = this.end();
    if (!g) return;
    if (g.cancel) g.cancel();
    else g.release(p ?? this.start!, this.moved);
  }

  private begin(g: Gesture, p: PointerInput): void {
    this.abort();
    this.gesture = g;
    this.start = p;
    this.moved = false;
    if (g.counts) this.deps.view.activeDrags.value += 1;
  }

  private end(): Gesture | null {
    const g = this.gesture;
    if (!g) return null;
    this.gesture = null;
    if (g.counts) this.deps.view.activeDrags.value = Math.max(0, this.deps.view.activeDrags.peek() - 1);
    return g;
  }

  /** A press on a lane's resize handle under its header. */
  pressResize(trackId: string, p: PointerInput): void {
    this.begin(this.resizeDrag(trackId), p);
  }

  // ---- Coordinates.

  private contentX(p: PointerInput): number {
    return p.x + this.deps.view.scrollLeft.peek();
  }

  private contentY(p: PointerInput): number {
    return p.y + this.deps.view.scrollTop.peek();
  }

  private timeAt(p: PointerInput): number {
    return this.deps.view.timeAtX(this.contentX(p));
  }

  /** Notes the pointer time over the lanes (for the P key). */
  hover(p: PointerInput): void {
    this.pointerTime.value = this.timeAt(p);
  }

  private moveSelectionSeek(t: number): void {
    const mode = this.deps.selectSeek ? this.deps.selectSeek() : readChoice(CHOICES.selectSeek);
    if (mode === "always" || !this.deps.playing()) this.deps.seek(t);
  }

  // ---- Presses.

  /** A primary press on the lanes at p, on what the hit test found there. */
  press(hit: Hit, p: PointerInput): void {
    const doc = this.deps.doc.peek();
    switch (hit.kind) {
      case "clip": {
        const track = doc.tracks[hit.laid.track];
        if (track) this.activeTrack.value = track.id;
        selectedSpan.value = null;
        if (hit.zone === "trimL" || hit.zone === "trimR") this.pressHandle(hit.laid.clip.id, hit.zone, p);
        else this.pressClip(hit.laid.clip.id, p);
        return;
      }
      case "selEdge":
        this.begin(this.edgeDrag(hit.edge), p);
        return;
      case "laneResize": {
        const track = doc.tracks[hit.track];
        if (track) this.begin(this.resizeDrag(track.id), p);
        return;
      }
      case "lane": {
        const track = doc.tracks[hit.track];
        if (track) this.activeTrack.value = track.id;
        selectedSpan.value = null;
        this.pressLane(hit.track, hit.overClip !== null, p);
        return;
      }
      default:
        return;
    }
  }

  private pressLane(track: number, overClip: boolean, p: PointerInput): void {
    switch (this.tool.peek()) {
      case "range":
        this.begin(this.timeDrag(p, overClip), p);
        return;
      case "hand":
        this.begin(this.handDrag(p), p);
        return;
      case "zoom":
        this.begin(this.zoomDrag(p), p);
        return;
      case "blade":
        void this.blade(track, this.timeAt(p), p.shift);
        return;
      case "cursor":
        if (p.alt) this.begin(this.timeDrag(p, false), p);
        else this.begin(this.marqueeDrag(p), p);
        return;
    }
  }

  /** A shift press on the ruler: a time-selection drag. */
  pressRuler(p: PointerInput): void {
    this.begin(this.timeDrag(p, false), p);
  }

  private pressClip(id: string, p: PointerInput): void {
    const doc = this.deps.doc.peek();
    const place = findClip(doc, id);
    if (!place) return;
    const clip = place.clip;
    const before = this.selection.peek();
    if (p.command && p.alt) {
      this.selection.value = selectClip(doc, before, id);
      if (!clip.locked) this.begin(this.slipDrag(clip, before), p);
      return;
    }
    if (clip.locked) {
      this.selection.value = p.command || p.shift ? toggleClip(before, id) : selectClip(doc, before, id);
      return;
    }
    if (!p.command && !p.shift) this.selection.value = selectClip(doc, before, id);
    this.begin(this.moveDrag(clip, place.track, before, p), p);
  }

  private pressHandle(id: string, zone: "trimL" | "trimR", p: PointerInput): void {
    const doc = this.deps.doc.peek();
    const place = findClip(doc, id);
    if (!place || place.clip.locked) return;
    if (zone === "trimR" && p.command) this.begin(this.stretchDrag(place.clip), p);
    else this.begin(this.trimDrag(place.clip, zone === "trimL" ? "start" : "end"), p);
  }

  /** Double-click on a clip: it is selected and the view fits it. */
  doubleClickClip(id: string): void {
    const doc = this.deps.doc.peek();
    const place = findClip(doc, id);
    if (!place) return;
    this.selection.value = selectClip(doc, this.selection.peek(), id);
    this.deps.view.fitRange(place.clip.start, place.clip.start + place.clip.dur);
  }

  // ---- Committing.

  /** Applies an operation's answer as one undo step; a message answer shows its toast. */
  commit(outcome: EditOutcome, opts: EditOptions & { crossfade?: boolean }): boolean {
    if (!isEdit(outcome)) {
      this.deps.toast(outcome.error);
      return false;
    }
    const before = this.deps.doc.peek();
    if (outcome.doc === before) return false;
    const touched = opts.crossfade === false ? [] : outcome.touched;
    this.deps.edit(() => applyCrossfadeRule(outcome.doc, touched), opts);
    if (outcome.selection) this.selection.value = outcome.selection;
    if (outcome.toast) this.deps.toast(outcome.toast.key, outcome.toast.values);
    return true;
  }

  private targets(exclude: number[], rate: number): SnapTargets {
    return snapTargets(this.deps.doc.peek(), this.snapCats.peek(), this.deps.playhead(), exclude, rate);
  }

  // ---- Move and copy.

  private moveDrag(clip: Clip, trackIndex: number, before: readonly string[], press: PointerInput): Gesture {
    const view = this.deps.view;
    const copy = press.alt;
    const constrain = press.shift;
    const toggling = press.command || press.shift;
    let ids = new Set<string>();
    // The selection the moving set was taken from at the first movement; the commit moves that set.
    let setFrom: readonly string[] = [];
    let minimum = 0;
    let targets: SnapTargets | null = null;
    let offsetPx = 0;
    let dyPx = 0;
    let axis: "x" | "y" | null = null;
    const doc = this.deps.doc.peek();
    const laneH = laneHeight(doc.tracks[trackIndex]!);
    return {
      deadZone: 3,
      counts: true,
      move: (p) => {
        const zoom = view.zoom.peek();
        if (ids.size === 0) {
          const selection = this.selection.peek();
          setFrom = selection;
          const set =
            selection.length >= 2 && selection.includes(clip.id)
              ? doc.tracks.flatMap((t) => t.clips.filter((c) => selection.includes(c.id)))
              : clip.groupId
                ? doc.tracks.flatMap((t) => t.clips.filter((c) => c.groupId === clip.groupId))
                : [clip];
          const movers = set.filter((c) => c.id === clip.id || !c.locked);
          ids = new Set(movers.map((c) => c.id));
          const earliest = Math.min(...movers.map((c) => c.start));
          minimum = Math.max(0, clip.start - earliest);
          const edges = movers.flatMap((c) => [c.start, c.start + c.dur]);
          targets = this.targets(edges, clipRate(doc, clip));
        }
        let dx = p.x - press.x;
        let dy = p.y - press.y;
        if (constrain) {
          axis ??= Math.abs(dx) >= Math.abs(dy) ? "x" : "y";
          if (axis === "x") dy = 0;
          else dx = 0;
        }
        let start = Math.max(minimum, clip.start + dx / zoom);
        let guide: number | null = null;
        if (this.snapOn.peek() && targets) {
          const s = snapMove(start, clip.dur, minimum, targets, zoom);
          start = s.start;
          guide = s.guide;
        }
        offsetPx = (start - clip.start) * zoom;
        dyPx = dy;
        batch(() => {
          this.guide.value = guide;
          this.dragOffset.value = { ids, dx: offsetPx, dy: dyPx };
        });
      },
      release: (p, moved) => {
        this.clearPreview();
        if (!moved) {
          if (toggling) this.selection.value = toggleClip(this.selection.peek(), clip.id);
          else if (before.includes(clip.id)) this.selection.value = selectClip(doc, [], clip.id);
          return;
        }
        if (toggling && !before.includes(clip.id)) {
          this.selection.value = union(this.selection.peek(), [clip.id]);
        }
        const zoom = view.zoom.peek();
        const newStart = snapToSample(Math.max(0, clip.start + offsetPx / zoom), 48000);
        const trackDelta = Math.round(dyPx / laneH);
        if (trackDelta === 0 && Math.abs(newStart - clip.start) < HALF_SAMPLE_48K) return;
        const args = {
          clipId: clip.id,
          newStart,
          trackDelta,
          selection: setFrom,
          nameText: (n: number) => this.deps.text("track.newTrack", { n }),
          ...(axis === "x"
            ? {}
            : { pointerTrack: trackAtContentY(this.contentY(p), this.deps.doc.peek().tracks) }),
        };
        const current = this.deps.doc.peek();
        this.commit(copy ? copyClips(current, args) : moveClips(current, args), {
          label: "history.moveClip",
        });
      },
      cancel: () => {
        this.clearPreview();
        this.selection.value = [...before];
      },
    };
  }

  private clearPreview(): void {
    batch(() => {
      this.dragOffset.value = null;
      this.guide.value = null;
      this.previews.value = new Map();
      this.stretchBadge.value = null;
    });
  }

  private showPreview(clip: Clip): void {
    this.previews.value = new Map([[clip.id, clip]]);
  }

  // ---- Trim, stretch and slip.

  private trimDrag(clip: Clip, edge: "start" | "end"): Gesture {
    const view = this.deps.view;
    const rate = clipRate(this.deps.doc.peek(), clip);
    const opposite = edge === "start" ? clip.start + clip.dur : clip.start;
    const targets = this.targets([opposite], rate);
    const pressed = edge === "start" ? clip.start : clip.start + clip.dur;
    let result = clip;
    return {
      deadZone: 2,
      counts: true,
      move: (p) => {
        const zoom = view.zoom.peek();
        let t = pressed + (p.x - this.start!.x) / zoom;
        let guide: number | null = null;
        if (this.snapOn.peek()) {
          const hit = snapTime(t, targets, zoom);
          if (hit) {
            t = hit.t;
            guide = hit.t;
          }
        }
        result = edge === "start" ? trimStartTo(clip, t, rate) : trimEndTo(clip, t, rate);
        batch(() => {
          this.guide.value = guide;
          this.showPreview(result);
        });
      },
      release: (_p, moved) => {
        this.clearPreview();
        if (!moved) return;
        const half = 0.5 / rate;
        const changed =
          Math.abs(result.start - clip.start) >= half ||
          Math.abs(result.off - clip.off) >= half ||
          Math.abs(result.dur - clip.dur) >= half;
        if (!changed) return;
        this.commit(editClip(this.deps.doc.peek(), { clip: result }), {
          label: "history.editClip",
          coalesceKey: `history.editClip:${clip.id}`,
          crossfade: this.deps.crossfadeOnTrim
            ? this.deps.crossfadeOnTrim()
            : readSwitch(SWITCHES.crossfadeOnTrim),
        });
      },
      cancel: () => this.clearPreview(),
    };
  }

  private stretchDrag(clip: Clip): Gesture {
    const view = this.deps.view;
    let ratio = 1;
    return {
      deadZone: 2,
      counts: true,
      move: (p) => {
        const dx = (p.x - this.start!.x) / view.zoom.peek();
        ratio = Math.max(0.5, Math.min(2, Math.max(0.05, clip.dur + dx) / clip.dur));
        const pct = (ratio - 1) * 100;
        batch(() => {
          this.showPreview({ ...clip, dur: clip.dur * ratio });
          this.stretchBadge.value = { clipId: clip.id, pct: (pct >= 0 ? "+" : "") + pct.toFixed(1) };
        });
      },
      release: () => {
        this.clearPreview();
        // Without the tempo tools the clip springs back.
        const stretch = providedService("stretchByDrag");
        if (Math.abs(ratio - 1) > 0.001 && stretch) stretch(clip.id, ratio);
      },
      cancel: () => this.clearPreview(),
    };
  }

  private slipDrag(clip: Clip, before: readonly string[]): Gesture {
    const view = this.deps.view;
    const rate = clipRate(this.deps.doc.peek(), clip);
    const limit = Math.max(0, clip.loop ? clip.src - 1 / rate : clip.src - clip.dur);
    let off = clip.off;
    return {
      deadZone: 2,
      counts: true,
      move: (p) => {
        const dx = (p.x - this.start!.x) / view.zoom.peek();
        off = Math.max(0, Math.min(limit, snapToSample(clip.off - dx, rate)));
        this.showPreview({ ...clip, off });
      },
      release: (_p, moved) => {
        this.clearPreview();
        if (!moved || Math.abs(off - clip.off) < 0.5 / rate) return;
        this.commit(editClip(this.deps.doc.peek(), { clip: { ...clip, off } }), {
          label: "history.editClip",
          coalesceKey: `history.editClip:${clip.id}`,
          crossfade: false,
        });
      },
      cancel: () => {
        this.clearPreview();
        this.selection.value = [...before];
      },
    };
  }

  // ---- Time selection, its edges, marquee, zoom and hand.

  private timeDrag(press: PointerInput, overClip: boolean): Gesture {
    const t = this.timeAt(press);
    const pressTrack = trackAtContentY(this.contentY(press), this.deps.doc.peek().tracks);
    this.rangeTrack.value = this.activeTrack.peek();
    const current = this.timeSel.peek();
    let anchor = t;
    let fromClip = false;
    if (press.shift && current && current.to - current.from > ONE_MS) {
      anchor = Math.abs(t - current.from) > Math.abs(t - current.to) ? current.from : current.to;
      this.timeSel.value = { from: Math.min(anchor, t), to: Math.max(anchor, t) };
    } else {
      this.timeSel.value = { from: t, to: t };
      this.selection.value = [];
      fromClip = overClip;
    }
    this.moveSelectionSeek(t);
    return {
      deadZone: 3,
      counts: true,
      move: (p) => {
        const now = this.timeAt(p);
        this.timeSel.value = { from: Math.min(anchor, now), to: Math.max(anchor, now) };
      },
      release: (p, moved) => {
        const sel = this.timeSel.peek();
        if (!moved) {
          if (sel && sel.to - sel.from < ONE_MS) this.timeSel.value = null;
          return;
        }
        if (fromClip && hasRange(sel)) {
          const tracks = this.deps.doc.peek().tracks;
          const releaseTrack = trackAtContentY(this.contentY(p), tracks);
          this.selection.value = clipsInRange(tracks, pressTrack, releaseTrack, sel);
        }
      },
    };
  }

  private edgeDrag(edge: "from" | "to"): Gesture {
    return {
      deadZone: 0,
      counts: true,
      move: (p) => {
        const sel = this.timeSel.peek();
        if (!sel) return;
        const t = this.timeAt(p);
        const next =
          edge === "from"
            ? { from: Math.max(0, Math.min(sel.to - 1 / 48000, t)), to: sel.to }
            : { from: sel.from, to: Math.max(sel.from + 1 / 48000, t) };
        this.timeSel.value = next;
        this.moveSelectionSeek(edge === "from" ? next.from : next.to);
      },
      release: () => undefined,
    };
  }

  private marqueeDrag(press: PointerInput): Gesture {
    const at = this.selection.peek();
    const base = press.shift ? at : [];
    const x0 = this.contentX(press);
    const y0 = this.contentY(press);
    return {
      deadZone: 3,
      counts: true,
      move: (p) => {
        const rect = { x0, y0, x1: this.contentX(p), y1: this.contentY(p) };
        const view = this.deps.view;
        const hits = clipsInRect(this.deps.doc.peek().tracks, rect, view.origin.peek(), view.zoom.peek());
        batch(() => {
          this.marquee.value = rect;
          this.selection.value = union(base, hits);
        });
      },
      release: (_p, moved) => {
        this.marquee.value = null;
        if (moved) return;
        batch(() => {
          if (!press.shift) this.selection.value = [];
          this.timeSel.value = null;
        });
        this.deps.seek(this.timeAt(press));
      },
      cancel: () => {
        batch(() => {
          this.marquee.value = null;
          this.selection.value = [...at];
        });
      },
    };
  }

  private zoomDrag(press: PointerInput): Gesture {
    const previous = this.timeSel.peek();
    const t0 = this.timeAt(press);
    return {
      deadZone: 3,
      counts: true,
      move: (p) => {
        const t = this.timeAt(p);
        this.timeSel.value = { from: Math.min(t0, t), to: Math.max(t0, t) };
      },
      release: (_p, moved) => {
        const sel = this.timeSel.peek();
        this.timeSel.value = previous;
        const view = this.deps.view;
        if (moved) {
          if (hasRange(sel)) view.fitRange(sel.from, sel.to);
          return;
        }
        const factor = press.alt ? 1 / 1.6 : 1.6;
        view.setZoom(view.zoom.peek() * factor, { time: t0, screenX: press.x });
      },
      cancel: () => {
        this.timeSel.value = previous;
      },
    };
  }

  private handDrag(press: PointerInput): Gesture {
    const view = this.deps.view;
    const startScroll = view.scrollLeft.peek();
    return {
      deadZone: 0,
      counts: true,
      move: (p) => view.scrollBy(startScroll - (p.x - press.x) - view.scrollLeft.peek()),
      release: () => undefined,
    };
  }

  /**
   * Dragging a lane's bottom edge: the undo step is pushed at the press, the height follows the
   * pointer once per frame, and a cancel puts the start height back (the step then holds no
   * change and the history drops it).
   */
  resizeDrag(trackId: string): Gesture {
    const doc = this.deps.doc.peek();
    const track = doc.tracks.find((t) => t.id === trackId);
    const startH = track ? laneHeight(track) : 0;
    this.deps.edit((d) => d, { label: "history.resizeTrack" });
    let wanted = startH;
    let scheduled = false;
    let done = false;
    const apply = (h: number) => {
      const cur = this.deps.doc.peek();
      const next = setTrackHeight(cur, { trackId, height: h });
      if (next !== cur) this.deps.replace(next);
    };
    return {
      deadZone: 0,
      counts: true,
      move: (p) => {
        wanted = startH + (p.y - this.start!.y);
        if (scheduled) return;
        scheduled = true;
        this.deps.view.nextFrame(() => {
          scheduled = false;
          if (!done) apply(wanted);
        });
      },
      release: (p) => {
        done = true;
        apply(startH + (p.y - this.start!.y));
      },
      cancel: () => {
        done = true;
        apply(startH);
      },
    };
  }

  // ---- Blade and split points.

  /**
   * The split points of clips at time t: on the sample grid, moved to a nearby zero crossing when
   * snapping is on and the core finds one inside the clip. Worked out before any change.
   */
  async splitPoints(clips: readonly Clip[], t: number): Promise<SplitPoints> {
    const doc = this.deps.doc.peek();
    const points: Record<string, number> = {};
    for (const c of clips) {
      const rate = clipRate(doc, c);
      let crossing: number | null = null;
      if (this.snapOn.peek()) {
        try {
          const answer = await this.deps.invoke("nearest_zero_crossing", {
            req: { sourceId: c.sourceId, sec: c.off + (t - c.start), windowSec: 0.006 },
          });
          crossing = typeof answer === "number" ? answer : null;
        } catch {
          crossing = null;
        }
      }
      points[c.id] = splitPointWithCrossing(c, t, rate, crossing);
    }
    return points;
  }

  private async blade(track: number, t: number, all: boolean): Promise<void> {
    const doc = this.deps.doc.peek();
    if (all) {
      const clips = doc.tracks.flatMap((tr) => tr.clips.filter((c) => strictlyInside(c, t)));
      if (clips.length === 0) return;
      const points = await this.splitPoints(clips, t);
      this.commit(splitAllAt(this.deps.doc.peek(), { t, points }), { label: "history.split" });
      return;
    }
    const tr = doc.tracks[track];
    const target = tr?.clips.find((c) => strictlyInside(c, t));
    if (!tr || !target) return;
    const points = await this.splitPoints([target], t);
    const outcome = splitOneAt(this.deps.doc.peek(), { trackId: tr.id, t, points });
    if (isEdit(outcome)) this.commit(outcome, { label: "history.split" });
  }
}
