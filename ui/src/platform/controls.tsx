// Small controls the dialogs share: a labelled row, a row of choice buttons and an on/off
// switch.

import type { ComponentChildren } from "preact";
import { t } from "./i18n";

export function Row(props: { label: string; hint?: string; children: ComponentChildren }) {
  return (
    <div class="set-row">
      <div class="set-label">{props.label}</div>
      <div class="set-control">
        {props.children}
        {props.hint && <div class="set-hint">{props.hint}</div>}
      </div>
    </div>
  );
}

export function Seg<T extends string>(props: {
  value: string;
  options: readonly { value: T; label: string; title?: string }[];
  onChange: (v: T) => void;
  disabled?: boolean;
  label: string;
}) {
  return (
    <div class="seg" role="group" aria-label={props.label}>
      {props.options.map((o) => (
        <button
          key={o.value}
          class={`seg-btn ${o.value === props.value ? "on" : ""}`}
          data-value={o.value}
          aria-pressed={o.value === props.value}
          title={o.title}
          disabled={props.disabled}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Toggle(props: {
  on: boolean;
  onChange: (on: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <label class="toggle">
      <input
        type="checkbox"
        checked={props.on}
        aria-label={props.label}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span>{t(props.on ? "common.on" : "common.off")}</span>
    </label>
  );
}
