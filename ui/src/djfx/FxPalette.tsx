// The palette of DJ transitions: where the effect goes (clip edge, at a time, across the
// selection) and the presets in two groups, "take a song out" and "bring the next one in".
// Choosing a card places the preset on the remembered clip. Loaded on first use.

import { DJ_PRESETS, selOverlaps, type DjPreset, type PlaceMode } from "../document/djPlacement";
import type { DjFxKind } from "../document/model";
import { Seg } from "../platform/controls";
import { t } from "../platform/i18n";
import { ModalCard } from "../platform/modal";
import { edgeText } from "../document/timeText";
import type { TimeSel } from "../document/timeSel";
import type { PaletteState } from "./flow";
import "../styles/djfx.css";

export const KIND_GLYPH: Record<DjFxKind, string> = {
  filter: "◢",
  loop: "↻",
  echo: "≋",
  gate: "⋮",
  tapeStop: "▽",
  spinBack: "↺",
  reverse: "⇆",
};

/** A kind's glyph; entries are drawn mirrored, downward filters flipped. */
export function Glyph(props: { kind: DjFxKind; entry?: boolean; up?: boolean }) {
  const flip = props.kind === "filter" && props.up === false;
  const cls = `fx-glyph ${props.entry ? "mirror" : ""} ${flip ? "down" : ""}`;
  return (
    <span class={cls} aria-hidden="true">
      {KIND_GLYPH[props.kind]}
    </span>
  );
}

export interface FxPaletteProps {
  state: PaletteState;
  clipName: string;
  clipStart: number;
  clipEnd: number;
  timeSel: TimeSel | null;
  onMode(mode: PlaceMode): void;
  onChoose(preset: DjPreset): void;
  onClose(): void;
}

export default function FxPalette(props: FxPaletteProps) {
  const { state } = props;
  const rangeOk = selOverlaps(props.timeSel, props.clipStart, props.clipEnd);
  const mode: PlaceMode = state.mode === "range" && !rangeOk ? "edge" : state.mode;
  const atKey =
    state.origin === "click"
      ? "djfx.placeAtClick"
      : state.origin === "playhead"
        ? "djfx.placeAtPlayhead"
        : "djfx.placeAtClipStart";
  const options: { value: PlaceMode; label: string }[] = [
    { value: "edge", label: t("djfx.placeEdge") },
    { value: "at", label: t(atKey, { at: edgeText(state.at) }) },
  ];
  if (rangeOk) options.push({ value: "range", label: t("djfx.placeRange") });
  const group = (g: "out" | "in") => (
    <section class="fxp-group" data-group={g}>
      <h3>
        {t(g === "out" ? "djfx.groupOut" : "djfx.groupIn")}
        {mode === "edge" && ` — ${t(g === "out" ? "djfx.atEnd" : "djfx.atStart")}`}
      </h3>
      <div class="fxp-cards">
        {DJ_PRESETS.filter((p) => p.group === g).map((p) => (
          <button key={p.id} class="fxp-card" data-preset={p.id} onClick={() => props.onChoose(p)}>
            <Glyph kind={p.kind} entry={p.entry} up={p.up} />
            <span class="fxp-name">{t("djfx.preset." + p.id)}</span>
            <span class="fxp-desc">{t("djfx.presetDesc." + p.id)}</span>
          </button>
        ))}
      </div>
    </section>
  );
  return (
    <ModalCard name="dj-fx" label={t("djfx.paletteTitle")} onClose={props.onClose} class="fx-palette">
      <header class="fxp-head">
        <div>
          <h2>{t("djfx.paletteTitle")}</h2>
          <div class="fxp-on">{t("djfx.paletteOn", { clip: props.clipName })}</div>
        </div>
        <button
          class="fxp-close"
          title={t("common.close")}
          aria-label={t("common.close")}
          onClick={props.onClose}
        >
          ×
        </button>
      </header>
      <div class="fxp-mode">
        <span>{t("djfx.placeLabel")}</span>
        <Seg value={mode} options={options} onChange={props.onMode} label={t("djfx.placeLabel")} />
      </div>
      {group("out")}
      {group("in")}
      <footer class="fxp-foot">{t("djfx.paletteFoot")}</footer>
    </ModalCard>
  );
}
