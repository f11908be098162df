// The rack's horizontal slider ("fx-slider"): label, track with a filled part from zero, a tick
// at the default, and the value text. Drag, arrow keys, Home and End; double-click resets.

import { useRef } from "preact/hooks";
import { t } from "../platform/i18n";
import { capturePointer } from "../platform/dragSession";
import { sliderDragValue, sliderGeometry, sliderKeyValue, sliderText } from "./rack";

export interface FxSliderProps {
  label: string;
  value: number;
  min: number;
  max: number;
  unit?: string;
  def?: number;
  disabled?: boolean;
  onChange: (v: number) => void;
}

export function FxSlider(props: FxSliderProps) {
  const { value, min, max } = props;
  const drag = useRef<{ id: number; x: number; start: number; width: number } | null>(null);
  const g = sliderGeometry(value, min, max);
  const tick = props.def === undefined ? null : sliderGeometry(props.def, min, max).thumb;
  const set = (v: number) => {
    if (!props.disabled && v !== value) props.onChange(v);
  };
  return (
    <div class={`fx-slider ${props.disabled ? "disabled" : ""}`}>
      <span class="fx-label">{props.label}</span>
      <div
        class="fx-track"
        role="slider"
        tabIndex={props.disabled ? -1 : 0}
        aria-label={props.label}
        aria-valuemin={min}
        aria-valuemax={max}
        aria-valuenow={value}
        aria-valuetext={sliderText(value, props.unit)}
        aria-disabled={props.disabled}
        title={props.def === undefined ? undefined : t("rack.resetHint")}
        onPointerDown={(e) => {
          if (props.disabled || e.button !== 0) return;
          const el = e.currentTarget as HTMLElement;
          el.focus();
          capturePointer(el, e.pointerId);
          drag.current = {
            id: e.pointerId,
            x: e.clientX,
            start: value,
            width: el.getBoundingClientRect().width,
          };
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          if (!d || d.id !== e.pointerId) return;
          set(sliderDragValue(d.start, e.clientX - d.x, d.width, min, max));
        }}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
        onDblClick={() => props.def !== undefined && set(props.def)}
        onKeyDown={(e) => {
          const v = sliderKeyValue(value, e.key, e.shiftKey, min, max);
          if (v === undefined) return;
          e.preventDefault();
          e.stopPropagation();
          set(v);
        }}
      >
        <span
          class="fx-fill"
          style={{ left: `${g.fillFrom * 100}%`, width: `${(g.fillTo - g.fillFrom) * 100}%` }}
        />
        {tick !== null && <span class="fx-tick" style={{ left: `${tick * 100}%` }} />}
        <span class="fx-thumb" style={{ left: `${g.thumb * 100}%` }} />
      </div>
      <span class="fx-value">{sliderText(value, props.unit)}</span>
    </div>
  );
}
