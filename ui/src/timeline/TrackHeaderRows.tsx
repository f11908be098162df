// Plain track header rows beside the lanes: colour, name, kind, the track's mini meter, the
// height handle at the bottom edge and the track selection press. Each row is as tall as its
// lane, and the column follows the lanes' vertical scroll. The mini meters are written directly
// when a meter array arrives; a meter update never redraws a header.

import { effect } from "@preact/signals";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { t } from "../platform/i18n";
import type { Timeline } from "./timeline";
import { laneHeight } from "./viewMath";
import { pressTrack } from "./selection";
import type { PointerInput } from "./interaction";
import { scaleAllHeights } from "./commands";
import { TrackControls } from "./TrackControls";
import { openTrackMenu } from "./editMenus";
import { moveTracks } from "../document/trackOps";
import { miniMeterLevels, writeMiniMeters } from "./headerMeter";

const COMPACT_PX = 84;

type RegisterBar = (trackId: string, el: HTMLElement) => () => void;

/** The bars of the mini meters and one effect that writes them from the meter signals. */
function useMiniMeters(tl: Timeline): RegisterBar {
  return useMemo(() => {
    const bars = new Map<string, HTMLElement>();
    const shown = new Map<string, number>();
    const write = (tracks: Parameters<typeof miniMeterLevels>[0], meters: number[], playing: boolean) =>
      writeMiniMeters(miniMeterLevels(tracks, meters, tl.core.sender.meterOrder, playing), bars, shown);
    let stop: (() => void) | null = null;
    const register: RegisterBar = (trackId, el) => {
      bars.set(trackId, el);
      shown.delete(trackId);
      stop ??= effect(() => {
        write(tl.core.doc.value.tracks, tl.transport.trackMeters.value, tl.transport.playing.value);
      });
      write(tl.core.doc.peek().tracks, tl.transport.trackMeters.peek(), tl.transport.playing.peek());
      return () => {
        if (bars.get(trackId) === el) bars.delete(trackId);
        shown.delete(trackId);
        if (bars.size === 0 && stop) {
          stop();
          stop = null;
        }
      };
    };
    return register;
  }, [tl]);
}

/** The 30 px mini meter: its fill's height is written by `useMiniMeters`, never rendered. */
function MiniMeter({ trackId, register }: { trackId: string; register: RegisterBar }) {
  const fill = useRef<HTMLSpanElement>(null);
  useEffect(() => register(trackId, fill.current!), [trackId, register]);
  return (
    <span class="trk-meter" data-testid="track-level" aria-hidden="true">
      <span ref={fill} style={{ transform: "scaleY(0)" }} />
    </span>
  );
}

function pointer(e: PointerEvent): PointerInput {
  return { x: e.clientX, y: e.clientY, shift: e.shiftKey, command: e.ctrlKey || e.metaKey, alt: e.altKey };
}

