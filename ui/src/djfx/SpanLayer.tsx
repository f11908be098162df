// DJ spans over the lanes ("fx-region"): rows above each lane's bottom, the kind's glyph, the
// name, the beat unit and "silent" on muted clips, with the tooltip. A press selects a span;
// double-click, Enter or Space opens its panel ("fx-editor"); Delete removes it; the arrow keys
// move it or change its length by one unit. Loaded once the project has a span.

import { useEffect, useRef, useState } from "preact/hooks";
import {
  clipSongBar,
  clipSongBeat,
  hasAmount,
  hasBeatUnit,
  canBeEntry,
  projectBar,
} from "../document/djPlacement";
import { DJ_SPAN_MIN_DUR, type DjFxSpan } from "../document/model";
import { gridStep } from "../document/model";
import { t } from "../platform/i18n";
import type { TimelineService as Timeline } from "../commands/services";
import { laneHeight, laneTops, trackAtContentY } from "../document/lanes";
import { prefs } from "../platform/prefs";
import { shownSpan, spanNameKey } from "../document/djPlacement";
import { Glyph } from "./FxPalette";
import { removeSpanFlow } from "./flow";
import { selectedSpan, spanPanel } from "../document/spanSelection";
import { SPAN_HANDLE_PX, spanBoxes, spanPointer, type SpanBox } from "../document/djLayout";
import { capturePointer, startDragSession, type DragSession } from "../platform/dragSession";
import {
  changeSpan,
  DJFX_CHANGE_LABEL,
  djfxKey,
  findClip,
  moveSpan,
  snapSpanTime,
  spanPastClipEnd,
  spanToLastDownbeat,
} from "./ops";
import { isTimeWarping } from "../document/djPlacement";

interface MenuAt {
  clipId: string;
  span: DjFxSpan;
  x: number;
  y: number;
}

/** The span's right-click menu: adjust, last downbeat, one bar past the clip, remove. */
function SpanMenu(props: { tl: Timeline; at: MenuAt; onClose: () => void }) {
  const { tl, at } = props;
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(props.onClose);
  close.current = props.onClose;
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
    const onDown = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) close.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        close.current();
      }
    };
    window.addEventListener("pointerdown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, []);
  const edit = (op: (d: ReturnType<typeof tl.core.doc.peek>) => ReturnType<typeof tl.core.doc.peek>) => {
    tl.core.edit(op, { label: DJFX_CHANGE_LABEL, coalesceKey: djfxKey(at.clipId, at.span.id) });
    props.onClose();
  };
  const warps = isTimeWarping(at.span.kind);
  const x = Math.min(at.x, window.innerWidth - 260);
  const y = Math.min(at.y, window.innerHeight - 180);
  return (
    <div class="fx-menu" ref={ref} role="menu" style={{ left: `${x}px`, top: `${y}px` }}>
      <div class="menu-heading">{t("djfx.kind." + at.span.kind)}</div>
      <button
        class="menu-item"
        role="menuitem"
        onClick={() => {
          spanPanel.value = { clipId: at.clipId, spanId: at.span.id };
          props.onClose();
        }}
      >
        {t("djfx.edit")}
      </button>
      <hr />
      <button
        class="menu-item"
        role="menuitem"
        onClick={() => edit((d) => spanToLastDownbeat(d, at.clipId, at.span.id, tl.core.analyses.peek()))}
      >
        {t("djfx.toLastDownbeat")}
      </button>
      <button
        class="menu-item"
        role="menuitem"
        disabled={!warps}
        title={warps ? undefined : t("djfx.pastClipEndOnlyWarps")}
        onClick={() => edit((d) => spanPastClipEnd(d, at.clipId, at.span.id, tl.core.analyses.peek()))}
      >
        {t("djfx.pastClipEnd")}
        {!warps && <small>{t("djfx.pastClipEndOnlyWarps")}</small>}
      </button>
      <hr />
      <button
        class="menu-item danger"
        role="menuitem"
        onClick={() => {
          removeSpanFlow(tl, at.clipId, at.span.id);
          props.onClose();
        }}
      >
        {t("djfx.remove")}
      </button>
    </div>
  );
}
import "../styles/djfx.css";

export interface SpanLayerProps {
  tl: Timeline;
}

