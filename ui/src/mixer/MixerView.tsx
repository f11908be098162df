// The mixer: one channel strip per track, one per bus, a button for a new bus, and the master
// strip at the right end. It edits the mix fields of the document through its callbacks and
// previews track and master moves live while a control is dragged. Loaded on first use.

import type { ReadonlySignal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import type { Bus, Track } from "../document/model";
import { SEND_GAIN_MAX, TRACK_VOL_MAX } from "../document/model";
import { t } from "../platform/i18n";
import type { MixerActions } from "./actions";
import { DbField, Fader, Meter, PanControl, SendField } from "./controls";
import { sendValue, toggledBusReverb, withOutput, withSend } from "./mix";
import "../styles/mixer.css";

/** Where the strips read their meter levels; each level is its own signal. */
export interface MeterSource {
  trackLevel(trackId: string): ReadonlySignal<number>;
  master: ReadonlySignal<number>;
}

export interface MixerViewProps {
  tracks: readonly Track[];
  buses: readonly Bus[];
  masterGain: number;
  meters: MeterSource;
  actions: MixerActions;
  onClose: () => void;
}

function StripName(props: { name: string; color: string }) {
  return (
    <div class="mx-name" style={{ color: props.color }} title={props.name}>
      {props.name}
    </div>
  );
}

function Lit(props: { on: boolean; label: string; title?: string; onClick: () => void; class?: string }) {
  return (
    <button
      class={`mx-btn ${props.class ?? ""} ${props.on ? "on" : ""}`}
      aria-pressed={props.on}
      title={props.title}
      onClick={props.onClick}
    >
      {props.label}
    </button>
  );
}

function TrackStrip(props: {
  track: Track;
  index: number;
  buses: readonly Bus[];
  meters: MeterSource;
  actions: MixerActions;
}) {
  const { track, index, actions } = props;
  const change = (next: Track) => actions.onTrack(next);
  const level = useMemo(() => props.meters.trackLevel(track.id), [props.meters, track.id]);
  return (
    <section class="mx-strip" data-track={track.id} aria-label={track.name}>
      <StripName name={track.name} color={track.color} />
      <div class="mx-body">
        <Fader
          value={track.vol}
          max={TRACK_VOL_MAX}
          label={track.name}
          onPreview={(gain) => actions.onPreviewTrackMix(index, { gain })}
          onCancel={() => actions.onCancelTrackMixPreview(index)}
          onCommit={(vol) => change({ ...track, vol })}
        />
        <Meter level={level} />
      </div>
      <DbField
        value={track.vol}
        max={TRACK_VOL_MAX}
        label={`${track.name} dB`}
        onCommit={(vol) => change({ ...track, vol })}
      />
      <PanControl
        pan={track.pan}
        label={`${track.name} pan`}
        onPreview={(pan) => actions.onPreviewTrackMix(index, { pan })}
        onCancel={() => actions.onCancelTrackMixPreview(index)}
        onCommit={(pan) => change({ ...track, pan })}
      />
      <div class="mx-row">
        <Lit on={track.mute} label="M" class="mute" onClick={() => change({ ...track, mute: !track.mute })} />
        <Lit on={track.solo} label="S" class="solo" onClick={() => change({ ...track, solo: !track.solo })} />
      </div>
      <select
        class="select mx-route"
        aria-label={t("mixer.output")}
        title={t("mixer.output")}
        value={track.outputBusId ?? ""}
        onChange={(e) => change(withOutput(track, (e.currentTarget as HTMLSelectElement).value))}
      >
        <option value="">{t("mixer.master")}</option>
        {props.buses.map((b) => (
          <option key={b.id} value={b.id}>
            {b.name}
          </option>
        ))}
      </select>
      {props.buses.map((b) => {
        const gain = sendValue(track, b.id);
        return (
          <div key={b.id} class="mx-send" title={t("mixer.sendHint", { name: b.name })}>
            <span class="mx-send-tag" style={{ color: b.color }}>
              S
            </span>
            <input
              type="range"
              min={0}
              max={SEND_GAIN_MAX}
              step={0.01}
              value={gain}
              aria-label={t("mixer.sendHint", { name: b.name })}
              onInput={(e) =>
                change(withSend(track, b.id, Number((e.currentTarget as HTMLInputElement).value)))
              }
            />
            <SendField
              gain={gain}
              label={`${b.name} dB`}
              onCommit={(g) => change(withSend(track, b.id, g, true))}
            />
          </div>
        );
      })}
    </section>
  );
}

function BusStrip(props: { bus: Bus; actions: MixerActions }) {
  const { bus, actions } = props;
  const change = (next: Bus) => actions.onBus(next);
  return (
    <section class="mx-strip bus" data-bus={bus.id} aria-label={bus.name}>
      <StripName name={bus.name} color={bus.color} />
      <div class="mx-body">
        <Fader
          value={bus.vol}
          max={TRACK_VOL_MAX}
          label={bus.name}
          onCommit={(vol) => change({ ...bus, vol })}
        />
      </div>
      <DbField
        value={bus.vol}
        max={TRACK_VOL_MAX}
        label={`${bus.name} dB`}
        onCommit={(vol) => change({ ...bus, vol })}
      />
      <PanControl pan={bus.pan} label={`${bus.name} pan`} onCommit={(pan) => change({ ...bus, pan })} />
      <div class="mx-row">
        <Lit on={bus.mute} label="M" class="mute" onClick={() => change({ ...bus, mute: !bus.mute })} />
        <Lit
          on={bus.reverb?.enabled ?? false}
          label="RV"
          class="rv"
          title={t("mixer.busReverb")}
          onClick={() => change(toggledBusReverb(bus))}
        />
      </div>
      <button class="mx-remove" title={t("mixer.removeBus")} onClick={() => actions.onRemoveBus(bus.id)}>
        ×
      </button>
    </section>
  );
}

function MasterStrip(props: { gain: number; meters: MeterSource; actions: MixerActions }) {
  const { actions } = props;
  const name = t("mixer.master");
  return (
    <section class="mx-strip master" aria-label={name}>
      <StripName name={name} color="var(--accent)" />
      <div class="mx-body">
        <Fader
          value={props.gain}
          max={2}
          label={name}
          onPreview={(g) => actions.onPreviewMasterGain(g)}
          onCancel={() => actions.onCancelMasterGainPreview()}
          onCommit={(g) => actions.onMasterGain(g)}
        />
        <Meter level={props.meters.master} />
      </div>
      <DbField value={props.gain} max={2} label={`${name} dB`} onCommit={(g) => actions.onMasterGain(g)} />
      <span class="mx-tag">{name}</span>
    </section>
  );
}

export default function MixerView(props: MixerViewProps) {
  return (
    <div class="mixer" role="region" aria-label={t("mixer.title")}>
      <header class="mx-head">
        <span class="mx-title">{t("mixer.title")}</span>
        <button
          class="mx-close"
          title={t("common.close")}
          aria-label={t("common.close")}
          onClick={props.onClose}
        >
          ×
        </button>
      </header>
      <div class="mx-strips">
        {props.tracks.map((tr, i) => (
          <TrackStrip
            key={tr.id}
            track={tr}
            index={i}
            buses={props.buses}
            meters={props.meters}
            actions={props.actions}
          />
        ))}
        {props.buses.map((b) => (
          <BusStrip key={b.id} bus={b} actions={props.actions} />
        ))}
        <button class="mx-add-bus" title={t("mixer.addBus")} onClick={() => props.actions.onAddBus()}>
          + {t("mixer.addBus")}
        </button>
        <div class="mx-spacer" />
        <MasterStrip gain={props.masterGain} meters={props.meters} actions={props.actions} />
      </div>
    </div>
  );
}
