// The clip curve layer on a clip: its gain (or pan) curve through its points, a flat line when
// it has none. A press on the line adds a point there and drags it; a point drags within its
// neighbours and tears off beyond 28 px (on the pan curve also one the press just created);
// double-click or right-click removes it; arrow keys fine-tune a focused point. Every commit is
// one clip edit coalesced per clip.

import { useEffect, useRef, useState } from "preact/hooks";
import { editClip } from "../document/clipEdit";
import {
  clipMinGap,
  clipPointLimits,
  clipPointTorn,
  shownValue,
  snapFraction,
  storedValue,
  type ClipCurveKind,
} from "../document/curves";
import { clamp, clipGainAt, clipPanAt, panText, sampleRateOrDefault, type Clip } from "../document/model";
import { t } from "../platform/i18n";
import { capturePointer, startDragSession, type DragSession } from "../platform/dragSession";
import type { Timeline } from "./timeline";

const DEAD = 3;

interface P {
  t: number;
  v: number;
}

function pointsOf(c: Clip, kind: ClipCurveKind): P[] {
  return kind === "vol"
    ? (c.gainPoints ?? []).map((p) => ({ t: p.t, v: p.g }))
    : (c.panPoints ?? []).map((p) => ({ t: p.t, v: p.p }));
}

function withPoints(c: Clip, kind: ClipCurveKind, pts: P[]): Clip {
  const next = { ...c };
  const sorted = [...pts].sort((a, b) => a.t - b.t);
  if (kind === "vol") {
    if (sorted.length > 0) next.gainPoints = sorted.map((p) => ({ t: p.t, g: p.v }));
    else delete next.gainPoints;
  } else if (sorted.length > 0) next.panPoints = sorted.map((p) => ({ t: p.t, p: p.v }));
  else delete next.panPoints;
  return next;
}

