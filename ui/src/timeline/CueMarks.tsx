// The cue marks drawn on a clip: a line at each mark inside the clip's visible audio, its note as
// a label, and on a selected clip a drag to move it, a menu and the inline note editor.

import { useEffect, useRef, useState } from "preact/hooks";
import { isEdit } from "../document/clipEdit";
import { deleteCueMark, moveCueMark, setCueNote } from "../document/markOps";
import type { Clip } from "../document/model";
import type { Gesture } from "../document/store";
import { t } from "../platform/i18n";
import { openMenu } from "./ContextMenu";
import { capturePointer, startDragSession, type DragSession } from "../platform/dragSession";
import { cueNoteEditing } from "./editCommands";
import type { Timeline } from "./timeline";

const DEAD = 2;

function NoteEditor({ tl, clip, index }: { tl: Timeline; clip: Clip; index: number }) {
  const ref = useRef<HTMLInputElement>(null);
  const opened = useRef(performance.now());
  const ended = useRef(false);
  const [text, setText] = useState(clip.marks?.[index]?.note ?? "");
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (save: boolean) => {
    if (ended.current) return;
    ended.current = true;
    cueNoteEditing.value = null;
    if (save)
      tl.interaction.commit(setCueNote(tl.core.doc.peek(), { clipId: clip.id, index, note: text }), {
        label: "history.addMarker",
        crossfade: false,
      });
  };
  return (
    <input
      ref={ref}
      class="cue-note-editor"
      data-testid="cue-note-editor"
      placeholder={t("markNote.placeholder")}
      value={text}
      onPointerDown={(e) => e.stopPropagation()}
      onInput={(e) => {
        // The key that opened the editor does not type into it.
        if (performance.now() - opened.current < 60) {
          e.currentTarget.value = text;
          return;
        }
        setText(e.currentTarget.value);
      }}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") finish(true);
        if (e.key === "Escape") finish(false);
      }}
      onBlur={() => finish(true)}
    />
  );
}

export function CueMarks(props: {
  tl: Timeline;
  clip: Clip;
  x: number;
  y: number;
  w: number;
  h: number;
  selected: boolean;
  zoom: number;
}) {
  const { tl, clip: c, x, y, w, h, selected, zoom } = props;
  const editing = cueNoteEditing.value;
  const drag = useRef<{
    index: number;
    x0: number;
    t0: number;
    /** Set by the first movement past the dead zone. */
    gesture: Gesture | null;
    session: DragSession;
  } | null>(null);
  useEffect(() => () => drag.current?.session.abandon(), []);
  const marks = c.marks ?? [];
  return (
    <>
      {marks.map((m, i) => {
        if (m.t < c.off || m.t > c.off + c.dur) return null;
        const mx = x + (m.t - c.off) * zoom;
        const flip = x + w - mx < 160;
        const isEditing = editing?.clipId === c.id && editing.index === i;
        return (
          <div
            key={i}
            class={`cue-mark${m.note ? " noted" : ""}${selected ? " grabbable" : ""}${flip ? " flip" : ""}`}
            title={m.note ?? ""}
            style={{ left: `${mx}px`, top: `${y}px`, height: `${h}px` }}
            onPointerDown={(e) => {
              if (!selected || e.button !== 0) return;
              e.stopPropagation();
              capturePointer(e.currentTarget, e.pointerId);
              drag.current?.session.abandon();
              // Escape, a lost pointer or a blur puts the marks back and leaves no step.
              const session = startDragSession(tl.view, e.pointerId, () => {
                const d = drag.current;
                drag.current = null;
                d?.gesture?.cancel();
              });
              drag.current = { index: i, x0: e.clientX, t0: m.t, gesture: null, session };
            }}
            onPointerMove={(e) => {
              const d = drag.current;
              if (!d?.session.live) return;
              const dx = e.clientX - d.x0;
              if (!d.gesture && Math.abs(dx) <= DEAD) return;
              d.gesture ??= tl.core.beginGesture();
              const o = moveCueMark(tl.core.doc.peek(), {
                clipId: c.id,
                index: d.index,
                t: d.t0 + dx / zoom,
              });
              if (isEdit(o)) {
                d.gesture.show(o.doc);
                const now = o.doc.tracks.flatMap((tr) => tr.clips).find((k) => k.id === c.id);
                d.index =
                  now?.marks?.findIndex(
                    (k) => k.t === Math.min(Math.max(d.t0 + dx / zoom, c.off), c.off + c.dur),
                  ) ?? d.index;
              }
            }}
            onPointerUp={() => {
              const d = drag.current;
              drag.current = null;
              if (!d?.session.live) return;
              d.session.end();
              d.gesture?.commit({ label: "history.moveMarker" });
            }}
            onContextMenu={(e) => {
              if (!selected) return;
              e.preventDefault();
              e.stopPropagation();
              openMenu({
                x: e.clientX,
                y: e.clientY,
                title: m.note || t("markNote.untitled"),
                items: [
                  {
                    name: t("markNote.edit"),
                    action: () => (cueNoteEditing.value = { clipId: c.id, index: i }),
                  },
                  { sep: true },
                  {
                    name: t("markNote.delete"),
                    danger: true,
                    action: () =>
                      tl.interaction.commit(deleteCueMark(tl.core.doc.peek(), { clipId: c.id, index: i }), {
                        label: "history.addMarker",
                        crossfade: false,
                      }),
                  },
                ],
              });
            }}
          >
            {isEditing ? (
              <NoteEditor tl={tl} clip={c} index={i} />
            ) : m.note && w >= 60 ? (
              <span
                class="cue-note"
                onClick={() => selected && (cueNoteEditing.value = { clipId: c.id, index: i })}
              >
                {m.note}
              </span>
            ) : null}
          </div>
        );
      })}
    </>
  );
}