function useScrollBox(): DOMRect | null {
  const [box, setBox] = useState<DOMRect | null>(null);
  useEffect(() => {
    const read = () => {
      const el = document.querySelector('[data-testid="lanes-scroll"]');
      const r = el?.getBoundingClientRect() ?? null;
      setBox((old) =>
        old &&
        r &&
        old.left === r.left &&
        old.top === r.top &&
        old.width === r.width &&
        old.height === r.height
          ? old
          : r,
      );
    };
    read();
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(read) : null;
    const el = document.querySelector('[data-testid="lanes-scroll"]');
    if (el && ro) ro.observe(el);
    window.addEventListener("resize", read);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", read);
    };
  }, []);
  return box;
}

/** One step of the arrow keys: the song beat, else the project subdivision with the grid on, else 0.1 s. */
function keyUnit(tl: Timeline, clipId: string): number {
  const core = tl.core;
  const doc = core.doc.peek();
  const hit = findClip(doc, clipId);
  const song = hit ? clipSongBeat(hit.clip, core.analyses.peek()[hit.clip.sourceId]) : undefined;
  if (song) return song.len;
  if (doc.tempo.enabled) return gridStep(doc.tempo);
  return 0.1;
}

function changeShown(
  tl: Timeline,
  clipId: string,
  span: DjFxSpan,
  f: (s: { start: number; dur: number }) => { start: number; dur: number },
) {
  const hit = findClip(tl.core.doc.peek(), clipId);
  if (!hit) return;
  const cur = shownSpan(hit.clip, span);
  if (!cur) return;
  tl.core.edit((d) => changeSpan(d, clipId, span.id, f(cur)), {
    label: DJFX_CHANGE_LABEL,
    coalesceKey: djfxKey(clipId, span.id),
  });
}

interface SpanDrag {
  id: number;
  mode: "body" | "left" | "right";
  x0: number;
  y0: number;
  start: number;
  dur: number;
  moved: boolean;
  session: DragSession;
}

/** The time a drag puts a span edge at, snapped as spans snap while snapping is on. */
function snappedTime(tl: Timeline, clipId: string, t: number): number {
  if (!prefs.snap.peek()) return Math.max(0, t);
  const doc = tl.core.doc.peek();
  const hit = findClip(doc, clipId);
  if (!hit) return Math.max(0, t);
  const edges = hit.track.clips.flatMap((c) => [c.start, c.start + c.dur]);
  const marks = doc.markers.map((m) => m.t);
  const song = clipSongBeat(hit.clip, tl.core.analyses.peek()[hit.clip.sourceId]);
  const grid = doc.tempo.enabled ? gridStep(doc.tempo) : null;
  return snapSpanTime(t, tl.view.zoom.peek(), [...edges, ...marks], song, grid);
}

