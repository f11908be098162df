// The track automation lane, drawn over its track's lane: the curve across the visible window,
// its points, a press that adds a point and drags it, point drags with a readout (tearing a point
// off beyond 28 px), double-click and Alt+press to remove, and the curve menu.

import { useEffect, useRef, useState } from "preact/hooks";
import {
  addPoint,
  movePoint,
  neutralOf,
  pointKey,
  readoutText,
  removePoint,
  setTrackCurve,
  tornOff,
  valueToY,
  yToValue,
  type CurveKind,
} from "../document/curves";
import { trackCurveAt, type Track, type TrackPoint } from "../document/model";
import { t } from "../platform/i18n";
import { openMenu } from "./ContextMenu";
import { capturePointer, startDragSession, type DragSession } from "../platform/dragSession";
import type { Timeline } from "./timeline";
import { automationLane } from "./curveLane";

const COLORS: Record<CurveKind, string> = { vol: "#e8cb7c", pan: "#9bbf9f" };

/** Commits a changed curve; `coalesceKey` makes repeated key presses on one point one step. */
function commitCurve(
  tl: Timeline,
  track: Track,
  kind: CurveKind,
  points: TrackPoint[],
  coalesceKey?: string,
): void {
  const label = kind === "vol" ? "history.trackVolCurve" : "history.trackPanCurve";
  tl.core.edit(
    (d) => setTrackCurve(d, { trackId: track.id, kind, points }),
    coalesceKey === undefined ? { label } : { label, coalesceKey },
  );
}

