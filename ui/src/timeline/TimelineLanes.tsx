// The lanes region: the ruler, the scrolling lanes with their two canvases (lanes and the overlay
// above them) and the minimap. The element only measures, scrolls and forwards pointer and wheel
// events; what they mean is decided by the timeline's view state and interaction, and the
// canvases are painted by the timeline in animation frames.

import { useEffect, useRef } from "preact/hooks";
import { t } from "../platform/i18n";
import { listen } from "../platform/bridge";
import type { Timeline } from "./timeline";
import { hitTest, selectionPx, type Hit } from "./hitTest";
import type { PointerInput } from "./interaction";
import { MINIMAP_HEIGHT, RULER_HEIGHT, laneTops, wheelAction } from "./viewMath";
import { CAP_HALF, readPalette } from "./paint";
import { MinimapDrag, grabAt, viewBox, type MinimapGrab } from "./minimap";
import { hasRange } from "./selection";
import { EditLayer } from "./EditLayer";
import { MarkerLane } from "./MarkerLane";
import { openClipMenu, openLaneMenu } from "./editMenus";
import { invoke } from "../platform/bridge";
import "../styles/timeline.css";
import "../styles/editing.css";

function pointerOf(e: MouseEvent, box: DOMRect): PointerInput {
  return {
    x: e.clientX - box.left,
    y: e.clientY - box.top,
    shift: e.shiftKey,
    command: e.ctrlKey || e.metaKey,
    alt: e.altKey,
  };
}

function cursorFor(hit: Hit, tool: string): string {
  switch (hit.kind) {
    case "clip":
      if (hit.zone === "trimL" || hit.zone === "trimR") return "ew-resize";
      return hit.laid.clip.locked ? "not-allowed" : "grab";
    case "selEdge":
      return "col-resize";
    case "laneResize":
      return "ns-resize";
    case "lane":
      return tool === "hand"
        ? "grab"
        : tool === "zoom"
          ? "zoom-in"
          : tool === "blade"
            ? "crosshair"
            : tool === "range"
              ? "text"
              : "default";
    default:
      return "default";
  }
}

function titleFor(hit: Hit): string {
  if (hit.kind === "selEdge") return t("app.selEdgeHint");
  if (hit.kind === "laneResize") return t("track.resizeHint");
  if (hit.kind !== "clip") return "";
  const c = hit.laid.clip;
  if (hit.zone === "trimR") return t(c.loop ? "clip.loopDragHint" : "clip.stretchHint");
  if (hit.laid.states.has("offline")) return t("clip.offlineHint");
  return hit.laid.tooltip ?? "";
}

