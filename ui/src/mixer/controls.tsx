// The mixer's controls: the vertical fader, the dB field, the pan control and the meter. A
// control keeps only the value it shows during a drag; everything else comes in as props.

import { effect, type ReadonlySignal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { gainText, panText, parsePan } from "../document/model";
import { t } from "../platform/i18n";
import {
  dragChanged,
  faderDragValue,
  faderKeyValue,
  faderSliderValue,
  meterShape,
  panDotPercent,
  panDragValue,
  typedGain,
} from "./mix";

/** Keeps the pointer's moves coming to the control; a pointer the page no longer knows is ignored. */
export function capture(el: HTMLElement, pointerId: number): void {
  try {
    el.setPointerCapture?.(pointerId);
  } catch {
    // Not an active pointer: the drag still follows the moves the control receives.
  }
}

interface Drag {
  pointerId: number;
  x: number;
  y: number;
  start: number;
  fine: boolean;
  value: number;
  moved: boolean;
}

/**
 * A pointer drag that ends in commit or cancel. Escape and the window losing focus cancel it; the
 * listeners live only while a drag runs.
 */
function useDrag(onCancel: () => void) {
  const drag = useRef<Drag | null>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const stop = () => {
      if (!drag.current) return;
      drag.current = null;
      cancel.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && drag.current) {
        e.preventDefault();
        e.stopPropagation();
        stop();
      }
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", stop);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", stop);
    };
  }, []);
  return drag;
}

/**
 * The value drag the fader and the pan control share: `next` maps a move to a value; with a
 * preview the control shows its own value until release and commits once if it changed,
 * without one every move commits.
 */
function useValueDrag(
  value: number,
  props: { onPreview?: (v: number) => void; onCancel?: () => void; onCommit: (v: number) => void },
  next: (d: Drag, e: PointerEvent) => number,
) {
  const [local, setLocal] = useState<number | null>(null);
  const drag = useDrag(() => {
    setLocal(null);
    props.onCancel?.();
  });
  const begin = (e: PointerEvent) => {
    e.preventDefault();
    capture(e.currentTarget as HTMLElement, e.pointerId);
    drag.current = {
      pointerId: e.pointerId,
      x: e.clientX,
      y: e.clientY,
      start: value,
      fine: e.shiftKey,
      value,
      moved: false,
    };
  };
  const onMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d || d.pointerId !== e.pointerId) return;
    const v = next(d, e);
    if (v === d.value) return;
    d.value = v;
    d.moved = true;
    if (props.onPreview) {
      setLocal(v);
      props.onPreview(v);
    } else {
      props.onCommit(v);
    }
  };
  /** Ends this pointer's drag and answers it, or null when it was not dragging. */
  const finish = (e: PointerEvent): Drag | null => {
    const d = drag.current;
    if (!d || d.pointerId !== e.pointerId) return null;
    drag.current = null;
    return d;
  };
  const commit = (d: Drag) => {
    if (!props.onPreview) return;
    setLocal(null);
    if (dragChanged(d.start, d.value)) props.onCommit(d.value);
  };
  return { shown: local ?? value, begin, onMove, finish, commit };
}

export interface FaderProps {
  value: number;
  max: number;
  label: string;
  /** Called on every move of a strip with preview; strips without it commit on every move. */
  onPreview?: (v: number) => void;
  onCancel?: () => void;
  onCommit: (v: number) => void;
}

export function Fader(props: FaderProps) {
  const max = props.max;
  const { shown, begin, onMove, finish, commit } = useValueDrag(props.value, props, (d, e) =>
    faderDragValue(d.start, e.clientY - d.y, max, d.fine),
  );
  const onDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    (e.currentTarget as HTMLElement).focus();
    begin(e);
  };
  const onUp = (e: PointerEvent) => {
    const d = finish(e);
    if (d) commit(d);
  };
  const onKey = (e: KeyboardEvent) => {
    const v = faderKeyValue(props.value, e.key, e.shiftKey, max);
    if (v === undefined) return;
    e.preventDefault();
    e.stopPropagation();
    props.onCommit(v);
  };
  const frac = Math.min(1, Math.max(0, shown / max));
  return (
    <div
      class="mx-fader"
      role="slider"
      tabIndex={0}
      aria-label={props.label}
      aria-orientation="vertical"
      aria-valuemin={0}
      aria-valuemax={Math.round(100 * max)}
      aria-valuenow={faderSliderValue(shown, max)}
      aria-valuetext={`${gainText(shown)} dB`}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={onUp}
      onKeyDown={onKey}
    >
      <span class="mx-fader-track" />
      <span class="mx-fader-unity" style={{ bottom: `${(100 / max).toFixed(3)}%` }} />
      <span class="mx-fader-knob" style={{ bottom: `${(frac * 100).toFixed(3)}%` }} />
    </div>
  );
}