export function AutomationLane(props: {
  tl: Timeline;
  track: Track;
  kind: CurveKind;
  top: number;
  height: number;
  width: number;
  timeAt: (x: number) => number;
  xAt: (time: number) => number;
}) {
  const { tl, track, kind, top, height, width, timeAt, xAt } = props;
  const saved = (kind === "vol" ? track.volPoints : track.panPoints) ?? [];
  const [live, setLive] = useState<{ points: TrackPoint[]; index: number; torn: boolean } | null>(null);
  const box = useRef<SVGSVGElement>(null);
  const session = useRef<DragSession | null>(null);
  useEffect(() => () => session.current?.abandon(), []);
  const points = live?.points ?? saved;
  const local = (e: PointerEvent | MouseEvent) => {
    const r = box.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const startDrag = (e: PointerEvent, pts: TrackPoint[], index: number) => {
    e.preventDefault();
    e.stopPropagation();
    capturePointer(e.currentTarget as Element, e.pointerId);
    session.current?.abandon();
    session.current = startDragSession(tl.view, e.pointerId, () => setLive(null));
    setLive({ points: pts, index, torn: false });
  };
  const neutral = neutralOf(kind);
  const at = (time: number) => trackCurveAt(points, time, neutral);
  const path = [`M0,${valueToY(at(timeAt(0)), kind, height)}`];
  for (const p of points) {
    const x = xAt(p.t);
    if (x > 0 && x < width) path.push(`L${x},${valueToY(p.v, kind, height)}`);
  }
  path.push(`L${width},${valueToY(at(timeAt(width)), kind, height)}`);
  const menu = (e: MouseEvent, index: number | null) => {
    e.preventDefault();
    e.stopPropagation();
    const items = [];
    if (index !== null)
      items.push(
        {
          name: t("auto.removePoint"),
          hint: t("auto.removePointHint"),
          action: () => commitCurve(tl, track, kind, removePoint(saved, index)),
        },
        {
          name: t("auto.resetPoint"),
          action: () =>
            commitCurve(
              tl,
              track,
              kind,
              saved.map((p, j) => (j === index ? { ...p, v: neutral } : p)),
            ),
        },
        { sep: true as const },
      );
    items.push(
      {
        name: t("auto.clear", { n: saved.length }),
        danger: true,
        disabled: saved.length === 0,
        action: () => commitCurve(tl, track, kind, []),
      },
      {
        name: t(kind === "vol" ? "auto.showPan" : "auto.showVol"),
        action: () => (automationLane.value = { trackId: track.id, kind: kind === "vol" ? "pan" : "vol" }),
      },
      { name: t("auto.close"), action: () => (automationLane.value = null) },
    );
    openMenu({
      x: e.clientX,
      y: e.clientY,
      title: `${track.name} · ${t(kind === "vol" ? "auto.volCurve" : "auto.panCurve")}`,
      items,
    });
  };
  const dragged = live ? points[live.index] : undefined;
  return (
    <svg
      ref={box}
      class="auto-lane"
      data-testid="automation-lane"
      width={width}
      height={height}
      style={{ top: `${top}px` }}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        const p = local(e);
        const time = timeAt(p.x);
        const added = addPoint(saved, time, at(time));
        startDrag(e, added.points, added.index);
      }}
      onPointerMove={(e) => {
        if (!live || !session.current?.live) return;
        const p = local(e);
        const torn = tornOff(p.y, height);
        setLive({
          ...live,
          torn,
          points: movePoint(live.points, live.index, timeAt(p.x), yToValue(p.y, kind, height), kind),
        });
      }}
      onPointerUp={() => {
        const s = session.current;
        if (!live || !s?.live) return;
        s.end();
        session.current = null;
        const next = live.torn ? removePoint(live.points, live.index) : live.points;
        setLive(null);
        commitCurve(tl, track, kind, next);
      }}
      onContextMenu={(e) => menu(e, null)}
    >
      <text class="auto-label" x={6} y={height - 6}>
        {t(kind === "vol" ? "auto.laneVol" : "auto.lanePan")}
      </text>
      <line
        class="auto-neutral"
        x1={0}
        x2={width}
        y1={valueToY(neutral, kind, height)}
        y2={valueToY(neutral, kind, height)}
      />
      <path d={path.join(" ")} fill="none" stroke={COLORS[kind]} stroke-width={1.5} />
      {points.map((p, i) => {
        const x = xAt(p.t);
        if (x < -10 || x > width + 10) return null;
        return (
          <circle
            key={i}
            class="auto-point"
            cx={x}
            cy={valueToY(p.v, kind, height)}
            r={4.5}
            fill={COLORS[kind]}
            // Lower case: an SVG element keeps an attribute's case, and only "tabindex" makes it focusable.
            tabindex={0}
            role="slider"
            aria-orientation="vertical"
            aria-label={`${t(kind === "vol" ? "auto.volCurve" : "auto.panCurve")} ${i + 1}`}
            aria-valuemin={kind === "vol" ? 0 : -1}
            aria-valuemax={kind === "vol" ? 2 : 1}
            aria-valuenow={p.v}
            aria-valuetext={readoutText(p.v, kind)}
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              if (e.altKey) {
                e.stopPropagation();
                commitCurve(tl, track, kind, removePoint(saved, i));
                return;
              }
              (e.currentTarget as SVGElement).focus();
              startDrag(e, [...saved], i);
            }}
            onKeyDown={(e) => {
              if (e.ctrlKey || e.metaKey || e.altKey || live) return;
              const next = pointKey(saved, i, e.key, e.shiftKey, kind);
              if (!next) return;
              e.preventDefault();
              e.stopPropagation();
              const nudge = e.key.startsWith("Arrow");
              commitCurve(tl, track, kind, next, nudge ? `curve-point:${track.id}:${kind}:${i}` : undefined);
            }}
            onDblClick={(e) => {
              e.stopPropagation();
              commitCurve(tl, track, kind, removePoint(saved, i));
            }}
            onContextMenu={(e) => menu(e, i)}
          />
        );
      })}
      {live && dragged ? (
        <text
          class="auto-readout"
          x={xAt(dragged.t)}
          y={valueToY(dragged.v, kind, height) - 26}
          text-anchor="middle"
        >
          {live.torn ? "×" : readoutText(dragged.v, kind)}
        </text>
      ) : null}
    </svg>
  );
}