export function TrackHeaderRows({ tl }: { tl: Timeline }) {
  const doc = tl.core.doc.value;
  const ia = tl.interaction;
  const sel = ia.trackSel.value;
  const active = ia.activeTrack.value;
  const top = tl.view.scrollTop.value;
  const root = useRef<HTMLDivElement>(null);
  const registerBar = useMiniMeters(tl);
  const press = useRef<{ id: string; x: number; y: number; alone: boolean } | null>(null);
  // Reordering by dragging a header: the drop position is the number of midpoints above the pointer.
  const [drop, setDrop] = useState<{ id: string; at: number } | null>(null);
  const dropAt = (clientY: number): number => {
    const rows = [...(root.current?.querySelectorAll<HTMLElement>(".trk-head") ?? [])];
    return rows.filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top + b.height / 2 < clientY;
    }).length;
  };
  const finishDrop = (commit: boolean) => {
    const d = drop;
    setDrop(null);
    document.body.classList.remove("no-select");
    if (!commit || !d) return;
    const sel = ia.trackSel.peek().ids;
    const ids =
      sel.length >= 2 && sel.includes(d.id)
        ? doc.tracks.filter((x) => sel.includes(x.id)).map((x) => x.id)
        : [d.id];
    const next = moveTracks(tl.core.doc.peek(), { ids, drop: d.at });
    if (next !== tl.core.doc.peek()) tl.core.edit(() => next, { label: "history.moveTrack" });
  };
  useEffect(() => {
    if (!drop) return;
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        press.current = null;
        finishDrop(false);
      }
    };
    const blur = () => finishDrop(false);
    window.addEventListener("keydown", key, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("blur", blur);
    };
  });

  // Ids of tracks that no longer exist leave the track selection.
  useEffect(() => {
    const ids = new Set(doc.tracks.map((x) => x.id));
    const s = ia.trackSel.peek();
    if (s.ids.some((id) => !ids.has(id)))
      ia.trackSel.value = { ...s, ids: s.ids.filter((id) => ids.has(id)) };
  }, [doc.tracks, ia]);

  // The wheel over the column scrolls the lanes; with Alt it makes every lane taller or shorter.
  useEffect(() => {
    const el = root.current!;
    let pending = 1;
    let scheduled = false;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const dy = e.deltaMode === 1 ? e.deltaY * 16 : e.deltaY;
      if (!e.altKey) {
        tl.view.scrollTop.value = Math.max(0, tl.view.scrollTop.peek() + dy);
        return;
      }
      pending *= Math.exp(-0.004 * dy);
      if (scheduled) return;
      scheduled = true;
      tl.view.nextFrame(() => {
        scheduled = false;
        const f = pending;
        pending = 1;
        scaleAllHeights(tl, f);
      });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [tl]);

  return (
    <div class="tl-headers" ref={root}>
      <div class="tl-headers-inner" style={{ transform: `translateY(${-top}px)` }}>
        {doc.tracks.map((tr, i) => {
          const h = laneHeight(tr);
          const classes = [
            "tl-head trk-head track-row",
            drop?.at === i ? "dropping-before" : "",
            sel.ids.includes(tr.id) ? "selected" : "",
            active === tr.id ? "active" : "",
            h < COMPACT_PX ? "compact" : "",
          ].join(" ");
          return (
            <div
              key={tr.id}
              class={classes}
              style={{ height: `${h}px`, "--trk": tr.color }}
              data-track={tr.id}
              onPointerDown={(e) => {
                if ((e.target as HTMLElement).classList.contains("tl-head-resize")) return;
                if (e.button !== 0 && e.button !== 2) return;
                const r = pressTrack(doc.tracks, ia.trackSel.peek(), tr.id, {
                  secondary: e.button === 2,
                  shift: e.shiftKey,
                  command: e.ctrlKey || e.metaKey,
                });
                ia.trackSel.value = r.sel;
                press.current = { id: tr.id, x: e.clientX, y: e.clientY, alone: r.aloneOnRelease };
              }}
              onPointerMove={(e) => {
                const p = press.current;
                if (!p || p.id !== tr.id) return;
                if (!drop && Math.abs(e.clientY - p.y) < 4) return;
                if (!drop) (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
                document.body.classList.add("no-select");
                setDrop({ id: tr.id, at: dropAt(e.clientY) });
              }}
              onContextMenu={(e) => {
                e.preventDefault();
                openTrackMenu(tl, tr.id, e.clientX, e.clientY);
              }}
              onPointerUp={(e) => {
                const p = press.current;
                press.current = null;
                if (drop) {
                  finishDrop(true);
                  return;
                }
                if (!p || p.id !== tr.id || !p.alone) return;
                if (Math.hypot(e.clientX - p.x, e.clientY - p.y) <= 4)
                  ia.trackSel.value = { ids: [tr.id], anchor: tr.id };
              }}
            >
              <span class="tl-head-color" title={t("track.dragReorder")} />
              <div class="trk-main">
                <TrackControls
                  tl={tl}
                  track={tr}
                  index={i}
                  compact={h < COMPACT_PX}
                  meter={<MiniMeter trackId={tr.id} register={registerBar} />}
                />
              </div>
              <span
                class="tl-head-resize"
                title={t("track.resizeHint")}
                onPointerDown={(e) => {
                  if (e.button !== 0) return;
                  e.stopPropagation();
                  (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
                  ia.pressResize(tr.id, pointer(e));
                }}
                onPointerMove={(e) => ia.pointerMove(pointer(e))}
                onPointerUp={(e) => ia.pointerUp(pointer(e))}
                onPointerCancel={() => ia.abort()}
              />
            </div>
          );
        })}
        {drop && drop.at >= doc.tracks.length ? <div class="trk-drop-end" /> : null}
      </div>
    </div>
  );
}
