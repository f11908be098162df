// The clip gain knob on a clip: drag up or down (Shift for fine steps) with the waveform following
// live, double-click for 0 dB; the release commits one clip edit, Escape or a lost focus abandons.

import { useEffect, useRef } from "preact/hooks";
import { editClip } from "../document/clipEdit";
import { knobAngle, knobGain, knobText } from "../document/curves";
import type { Clip } from "../document/model";
import { t } from "../platform/i18n";
import { capturePointer, startDragSession, type DragSession } from "../platform/dragSession";
import type { Timeline } from "./timeline";

const DEAD = 2;
/** The knob's size (px). */
export const KNOB_PX = 20;

export function GainKnob({ tl, clip, x, y }: { tl: Timeline; clip: Clip; x: number; y: number }) {
  const drag = useRef<{ y0: number; gain: number; moved: boolean; clip: Clip; session: DragSession } | null>(
    null,
  );
  useEffect(() => () => drag.current?.session.abandon(), []);
  const text = knobText(clip.gain);
  const cancel = () => {
    drag.current = null;
    tl.interaction.previews.value = new Map();
  };
  return (
    <span
      class={`gain-knob${clip.gain !== 1 ? " marked" : ""}`}
      data-testid="gain-knob"
      tabIndex={-1}
      title={t("clip.knobTitle", { db: text.replace(" dB", "") })}
      style={{ left: `${x}px`, top: `${y}px`, "--turn": `${knobAngle(clip.gain)}deg` }}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.stopPropagation();
        capturePointer(e.currentTarget, e.pointerId);
        drag.current?.session.abandon();
        const session = startDragSession(tl.view, e.pointerId, cancel);
        drag.current = { y0: e.clientY, gain: clip.gain, moved: false, clip, session };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d?.session.live) return;
        const dy = e.clientY - d.y0;
        if (!d.moved && Math.abs(dy) <= DEAD) return;
        d.moved = true;
        tl.interaction.previews.value = new Map([
          [clip.id, { ...d.clip, gain: knobGain(d.gain, dy, e.shiftKey) }],
        ]);
      }}
      onPointerUp={() => {
        const d = drag.current;
        const preview = tl.interaction.previews.peek().get(clip.id);
        if (!d?.session.live) return;
        d.session.end();
        cancel();
        if (!d.moved || !preview) return;
        tl.interaction.commit(editClip(tl.core.doc.peek(), { clip: preview }), {
          label: "history.editClip",
          coalesceKey: `history.editClip:${clip.id}`,
          crossfade: false,
        });
      }}
      onDblClick={(e) => {
        e.stopPropagation();
        if (clip.gain === 1) return;
        tl.interaction.commit(editClip(tl.core.doc.peek(), { clip: { ...clip, gain: 1 } }), {
          label: "history.editClip",
          coalesceKey: `history.editClip:${clip.id}`,
          crossfade: false,
        });
      }}
    >
      <span class="gain-knob-text">{text}</span>
    </span>
  );
}
