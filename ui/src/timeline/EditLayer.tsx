// The editing handles above the lanes: the fade handles of each clip with their badge while
// dragging and their menu, the crossfade grips where two faded clips overlap, and the marker
// lines across the lanes. Drags preview through the interaction's previews and commit one undo
// step at the release; Escape, a lost focus or a lost pointer abandons them.

import { useEffect, useRef, useState } from "preact/hooks";
import { findClip, editClip } from "../document/clipEdit";
import {
  crossfadePairs,
  dragCurve,
  fadeBadge,
  fadeDragResult,
  type CrossfadePair,
  type FadeSide,
} from "../document/fades";
import type { Clip } from "../document/model";
import { audible } from "../document/trackOps";
import { t } from "../platform/i18n";
import { HEAD_PX } from "./clipLayout";
import { openCrossfadeMenu, openFadeMenu } from "./editMenus";
import { CueMarks } from "./CueMarks";
import { GainKnob, KNOB_PX } from "./GainKnob";
import { knobSpanRows } from "../document/djLayout";
import { SPAN_ROW_PX } from "../document/djPlacement";
import { ClipCurve } from "./ClipCurve";
import { prefs } from "../platform/prefs";
import { AutomationLane } from "./AutomationLane";
import { automationLane } from "./curveLane";
import type { Timeline } from "./timeline";
import { CLIP_INSET, laneHeight, laneTops } from "./viewMath";
import { capturePointer, startDragSession, type DragSession } from "../platform/dragSession";

const HANDLE = 10;
const DEAD = 2;

interface Drag {
  kind: "fade" | "xfade";
  id: string;
  side: FadeSide;
  pair?: CrossfadePair;
  x0: number;
  y0: number;
  moved: boolean;
  clip: Clip;
  widthPx: number;
  result: Clip[];
  badge: string;
  at: { x: number; y: number };
}

function fadeBadgeText(c: Clip, side: FadeSide): string {
  const b = fadeBadge(c, side);
  return [
    t(side === "in" ? "clip.fadeInShort" : "clip.fadeOutShort"),
    " · ",
    String(b.ms),
    " ms · ",
    t(b.family === "linear" ? "clip.fadeLinear" : "clip.fadeCosine"),
    " · ",
    t("clip.fadeCurveShort"),
    " ",
    b.curvePct,
    "%",
  ].join("");
}

function restText(c: Clip, side: FadeSide): string {
  const b = fadeBadge(c, side);
  return `${b.ms} ms · ${t(b.family === "linear" ? "clip.fadeLinear" : "clip.fadeCosine")}`;
}