function Region(props: {
  tl: Timeline;
  b: SpanBox;
  left: number;
  top: number;
  /** The lanes' scroll box top in the window, for the track under the pointer. */
  boxTop: number;
  onMenu: (x: number, y: number) => void;
}) {
  const { tl, b } = props;
  const drag = useRef<SpanDrag | null>(null);
  const [preview, setPreview] = useState<{ start: number; dur: number } | null>(null);
  useEffect(() => () => drag.current?.session.abandon(), []);
  const sel = selectedSpan.value;
  const selected = sel?.clipId === b.clipId && sel.spanId === b.span.id;
  const { faded, through } = spanPointer({
    cursorTool: tl.interaction.tool.value === "cursor",
    volMode: prefs.volMode.value,
    curveLaneTrack: tl.curveLane.value?.trackId ?? null,
    trackId: b.trackId,
    selected,
  });
  const shownStart = b.start;
  const shownDur = b.dur;
  const name = t(b.nameKey);
  const title = b.silent ? t("djfx.regionSilent", { name }) : t("djfx.regionHint", { name, bars: b.bars });
  const select = () => {
    selectedSpan.value = { clipId: b.clipId, spanId: b.span.id };
    tl.interaction.activeTrack.value = b.trackId;
  };
  const togglePanel = () => {
    const open = spanPanel.peek();
    spanPanel.value =
      open?.clipId === b.clipId && open.spanId === b.span.id ? null : { clipId: b.clipId, spanId: b.span.id };
  };
  return (
    <div
      class={`fx-region ${selected ? "selected" : ""} ${b.silent ? "silent" : ""} ${b.raised ? "raised" : ""} ${faded ? "faded" : ""} ${through ? "through" : ""}`}
      data-span={b.span.id}
      data-kind={b.span.kind}
      role="button"
      tabIndex={0}
      title={title}
      aria-label={title}
      style={
        preview
          ? {
              left: `${props.left + (preview.start - shownStart) * tl.view.zoom.peek()}px`,
              top: `${props.top}px`,
              width: `${Math.max(10, preview.dur * tl.view.zoom.peek())}px`,
            }
          : { left: `${props.left}px`, top: `${props.top}px`, width: `${b.w}px` }
      }
      onPointerDown={(e) => {
        if (e.button === 0 || e.button === 2) select();
        if (e.button !== 0 || e.detail > 1 || tl.interaction.tool.peek() !== "cursor") return;
        const el = e.currentTarget as HTMLElement;
        const r = el.getBoundingClientRect();
        const off = e.clientX - r.left;
        const mode =
          off < SPAN_HANDLE_PX && b.handles.left
            ? "left"
            : off > r.width - SPAN_HANDLE_PX && b.handles.right
              ? "right"
              : "body";
        drag.current?.session.abandon();
        const session = startDragSession(tl.view, e.pointerId, () => {
          drag.current = null;
          setPreview(null);
        });
        drag.current = {
          id: e.pointerId,
          mode,
          x0: e.clientX,
          y0: e.clientY,
          start: shownStart,
          dur: shownDur,
          moved: false,
          session,
        };
        capturePointer(el, e.pointerId);
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.id !== e.pointerId || !d.session.live) return;
        const dx = e.clientX - d.x0;
        if (!d.moved && Math.abs(dx) < (d.mode === "body" ? 3 : 2) && Math.abs(e.clientY - d.y0) < 3) return;
        d.moved = true;
        const z = tl.view.zoom.peek();
        if (d.mode === "body") {
          setPreview({ start: snappedTime(tl, b.clipId, d.start + dx / z), dur: d.dur });
        } else if (d.mode === "left") {
          const end = d.start + d.dur;
          const start = Math.min(snappedTime(tl, b.clipId, d.start + dx / z), end - DJ_SPAN_MIN_DUR);
          setPreview({ start, dur: end - start });
        } else {
          const end = snappedTime(tl, b.clipId, d.start + d.dur + dx / z);
          setPreview({ start: d.start, dur: Math.max(DJ_SPAN_MIN_DUR, end - d.start) });
        }
      }}
      onPointerUp={(e) => {
        const d = drag.current;
        if (!d || d.id !== e.pointerId || !d.session.live) return;
        d.session.end();
        drag.current = null;
        const p = preview;
        setPreview(null);
        if (!d.moved || !p) return;
        const opts = { label: DJFX_CHANGE_LABEL, coalesceKey: djfxKey(b.clipId, b.span.id) };
        if (d.mode !== "body") {
          tl.core.edit((doc) => changeSpan(doc, b.clipId, b.span.id, p), opts);
          return;
        }
        // The target: the last clip holding the new start on the track under the pointer (the
        // span's own track below the last one).
        const doc = tl.core.doc.peek();
        const y = e.clientY - props.boxTop + tl.view.scrollTop.peek();
        const ti = trackAtContentY(y, doc.tracks);
        const track = doc.tracks[ti] ?? doc.tracks.find((tr) => tr.id === b.trackId);
        const target = track
          ? [...track.clips].reverse().find((c) => c.start <= p.start && c.start + c.dur > p.start)
          : undefined;
        let landed = { clipId: b.clipId, spanId: b.span.id };
        tl.core.edit((d0) => {
          const r = moveSpan(d0, b.clipId, b.span.id, p.start, target?.id);
          landed = { clipId: r.clipId, spanId: r.spanId };
          return r.doc;
        }, opts);
        selectedSpan.value = landed;
      }}
      onDblClick={togglePanel}
      onContextMenu={(e) => {
        e.preventDefault();
        select();
        props.onMenu(e.clientX, e.clientY);
      }}
      onKeyDown={(e) => {
        const unit = keyUnit(tl, b.clipId);
        if (e.key === "Enter" || e.key === " ") togglePanel();
        else if (e.key === "Delete" || e.key === "Backspace") removeSpanFlow(tl, b.clipId, b.span.id);
        else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && !e.ctrlKey && !e.altKey && !e.metaKey) {
          const d = e.key === "ArrowLeft" ? -unit : unit;
          changeShown(tl, b.clipId, b.span, (s) =>
            e.shiftKey
              ? { start: s.start, dur: Math.max(DJ_SPAN_MIN_DUR, s.dur + d) }
              : { start: Math.max(0, s.start + d), dur: s.dur },
          );
        } else return;
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {b.slice !== null && <span class="fx-slice" style={{ width: `${Math.min(b.slice, b.w)}px` }} />}
      {b.ticks && (
        <span
          class="fx-ticks"
          style={{
            backgroundSize: `${b.ticks.step}px 100%`,
            backgroundPosition: `${b.ticks.first}px 0`,
          }}
        />
      )}
      {b.usable.map(([a, z]) => (
        <span
          key={a}
          class={`fx-hit${a === 0 && b.handles.left ? " edge-l" : ""}${z === b.w && b.handles.right ? " edge-r" : ""}`}
          style={{ left: `${a}px`, width: `${z - a}px` }}
        />
      ))}
      <Glyph kind={b.span.kind} entry={b.span.entry === true && canBeEntry(b.span)} up={b.span.up} />
      <span class="fx-region-name">{name}</span>
      {b.unit !== null && <span class="fx-region-unit">{b.unit}</span>}
      {b.silent && <span class="fx-region-silent">{t("djfx.silentTag")}</span>}
    </div>
  );
}

