// The marker lane in the ruler strip: each marker's knob (drag to move, click to jump), its name
// field and its remove button, and its menu of colours. Presses here never scrub the ruler.

import { useEffect, useRef } from "preact/hooks";
import { deleteMarker, moveMarker, renameMarker } from "../document/markOps";
import { t } from "../platform/i18n";
import { capturePointer, startDragSession, type DragSession } from "../platform/dragSession";
import type { Gesture } from "../document/store";
import { openMarkerMenu } from "./editMenus";
import type { Timeline } from "./timeline";

const DEAD = 3;

export function MarkerLane({ tl }: { tl: Timeline }) {
  const markers = tl.core.doc.value.markers;
  const zoom = tl.view.zoom.value;
  const origin = tl.view.origin.value;
  const left = tl.view.scrollLeft.value;
  const width = tl.view.width.value ?? 0;
  const drag = useRef<{
    id: string;
    x0: number;
    t0: number;
    /** Set by the first movement past the dead zone. */
    gesture: Gesture | null;
    session: DragSession;
  } | null>(null);
  useEffect(() => () => drag.current?.session.abandon(), []);

  return (
    <div class="marker-lane" style={{ width: `${width}px` }}>
      {markers.map((m) => {
        const x = (m.t - origin) * zoom - left;
        if (x < -200 || x > width + 8) return null;
        const chars = Math.max(2, Math.min(24, m.name.length || 2));
        return (
          <div
            key={m.id}
            class="marker-flag"
            data-marker={m.id}
            style={{ left: `${x}px` }}
            onPointerDown={(e) => e.stopPropagation()}
            onContextMenu={(e) => {
              e.preventDefault();
              e.stopPropagation();
              const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
              openMarkerMenu(tl, m.id, r.left, r.bottom + 5);
            }}
          >
            <span
              class="marker-knob"
              tabIndex={-1}
              title={t("app.markerDragHint")}
              style={m.color ? { background: m.color } : {}}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                e.stopPropagation();
                capturePointer(e.currentTarget, e.pointerId);
                drag.current?.session.abandon();
                // Escape, a lost pointer or a blur puts the marker back and leaves no step.
                const session = startDragSession(tl.view, e.pointerId, () => {
                  const d = drag.current;
                  drag.current = null;
                  d?.gesture?.cancel();
                });
                drag.current = { id: m.id, x0: e.clientX, t0: m.t, gesture: null, session };
              }}
              onPointerMove={(e) => {
                const d = drag.current;
                if (!d?.session.live) return;
                const dx = e.clientX - d.x0;
                if (!d.gesture && Math.abs(dx) <= DEAD) return;
                d.gesture ??= tl.core.beginGesture();
                d.gesture.show(
                  moveMarker(tl.core.doc.peek(), { id: d.id, t: d.t0 + dx / zoom, sort: false }),
                );
              }}
              onPointerUp={() => {
                const d = drag.current;
                drag.current = null;
                if (!d?.session.live) return;
                d.session.end();
                if (!d.gesture) {
                  tl.transport.seekTo(m.t);
                  return;
                }
                const doc = tl.core.doc.peek();
                d.gesture.show(
                  moveMarker(doc, { id: d.id, t: doc.markers.find((k) => k.id === d.id)?.t ?? d.t0 }),
                );
                d.gesture.commit({ label: "history.moveMarker" });
              }}
            />
            <input
              class="marker-name"
              value={m.name}
              size={chars}
              aria-label={t("markers.title")}
              onFocus={() =>
                tl.core.edit((doc) => doc, {
                  label: "history.renameMarker",
                  coalesceKey: `history.renameMarker:${m.id}`,
                })
              }
              onInput={(e) =>
                tl.core.replace(
                  renameMarker(tl.core.doc.peek(), {
                    id: m.id,
                    name: (e.currentTarget as HTMLInputElement).value,
                  }),
                )
              }
              onKeyDown={(e) => {
                e.stopPropagation();
                if (e.key === "Enter" || e.key === "Escape") (e.currentTarget as HTMLInputElement).blur();
              }}
            />
            <button
              class="marker-x"
              title={t("app.removeMarker")}
              onClick={() =>
                tl.core.edit((doc) => deleteMarker(doc, { id: m.id }), { label: "history.deleteMarker" })
              }
            >
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}