const POINT_KEYS = new Set(["Delete", "Backspace", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"]);

function dbText(shown: number): string {
  if (shown <= 0.001) return "-∞";
  const db = Math.round(200 * Math.log10(shown)) / 10;
  // A gain that rounds to 0.0 dB carries no sign.
  return (db > 0 ? "+" : db < 0 ? "-" : "") + Math.abs(db).toFixed(1);
}

export function ClipCurve(props: {
  tl: Timeline;
  clip: Clip;
  kind: ClipCurveKind;
  x: number;
  y: number;
  w: number;
  h: number;
  rate: number;
}) {
  const { tl, clip: c, kind, x, y, w, h } = props;
  const rate = sampleRateOrDefault(props.rate);
  const base = kind === "vol" ? c.gain : (c.pan ?? 0);
  const [lo, hi] = kind === "vol" ? [0, 2] : [-1, 1];
  const saved = pointsOf(c, kind);
  const [live, setLive] = useState<{
    pts: P[];
    i: number;
    /** The point was created by this press (on the line), not picked up. */
    created: boolean;
    torn: boolean;
    moved: boolean;
    x0: number;
    y0: number;
  } | null>(null);
  const box = useRef<SVGSVGElement>(null);
  const session = useRef<DragSession | null>(null);
  useEffect(() => () => session.current?.abandon(), []);
  const begin = (e: PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    capturePointer(e.currentTarget as Element, e.pointerId);
    session.current?.abandon();
    session.current = startDragSession(tl.view, e.pointerId, () => setLive(null));
  };
  const pts = live?.pts ?? saved;
  const toY = (shown: number) => h * (1 - (shown - lo) / (hi - lo));
  const fromY = (py: number) => clamp(lo + (1 - py / h) * (hi - lo), lo, hi);
  const m = clipMinGap(c.dur, rate);
  const valueAt = (f: number) =>
    pts.length === 0
      ? kind === "vol"
        ? 1
        : 0
      : kind === "vol"
        ? clipGainAt(
            pts.map((p) => ({ t: p.t, g: p.v })),
            f,
          )
        : clipPanAt(
            pts.map((p) => ({ t: p.t, p: p.v })),
            f,
          );
  const commit = (next: P[]) =>
    tl.interaction.commit(editClip(tl.core.doc.peek(), { clip: withPoints(c, kind, next) }), {
      label: "history.editClip",
      coalesceKey: `history.editClip:${c.id}`,
      crossfade: false,
    });
  const local = (e: PointerEvent) => {
    const r = box.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const path: string[] = [];
  path.push(`M0,${toY(shownValue(valueAt(0), kind, base))}`);
  for (const p of pts) path.push(`L${p.t * w},${toY(shownValue(p.v, kind, base))}`);
  path.push(`L${w},${toY(shownValue(valueAt(1), kind, base))}`);
  return (
    <svg
      ref={box}
      class={`clip-curve ${kind}`}
      data-testid="clip-curve"
      width={w}
      height={h}
      style={{ left: `${x}px`, top: `${y}px` }}
    >
      <path class="clip-curve-line" d={path.join(" ")} />
      <path
        class="clip-curve-hit"
        d={path.join(" ")}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          begin(e);
          const p = local(e);
          const f = snapFraction(p.x / w, c.dur, rate);
          const pt = { t: f, v: valueAt(f) };
          const list = [...saved, pt].sort((a, b) => a.t - b.t);
          setLive({
            pts: list,
            i: list.indexOf(pt),
            created: true,
            torn: false,
            moved: false,
            x0: e.clientX,
            y0: e.clientY,
          });
        }}
        onPointerMove={(e) => live && move(e)}
        onPointerUp={() => live && release()}
      >
        {saved.length === 0 && kind === "vol" ? <title>{t("clip.addAutomation")}</title> : null}
        {kind === "pan" ? <title>{t("clip.panAutomationHint")}</title> : null}
      </path>
      {pts.map((p, i) => {
        const shown = shownValue(p.v, kind, base);
        const ms = Math.round(p.t * c.dur * 1000);
        const label = kind === "vol" ? `${dbText(shown)} dB` : panText(shown);
        return (
          <circle
            key={i}
            class="clip-curve-point"
            // Lower case: an SVG element keeps an attribute's case, and only "tabindex" makes it focusable.
            tabindex={0}
            role="slider"
            aria-orientation="vertical"
            aria-valuemin={lo}
            aria-valuemax={hi}
            aria-valuenow={shown}
            aria-valuetext={label}
            cx={p.t * w}
            cy={toY(shown)}
            r={4}
            aria-label={
              kind === "vol"
                ? t("clip.pointAria", { n: i + 1, db: dbText(shown), ms })
                : t("clip.panPointAria", { n: i + 1, pan: label, ms })
            }
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              begin(e);
              setLive({
                pts: [...saved],
                i,
                created: false,
                torn: false,
                moved: false,
                x0: e.clientX,
                y0: e.clientY,
              });
            }}
            onPointerMove={(e) => live && move(e)}
            onPointerUp={() => live && release()}
            onDblClick={(e) => {
              e.stopPropagation();
              commit(saved.filter((_, j) => j !== i));
            }}
            onContextMenu={(e) => {
              e.preventDefault();
              e.stopPropagation();
              commit(saved.filter((_, j) => j !== i));
            }}
            onKeyDown={(e) => {
              // Only the point's own keys stop here; shortcuts (undo, play) reach the page.
              if (e.ctrlKey || e.metaKey || e.altKey || live) return;
              if (!POINT_KEYS.has(e.key)) return;
              e.preventDefault();
              e.stopPropagation();
              if (e.key === "Delete" || e.key === "Backspace") return commit(saved.filter((_, j) => j !== i));
              const [a, b] = clipPointLimits(saved, i, m, false);
              if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
                const d = (e.key === "ArrowRight" ? 1 : -1) * (e.shiftKey ? 10 * m : m);
                return commit(saved.map((q, j) => (j === i ? { ...q, t: clamp(q.t + d, a, b) } : q)));
              }
              if (e.key === "ArrowUp" || e.key === "ArrowDown") {
                const dir = e.key === "ArrowUp" ? 1 : -1;
                let nextShown: number;
                if (kind === "vol") {
                  const db = (shown <= 0.001 ? -60 : 20 * Math.log10(shown)) + dir * (e.shiftKey ? 1 : 0.1);
                  nextShown = clamp(Math.pow(10, db / 20), 0, 2);
                } else nextShown = clamp(shown + dir * (e.shiftKey ? 0.1 : 0.01), -1, 1);
                return commit(
                  saved.map((q, j) => (j === i ? { ...q, v: storedValue(nextShown, kind, base, q.v) } : q)),
                );
              }
            }}
          >
            <title>
              {kind === "vol" ? t("clip.pointTitle", { db: dbText(shown) }) : `${label} · ${ms} ms`}
            </title>
          </circle>
        );
      })}
      {live && live.moved && pts[live.i] ? (
        <text
          class="auto-readout"
          x={pts[live.i]!.t * w}
          y={toY(shownValue(pts[live.i]!.v, kind, base)) - 12}
          text-anchor="middle"
        >
          {live.torn
            ? "×"
            : kind === "vol"
              ? `${dbText(shownValue(pts[live.i]!.v, kind, base))} dB`
              : panText(shownValue(pts[live.i]!.v, kind, base))}
        </text>
      ) : null}
    </svg>
  );

  function move(e: PointerEvent) {
    if (!live || !session.current?.live) return;
    if (!live.moved && Math.abs(e.clientX - live.x0) <= DEAD && Math.abs(e.clientY - live.y0) <= DEAD) return;
    const p = local(e);
    const [a, b] = clipPointLimits(live.pts, live.i, m, live.created);
    const f = clamp(snapFraction(p.x / w, c.dur, rate), a, b);
    const old = live.pts[live.i]!;
    const v = storedValue(fromY(p.y), kind, base, old.v);
    setLive({
      ...live,
      moved: true,
      torn: clipPointTorn(kind, live.created, p.y, h),
      pts: live.pts.map((q, j) => (j === live.i ? { t: f, v } : q)),
    });
  }

  function release() {
    const s = session.current;
    if (!live || !s?.live) return;
    s.end();
    session.current = null;
    setLive(null);
    // A point torn off right after its press leaves the curve as it was.
    if (live.torn && live.created) return;
    const next = live.torn ? live.pts.filter((_, j) => j !== live.i) : live.pts;
    if (live.moved || live.pts.length !== saved.length) commit(next);
  }
}