const CHIPS_BARS: [number, string][] = [
  [0.25, "¼"],
  [0.5, "½"],
  [1, "1"],
  [2, "2"],
  [4, "4"],
  [8, "8"],
];
const CHIPS_BEATS: [number, string][] = [
  [4, "4"],
  [2, "2"],
  [1, "1"],
  [0.5, "½"],
  [0.25, "¼"],
  [0.125, "⅛"],
];

function Panel(props: { tl: Timeline; b: SpanBox; left: number; bottom: number }) {
  const { tl, b } = props;
  const card = useRef<HTMLDivElement>(null);
  const span = b.span;
  const doc = tl.core.doc.value;
  const hit = findClip(doc, b.clipId);
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      const target = e.target as Node;
      if (card.current?.contains(target)) return;
      if ((target as HTMLElement).closest?.(`.fx-region[data-span="${b.span.id}"]`)) return;
      spanPanel.value = null;
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        spanPanel.value = null;
      }
    };
    window.addEventListener("pointerdown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [b.span.id]);
  if (!hit) return null;
  const clip = hit.clip;
  const song = clipSongBar(clip, tl.core.analyses.value[clip.sourceId], doc.tempo.numerator);
  const bar = song ? song.len : projectBar(doc.tempo);
  const shown = shownSpan(clip, span);
  const change = (patch: Partial<DjFxSpan>, dur?: number) =>
    tl.core.edit(
      (d) =>
        changeSpan(
          d,
          b.clipId,
          span.id,
          dur === undefined || !shown ? null : { start: shown.start, dur },
          patch,
        ),
      {
        label: DJFX_CHANGE_LABEL,
        coalesceKey: djfxKey(b.clipId, span.id),
      },
    );
  const name = t(spanNameKey(span));
  const x = Math.min(Math.max(props.left, 8), window.innerWidth - 268);
  const y = Math.min(props.bottom + 6, window.innerHeight - 240);
  const len = shown?.dur ?? span.dur;
  return (
    <div
      class="fx-editor"
      ref={card}
      role="dialog"
      aria-label={name}
      style={{ left: `${x}px`, top: `${y}px` }}
    >
      <div class="fxe-head">
        <Glyph kind={span.kind} entry={span.entry === true && canBeEntry(span)} up={span.up} />
        <span class="fxe-name">{name}</span>
        <button
          class="fxp-close"
          title={t("common.close")}
          aria-label={t("common.close")}
          onClick={() => (spanPanel.value = null)}
        >
          ×
        </button>
      </div>
      <div class="fxe-row">
        <span>{t("djfx.length")}</span>
        <div class="fxe-chips">
          {CHIPS_BARS.map(([n, label]) => (
            <button
              key={label}
              class={`chip ${Math.abs(len - n * bar) <= 0.02 * bar ? "on" : ""}`}
              onClick={() => change({}, Math.max(DJ_SPAN_MIN_DUR, n * bar))}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {hasBeatUnit(span.kind) && (
        <div class="fxe-row">
          <span>{t(span.kind === "echo" ? "djfx.echoTime" : "djfx.unit")}</span>
          <div class="fxe-chips">
            {CHIPS_BEATS.map(([n, label]) => (
              <button
                key={label}
                class={`chip ${(span.beats ?? 1) === n ? "on" : ""}`}
                onClick={() => change({ beats: n })}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
      )}
      {span.kind === "loop" && (
        <label class="fxe-check">
          <input
            type="checkbox"
            checked={span.roll === true}
            onChange={(e) => change({ roll: (e.currentTarget as HTMLInputElement).checked })}
          />
          {t("djfx.roll")}
        </label>
      )}
      {canBeEntry(span) && (
        <div class="fxe-row">
          <span>{t("djfx.course")}</span>
          <div class="fxe-chips">
            <button class={`chip ${span.entry ? "" : "on"}`} onClick={() => change({ entry: false })}>
              {t("djfx.dirOut")}
            </button>
            <button class={`chip ${span.entry ? "on" : ""}`} onClick={() => change({ entry: true })}>
              {t("djfx.dirIn")}
            </button>
          </div>
        </div>
      )}
      {span.kind === "filter" && (
        <div class="fxe-row">
          <span>{t("djfx.direction")}</span>
          <div class="fxe-chips">
            <button class={`chip ${span.up ? "on" : ""}`} onClick={() => change({ up: true })}>
              {t("djfx.dirUp")}
            </button>
            <button class={`chip ${span.up ? "" : "on"}`} onClick={() => change({ up: false })}>
              {t("djfx.dirDown")}
            </button>
          </div>
        </div>
      )}
      {hasAmount(span.kind) && (
        <label class="fxe-amount">
          <span>{t("djfx.amount." + span.kind)}</span>
          <input
            type="range"
            min={0}
            max={1}
            step={0.01}
            value={span.amount}
            onInput={(e) => change({ amount: Number((e.currentTarget as HTMLInputElement).value) })}
          />
          <span class="fxe-pct">{Math.round(span.amount * 100)}%</span>
        </label>
      )}
      <div class="fxe-foot">
        <span>{t("djfx.hint." + span.kind)}</span>
        <button class="btn" onClick={() => removeSpanFlow(tl, b.clipId, span.id)}>
          {t("djfx.remove")}
        </button>
      </div>
    </div>
  );
}

export default function SpanLayer(props: SpanLayerProps) {
  const { tl } = props;
  const box = useScrollBox();
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const v = tl.view;
  const doc = tl.core.doc.value;
  const analyses = tl.core.analyses.value;
  const zoom = v.zoom.value;
  const origin = v.origin.value;
  const sl = v.scrollLeft.value;
  const st = v.scrollTop.value;
  const width = v.width.value ?? box?.width ?? 0;
  void v.height.value;
  // A clip being dragged, trimmed or slipped takes its spans along in the preview.
  const previews = tl.interaction.previews.value;
  const drag = tl.interaction.dragOffset.value;
  if (!box) return null;
  const tops = laneTops(doc.tracks);
  const boxes = spanBoxes(doc, analyses, {
    zoom,
    origin,
    from: origin + sl / zoom,
    to: origin + (sl + width) / zoom,
    laneTops: tops,
    laneHeights: doc.tracks.map((tr) => laneHeight(tr)),
    previews,
    drag,
  });
  const open = spanPanel.value;
  const openBox = open ? boxes.find((b) => b.clipId === open.clipId && b.span.id === open.spanId) : undefined;
  return (
    <>
      <div
        class="fx-layer"
        style={{
          left: `${box.left}px`,
          top: `${box.top}px`,
          width: `${box.width}px`,
          height: `${box.height}px`,
        }}
      >
        {boxes.map((b) => (
          <Region
            key={`${b.clipId}:${b.span.id}`}
            tl={tl}
            b={b}
            left={b.x - sl}
            top={b.y - st}
            boxTop={box.top}
            onMenu={(x, y) => setMenu({ clipId: b.clipId, span: b.span, x, y })}
          />
        ))}
      </div>
      {menu && <SpanMenu tl={tl} at={menu} onClose={() => setMenu(null)} />}
      {openBox && (
        <Panel tl={tl} b={openBox} left={box.left + openBox.x - sl} bottom={box.top + openBox.y - st + 16} />
      )}
    </>
  );
}