export function EditLayer({ tl }: { tl: Timeline }) {
  const doc = tl.core.doc.value;
  const zoom = tl.view.zoom.value;
  const origin = tl.view.origin.value;
  const left = tl.view.scrollLeft.value;
  const top = tl.view.scrollTop.value;
  const width = tl.view.width.value ?? 0;
  const height = tl.view.height.value;
  const selection = tl.interaction.selection.value;
  const tool = tl.interaction.tool.value;
  const previews = tl.interaction.previews.value;
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  dragRef.current = drag;

  // Escape, a lost focus or a lost pointer abandons a drag.
  const session = useRef<DragSession | null>(null);
  useEffect(() => () => session.current?.abandon(), []);

  const tops = laneTops(doc.tracks);
  const sx = (time: number) => (time - origin) * zoom - left;
  const handles: preact.JSX.Element[] = [];
  const grips: preact.JSX.Element[] = [];

  const begin = (e: PointerEvent, d: Omit<Drag, "x0" | "y0" | "moved" | "result" | "badge" | "at">) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    capturePointer(e.currentTarget as HTMLElement, e.pointerId);
    session.current?.abandon();
    session.current = startDragSession(tl.view, e.pointerId, () => {
      tl.interaction.previews.value = new Map();
      setDrag(null);
    });
    setDrag({
      ...d,
      x0: e.clientX,
      y0: e.clientY,
      moved: false,
      result: [],
      badge: "",
      at: { x: e.clientX, y: e.clientY },
    });
  };
  const move = (e: PointerEvent) => {
    const d = dragRef.current;
    if (!d || !session.current?.live) return;
    const dx = e.clientX - d.x0;
    const dy = e.clientY - d.y0;
    if (!d.moved && Math.abs(dx) <= DEAD && Math.abs(dy) <= DEAD) return;
    let result: Clip[];
    let badge: string;
    if (d.kind === "fade") {
      const c = fadeDragResult(d.clip, d.side, {
        dx,
        dy,
        widthPx: d.widthPx,
        toggleFamily: e.ctrlKey || e.metaKey,
      });
      result = [c];
      badge = fadeBadgeText(c, d.side);
    } else {
      const p = d.pair!;
      const curve = dragCurve(p.a.fadeOutCurve ?? 0, dy);
      result = [
        { ...p.a, fadeOutCurve: curve },
        { ...p.b, fadeInCurve: curve },
      ];
      badge = `${t("clip.crossfade")} · ${(curve > 0 ? "+" : "") + curve.toFixed(1)}`;
    }
    tl.interaction.previews.value = new Map(result.map((c) => [c.id, c]));
    setDrag({ ...d, moved: true, result, badge, at: { x: e.clientX, y: e.clientY } });
  };
  const end = () => {
    const d = dragRef.current;
    const s = session.current;
    if (!s?.live) return;
    s.end();
    session.current = null;
    dragRef.current = null;
    setDrag(null);
    tl.interaction.previews.value = new Map();
    if (!d || !d.moved) return;
    if (d.kind === "fade") {
      const c = d.result[0]!;
      tl.interaction.commit(editClip(tl.core.doc.peek(), { clip: c }), {
        label: "history.editClip",
        coalesceKey: `history.editClip:${c.id}`,
        crossfade: false,
      });
      return;
    }
    const [a, b] = d.result as [Clip, Clip];
    tl.core.edit(
      (doc0) => {
        const tracks = doc0.tracks.map((tr) =>
          tr.clips.some((c) => c.id === a.id || c.id === b.id)
            ? { ...tr, clips: tr.clips.map((c) => (c.id === a.id ? a : c.id === b.id ? b : c)) }
            : tr,
        );
        return { ...doc0, tracks };
      },
      { label: "history.editClip" },
    );
  };

  if (tool === "cursor") {
    doc.tracks.forEach((track, ti) => {
      const laneTop = tops[ti]! - top;
      const h = laneHeight(track);
      if (laneTop > height || laneTop + h < 0) return;
      const y = laneTop + CLIP_INSET;
      const bodyH = h - 2 * CLIP_INSET;
      for (const c0 of track.clips) {
        const c = previews.get(c0.id) ?? c0;
        const x = sx(c.start);
        const w = c.dur * zoom;
        if (x > width + 8 || x + w < -8 || w < 16) continue;
        const selected = selection.includes(c.id);
        if (w >= 80 && h >= 72 && prefs.clipAutomation.value === "vol" && x + 6 > -20 && x + 6 < width) {
          // Low at the clip's start, above the DJ span rows that lie there.
          const rows = knobSpanRows(track, c, h, zoom, previews);
          const ky = Math.max(y + HEAD_PX + 2, laneTop + h - 10 - rows * SPAN_ROW_PX - KNOB_PX);
          handles.push(<GainKnob key={`${c.id}-knob`} tl={tl} clip={c} x={x + 6} y={ky} />);
        }
        if ((selected || prefs.volMode.value) && w >= 24 && bodyH - HEAD_PX > 12)
          handles.push(
            <ClipCurve
              key={`${c.id}-curve`}
              tl={tl}
              clip={c}
              kind={prefs.clipAutomation.value}
              x={x}
              y={y + HEAD_PX}
              w={w}
              h={bodyH - HEAD_PX}
              rate={doc.sources[c.sourceId]?.sampleRate ?? 0}
            />,
          );
        if (c.marks && c.marks.length > 0)
          handles.push(
            <CueMarks
              key={`${c.id}-marks`}
              tl={tl}
              clip={c}
              x={x}
              y={y}
              w={w}
              h={bodyH}
              selected={selected}
              zoom={zoom}
            />,
          );
        for (const side of ["in", "out"] as const) {
          const len = side === "in" ? c.fadeIn : c.fadeOut;
          const hx = side === "in" ? x + len * w : x + w - len * w;
          if (hx < -8 || hx > width + 8) continue;
          const longer = side === "in" ? c.fadeIn >= c.fadeOut : c.fadeOut > c.fadeIn;
          handles.push(
            <div
              key={`${c.id}-${side}`}
              class={`fade-handle ${side}${longer ? " top" : ""}`}
              data-clip={c.id}
              data-side={side}
              title={t(side === "in" ? "clip.fadeIn" : "clip.fadeOut")}
              style={{ left: `${hx - HANDLE / 2}px`, top: `${y + HEAD_PX + 1}px` }}
              onPointerDown={(e) => {
                if (c.locked) return;
                begin(e, { kind: "fade", id: c.id, side, clip: findClip(doc, c.id)?.clip ?? c, widthPx: w });
              }}
              onPointerMove={move}
              onPointerUp={end}
              onContextMenu={(e) => {
                e.preventDefault();
                e.stopPropagation();
                openFadeMenu(tl, c.id, side, e.clientX, e.clientY);
              }}
            />,
          );
          if (selected && w >= 80 && len > 0 && h >= 72 && !drag)
            handles.push(
              <div
                key={`${c.id}-${side}-rest`}
                class={`fade-rest ${side}`}
                style={
                  side === "in"
                    ? { left: `${x + len * w + 4}px`, top: `${y + bodyH - 16}px` }
                    : { left: `${x + w - len * w - 4}px`, top: `${y + bodyH - 16}px` }
                }
              >
                {restText(c, side)}
              </div>,
            );
        }
      }
      for (const pair of crossfadePairs(
        track.id,
        track.clips.map((c) => previews.get(c.id) ?? c),
      )) {
        const a = sx(pair.b.start);
        const b = sx(pair.a.start + pair.a.dur);
        if (b < 0 || a > width) continue;
        grips.push(
          <div
            key={`${pair.a.id}-${pair.b.id}`}
            class="xfade-area"
            data-a={pair.a.id}
            data-b={pair.b.id}
            style={{ left: `${a}px`, width: `${Math.max(2, b - a)}px`, top: `${y}px`, height: `${bodyH}px` }}
          >
            <div
              class="xfade-grip"
              title={t("clip.crossfade")}
              onPointerDown={(e) =>
                begin(e, { kind: "xfade", id: pair.a.id, side: "out", pair, clip: pair.a, widthPx: 1 })
              }
              onPointerMove={move}
              onPointerUp={end}
              onContextMenu={(e) => {
                e.preventDefault();
                e.stopPropagation();
                openCrossfadeMenu(tl, pair, e.clientX, e.clientY);
              }}
            />
          </div>,
        );
      }
    });
  }

  const lanesBottom = Math.min(height, tops[tops.length - 1]! - top);
  const lane = automationLane.value;
  const laneIndex = lane ? doc.tracks.findIndex((x) => x.id === lane.trackId) : -1;
  const laneTrack = laneIndex >= 0 ? doc.tracks[laneIndex]! : null;
  return (
    <div class="edit-layer" style={{ width: `${width}px`, height: `${height}px` }}>
      {doc.markers.map((m) => {
        const x = sx(m.t);
        if (x < -1 || x > width + 1) return null;
        return (
          <div
            key={m.id}
            class="marker-line"
            style={{
              left: `${Math.round(x)}px`,
              height: `${Math.max(0, lanesBottom)}px`,
              ...(m.color ? { background: m.color } : {}),
            }}
          />
        );
      })}
      {doc.tracks.map((track, ti) =>
        audible(doc.tracks, track) ? null : (
          <div
            key={`dim-${track.id}`}
            class="lane-dim muted"
            style={{ top: `${tops[ti]! - top}px`, height: `${laneHeight(track)}px` }}
          />
        ),
      )}
      {grips}
      {handles}
      {lane && laneTrack ? (
        <AutomationLane
          tl={tl}
          track={laneTrack}
          kind={lane.kind}
          top={tops[laneIndex]! - top}
          height={laneHeight(laneTrack)}
          width={width}
          timeAt={(px) => origin + (px + left) / zoom}
          xAt={sx}
        />
      ) : null}
      {drag?.moved ? (
        <div
          class="fade-badge"
          data-testid="fade-badge"
          style={{ left: `${drag.at.x}px`, top: `${drag.at.y - 34}px` }}
        >
          {drag.badge}
        </div>
      ) : null}
    </div>
  );
}