export function TimelineLanes({ tl }: { tl: Timeline }) {
  const root = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const spacer = useRef<HTMLDivElement>(null);
  const lanesCanvas = useRef<HTMLCanvasElement>(null);
  const overlayCanvas = useRef<HTMLCanvasElement>(null);
  const rulerCanvas = useRef<HTMLCanvasElement>(null);
  const minimapCanvas = useRef<HTMLCanvasElement>(null);
  const { view, interaction: ia, transport: tr } = tl;

  // Canvases, measurement, scroll and theme.
  useEffect(() => {
    tl.canvases.lanes = lanesCanvas.current;
    tl.canvases.overlay = overlayCanvas.current;
    tl.canvases.ruler = rulerCanvas.current;
    tl.canvases.minimap = minimapCanvas.current;
    const el = scroller.current!;
    const measure = () => view.measure(el.clientWidth, el.clientHeight);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    const themed = el.closest("[data-theme]");
    const readTheme = () => {
      tl.palette.value = readPalette(root.current!);
    };
    readTheme();
    const mo = new MutationObserver(readTheme);
    if (themed) mo.observe(themed, { attributes: true, attributeFilter: ["data-theme", "style"] });
    const onScroll = () => view.onScroll(el.scrollLeft, el.scrollTop, tr.playing.peek());
    el.addEventListener("scroll", onScroll, { passive: true });
    const blur = () => {
      ia.abort();
      tr.scrubEnd();
    };
    window.addEventListener("blur", blur);
    tl.mark("lanes");
    return () => {
      ro.disconnect();
      mo.disconnect();
      el.removeEventListener("scroll", onScroll);
      window.removeEventListener("blur", blur);
      tl.canvases.lanes = tl.canvases.overlay = tl.canvases.ruler = tl.canvases.minimap = null;
    };
  }, [tl, view, ia, tr]);

  // The content size and the scroll position the view decided.
  const contentW = view.contentWidth.value;
  const tops = laneTops(tl.core.doc.value.tracks);
  const contentH = tops[tops.length - 1]!;
  const left = view.scrollLeft.value;
  const top = view.scrollTop.value;
  useEffect(() => {
    const el = scroller.current!;
    spacer.current!.style.width = `${contentW}px`;
    if (Math.abs(el.scrollLeft - left) > 0.5) el.scrollLeft = left;
    if (Math.abs(el.scrollTop - top) > 0.5) el.scrollTop = top;
  }, [contentW, contentH, left, top]);

  // Wheel: Ctrl (and a touchpad pinch) zooms at the pointer, sideways or Shift scrolls sideways.
  useEffect(() => {
    const targets: HTMLElement[] = [scroller.current!, rulerCanvas.current!];
    const onWheel = (e: WheelEvent) => {
      const a = wheelAction(e);
      if (a.kind === "scrollY") return;
      e.preventDefault();
      const box = scroller.current!.getBoundingClientRect();
      if (a.kind === "zoom") view.pinch(a.factor, e.clientX - box.left);
      else view.scrollBy(a.dx);
    };
    for (const el of targets) el.addEventListener("wheel", onWheel, { passive: false });
    return () => {
      for (const el of targets) el.removeEventListener("wheel", onWheel);
    };
  }, [view]);

  // A touchpad pinch, which the window hands over instead of magnifying the page, zooms like
  // Ctrl+wheel when it happens over the lanes or the ruler.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    listen<{ factor: number; x: number; y: number }>("morvane://pinch", (e) => {
      const { factor, x, y } = e.payload;
      const over = [scroller.current, rulerCanvas.current].some((el) => {
        const r = el?.getBoundingClientRect();
        return r && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
      });
      if (!over || !(factor > 0)) return;
      const left = scroller.current!.getBoundingClientRect().left;
      view.pinch(Math.max(0.4, Math.min(2.5, factor)), x - left);
    }).then(
      (un) => (live ? (stop = un) : un()),
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [view]);

  const box = () => scroller.current!.getBoundingClientRect();
  const hitAt = (p: PointerInput): Hit => {
    const sel = ia.timeSel.peek();
    return hitTest(
      {
        laid: tl.currentLaid(),
        tracks: tl.core.doc.peek().tracks,
        tool: ia.tool.peek(),
        selPx: hasRange(sel) ? selectionPx(sel, view.origin.peek(), view.zoom.peek()) : null,
        raised: ia.dragOffset.peek()?.ids,
      },
      p.x + view.scrollLeft.peek(),
      p.y + view.scrollTop.peek(),
    );
  };

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0 || !e.isPrimary) return;
    const p = pointerOf(e, box());
    overlayCanvas.current!.setPointerCapture(e.pointerId);
    ia.press(hitAt(p), p);
  };
  const onPointerMove = (e: PointerEvent) => {
    const p = pointerOf(e, box());
    if (ia.busy) {
      ia.pointerMove(p);
      return;
    }
    ia.hover(p);
    const hit = hitAt(p);
    const c = overlayCanvas.current!;
    c.style.cursor = cursorFor(hit, ia.tool.peek());
    const title = titleFor(hit);
    if (c.title !== title) c.title = title;
  };
  const onPointerUp = (e: PointerEvent) => {
    if (e.button !== 0) return;
    ia.pointerUp(pointerOf(e, box()));
  };
  const onDblClick = (e: MouseEvent) => {
    // Clicks with modifiers toggle the selection; two of them are not a double-click.
    if (e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    const hit = hitAt(pointerOf(e, box()));
    if (hit.kind === "clip" && hit.zone !== "trimL" && hit.zone !== "trimR")
      ia.doubleClickClip(hit.laid.clip.id);
  };

  // Right-click: the clip menu on a clip (with the cursor tool, or the last clip of the lane's
  // list at that time with the other tools), else the lane menu.
  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    if (ia.busy) return;
    const p = pointerOf(e, box());
    const hit = hitAt(p);
    const at = view.timeAtScreenX(p.x);
    if (hit.kind === "clip" && ia.tool.peek() === "cursor") {
      openClipMenu(tl, invoke, hit.laid.clip.id, e.clientX, e.clientY, at);
      return;
    }
    const track = hit.kind === "lane" ? hit.track : hit.kind === "clip" ? hit.laid.track : -1;
    const tr0 = tl.core.doc.peek().tracks[track];
    if (!tr0) return;
    const under = [...tr0.clips].reverse().find((c) => at >= c.start && at <= c.start + c.dur);
    if (under && ia.tool.peek() !== "cursor") openClipMenu(tl, invoke, under.id, e.clientX, e.clientY, at);
    else if (!under || hit.kind === "lane") openLaneMenu(tl, track, at, e.clientX, e.clientY);
  };

  // Ruler: Shift drags a time selection; otherwise a press scrubs.
  const rulerMode = useRef<"scrub" | "select" | null>(null);
  const rulerPoint = (e: PointerEvent): PointerInput => {
    const b = box();
    return { ...pointerOf(e, b), y: 0 };
  };
  const onRulerDown = (e: PointerEvent) => {
    if (e.button !== 0 || !e.isPrimary || !tl.hasClips.peek()) return;
    rulerCanvas.current!.setPointerCapture(e.pointerId);
    const p = rulerPoint(e);
    if (e.shiftKey) {
      rulerMode.current = "select";
      ia.pressRuler(p);
      return;
    }
    rulerMode.current = "scrub";
    view.activeDrags.value += 1;
    tr.scrubStart(view.timeAtScreenX(p.x));
  };
  const onRulerMove = (e: PointerEvent) => {
    const p = rulerPoint(e);
    const c = rulerCanvas.current!;
    if (rulerMode.current === "select") ia.pointerMove(p);
    else if (rulerMode.current === "scrub") tr.scrubMove(view.timeAtScreenX(p.x));
    else {
      const px = view.xOf(tl.playheadNow()) - view.scrollLeft.peek();
      const title = Math.abs(p.x - px) <= CAP_HALF ? t("app.scrubHint") : t("app.timelineDragTitle");
      if (c.title !== title) c.title = title;
    }
  };
  const endRuler = (e: PointerEvent) => {
    const mode = rulerMode.current;
    rulerMode.current = null;
    if (mode === "select") ia.pointerUp(rulerPoint(e));
    else if (mode === "scrub") {
      view.activeDrags.value = Math.max(0, view.activeDrags.peek() - 1);
      tr.scrubEnd();
    }
  };

  // Minimap: pan, resize from either edge, or jump.
  const mini = useRef<{ drag: MinimapDrag; pending: number | null; scheduled: boolean } | null>(null);
  const miniTime = (e: PointerEvent) => {
    const r = minimapCanvas.current!.getBoundingClientRect();
    return ((e.clientX - r.left) / Math.max(1, r.width)) * view.duration.peek();
  };
  const miniGrab = (e: PointerEvent): MinimapGrab => {
    const r = minimapCanvas.current!.getBoundingClientRect();
    const [from, to] = view.visibleRange();
    return grabAt(viewBox(from, to - from, view.duration.peek(), r.width), e.clientX - r.left);
  };
  const onMiniDown = (e: PointerEvent) => {
    if (e.button !== 0 || !e.isPrimary) return;
    minimapCanvas.current!.setPointerCapture(e.pointerId);
    const [from, to] = view.visibleRange();
    const drag = new MinimapDrag(
      miniGrab(e),
      { start: from, len: to - from },
      miniTime(e),
      view.duration.peek(),
    );
    const first = drag.initial();
    if (first.start !== from) view.showRange(first.start, first.len);
    mini.current = { drag, pending: null, scheduled: false };
    view.activeDrags.value += 1;
  };
  const onMiniMove = (e: PointerEvent) => {
    const m = mini.current;
    const c = minimapCanvas.current!;
    if (!m) {
      const g = miniGrab(e);
      c.style.cursor = g === "left" || g === "right" ? "ew-resize" : g === "pan" ? "grab" : "pointer";
      return;
    }
    m.pending = miniTime(e);
    if (m.scheduled) return;
    m.scheduled = true;
    view.nextFrame(() => {
      m.scheduled = false;
      if (mini.current !== m || m.pending === null) return;
      const next = m.drag.at(m.pending);
      view.showRange(next.start, next.len);
    });
  };
  const endMini = () => {
    if (!mini.current) return;
    mini.current = null;
    view.activeDrags.value = Math.max(0, view.activeDrags.peek() - 1);
  };

  const tool = ia.tool.value;
  const showMinimap = tl.hasClips.value;
  return (
    <div class="tl" ref={root}>
      <div class="tl-ruler" style={{ height: `${RULER_HEIGHT}px` }}>
        <canvas
          ref={rulerCanvas}
          class="tl-ruler-canvas"
          title={t("app.timelineDragTitle")}
          onPointerDown={onRulerDown}
          onPointerMove={onRulerMove}
          onPointerUp={endRuler}
          onPointerCancel={endRuler}
          onLostPointerCapture={endRuler}
        />
        <MarkerLane tl={tl} />
      </div>
      <div class={`tl-scroll tool-${tool}`} ref={scroller} data-testid="lanes-scroll">
        <div class="tl-spacer" ref={spacer} style={{ height: `${contentH}px` }}>
          <div class="tl-sticky">
            <canvas ref={lanesCanvas} class="tl-lanes-canvas" />
            <canvas
              ref={overlayCanvas}
              class="tl-overlay-canvas"
              onPointerDown={onPointerDown}
              onPointerMove={onPointerMove}
              onPointerUp={onPointerUp}
              onPointerCancel={() => ia.abort()}
              onLostPointerCapture={() => ia.abort()}
              onDblClick={onDblClick}
              onContextMenu={onContextMenu}
            />
            <EditLayer tl={tl} />
          </div>
        </div>
      </div>
      <div
        class="tl-minimap"
        style={{ height: `${MINIMAP_HEIGHT}px`, display: showMinimap ? undefined : "none" }}
      >
        <canvas
          ref={minimapCanvas}
          class="tl-minimap-canvas"
          onPointerDown={onMiniDown}
          onPointerMove={onMiniMove}
          onPointerUp={endMini}
          onPointerCancel={endMini}
          onLostPointerCapture={endMini}
        />
      </div>
    </div>
  );
}