/** A text field that shows `text`, commits on Enter or leaving it, and restores on Escape. */
function CommitField(props: {
  class: string;
  text: string;
  label: string;
  title?: string;
  onCommit: (text: string) => void;
  inputRef?: { current: HTMLInputElement | null };
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const skipBlur = useRef(false);
  return (
    <input
      ref={props.inputRef}
      class={props.class}
      type="text"
      spellcheck={false}
      aria-label={props.label}
      title={props.title}
      value={draft ?? props.text}
      onFocus={() => setDraft(props.text)}
      onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value)}
      onKeyDown={(e) => {
        e.stopPropagation();
        const el = e.currentTarget as HTMLInputElement;
        if (e.key === "Enter") {
          e.preventDefault();
          props.onCommit(el.value);
          setDraft(null);
          skipBlur.current = true;
          el.blur();
        } else if (e.key === "Escape") {
          e.preventDefault();
          setDraft(null);
          skipBlur.current = true;
          el.blur();
        }
      }}
      onBlur={(e) => {
        if (!skipBlur.current && draft !== null) props.onCommit((e.currentTarget as HTMLInputElement).value);
        skipBlur.current = false;
        setDraft(null);
      }}
    />
  );
}

export function DbField(props: { value: number; max: number; label: string; onCommit: (v: number) => void }) {
  return (
    <CommitField
      class="mx-db"
      text={gainText(props.value)}
      label={props.label}
      onCommit={(text) => {
        const g = typedGain(text, props.max);
        if (g !== undefined) props.onCommit(g);
      }}
    />
  );
}

export interface PanProps {
  pan: number;
  label: string;
  onPreview?: (v: number) => void;
  onCancel?: () => void;
  onCommit: (v: number) => void;
}

export function PanControl(props: PanProps) {
  const field = useRef<HTMLInputElement | null>(null);
  const { shown, begin, onMove, finish, commit } = useValueDrag(props.pan, props, (d, e) =>
    panDragValue(d.start, e.clientX - d.x, e.clientY - d.y, d.fine),
  );
  const onDown = (e: PointerEvent) => {
    if (e.button !== 0 || e.detail > 1) return;
    begin(e);
  };
  const onUp = (e: PointerEvent) => {
    const d = finish(e);
    if (!d) return;
    if (!d.moved) {
      field.current?.focus();
      field.current?.select();
      return;
    }
    commit(d);
  };
  return (
    <div class="mx-pan" title={t("track.panLabel")}>
      <div
        class="mx-pan-track"
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerCancel={onUp}
        onDblClick={() => props.onCommit(0)}
      >
        <span class="mx-pan-dot" style={{ left: `${panDotPercent(shown)}%` }} />
      </div>
      <CommitField
        class="mx-pan-text"
        inputRef={field}
        text={panText(shown)}
        label={props.label}
        title={t("track.panLabel")}
        onCommit={(text) => {
          const p = parsePan(text);
          if (p !== undefined) props.onCommit(p);
        }}
      />
    </div>
  );
}

/**
 * A meter that follows its level signal by setting its bar's height directly: a meter update
 * costs one style write, never a render of the strip or of the meter.
 */
export function Meter(props: { level: ReadonlySignal<number> }) {
  const box = useRef<HTMLSpanElement>(null);
  const fill = useRef<HTMLSpanElement>(null);
  const level = props.level;
  useEffect(
    () =>
      effect(() => {
        const { pct, clip, over } = meterShape(level.value);
        if (fill.current) fill.current.style.height = `${pct}%`;
        box.current?.classList.toggle("clip", clip);
        box.current?.classList.toggle("over", over);
      }),
    [level],
  );
  return (
    <span class="mx-meter" ref={box}>
      <span class="mx-meter-fill" ref={fill} style={{ height: "0%" }} />
    </span>
  );
}

/** The send's dB field: the same format as the fader's. */
export function SendField(props: { gain: number; label: string; onCommit: (g: number) => void }) {
  return (
    <CommitField
      class="mx-send-db"
      text={gainText(props.gain)}
      label={props.label}
      onCommit={(text) => {
        const g = typedGain(text, 2);
        if (g !== undefined) props.onCommit(g);
      }}
    />
  );
}
