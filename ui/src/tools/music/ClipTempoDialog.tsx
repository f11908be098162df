// The clip-tempo dialog, loaded the first time it opens: current BPM, new BPM and length change
// in percent, each rewriting the other; the result line or why there is none; Enter in the new
// BPM or percentage, or the apply button, stretches the clip.

import { useEffect, useRef, useState } from "preact/hooks";
import { findClip } from "../../document/clipEdit";
import { t } from "../../platform/i18n";
import { ModalCard } from "../../platform/modal";
import { applyClipTempo, type MusicHost } from "./flows";
import { bpmForPercent, dialogLine, oneDecimalText, percentFor, readDialog } from "./tempo";
import "./clipTempo.css";

interface Props {
  host: MusicHost;
  clipId: string;
  onClose: () => void;
}

function NumberRow(props: {
  label: string;
  hint?: string;
  min: number;
  max: number;
  value: string;
  onInput: (v: string) => void;
  onEnter?: () => void;
  inputRef?: { current: HTMLInputElement | null };
  name: string;
}) {
  return (
    <label class="ct-row">
      <span class="ct-label">
        {t(props.label)}
        {props.hint && <span class="ct-hint">{t(props.hint)}</span>}
      </span>
      <input
        ref={props.inputRef}
        class="ct-input mono"
        name={props.name}
        type="text"
        inputMode="decimal"
        data-min={props.min}
        data-max={props.max}
        value={props.value}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && props.onEnter) {
            e.preventDefault();
            props.onEnter();
          }
        }}
      />
    </label>
  );
}

export default function ClipTempoDialog({ host, clipId, onClose }: Props) {
  const clip = findClip(host.doc(), clipId)?.clip;
  const fallback = clip?.detectedBpm ?? host.doc().tempo.bpm;
  const start = oneDecimalText(fallback);
  const [from, setFrom] = useState(start);
  const [to, setTo] = useState(start);
  const [pct, setPct] = useState("0");
  const target = useRef<HTMLInputElement>(null);
  useEffect(() => {
    target.current?.focus();
    target.current?.select();
  }, []);
  if (!clip) return null;
  const reading = readDialog(from, to, fallback);
  const line = dialogLine(reading, clip.dur);
  const apply = () => {
    const ratio = reading.ratio;
    if (ratio === undefined) return;
    onClose();
    void applyClipTempo(host, clipId, reading.to, ratio);
  };
  return (
    <ModalCard name="clip-tempo" label={t("cliptempo.title")} onClose={onClose} class="ct-card">
      <div class="modal-head">
        <h2>{t("cliptempo.title")}</h2>
      </div>
      <div class="modal-body">
        <p class="ct-intro">{t("cliptempo.hint", { name: clip.name })}</p>
        <NumberRow
          name="from"
          label="cliptempo.from"
          hint="cliptempo.fromHint"
          min={20}
          max={400}
          value={from}
          onInput={(v) => {
            setFrom(v);
            setPct(percentFor(readDialog(v, to, fallback).ratio));
          }}
        />
        <NumberRow
          name="target"
          label="cliptempo.target"
          min={20}
          max={400}
          value={to}
          inputRef={target}
          onInput={(v) => {
            setTo(v);
            setPct(percentFor(readDialog(from, v, fallback).ratio));
          }}
          onEnter={apply}
        />
        <NumberRow
          name="percent"
          label="cliptempo.percent"
          min={-50}
          max={100}
          value={pct}
          onInput={(v) => {
            setPct(v);
            const next = bpmForPercent(reading.from, v);
            if (next !== null) setTo(next);
          }}
          onEnter={apply}
        />
        <div class="ct-result" role="status">
          {line.kind === "result"
            ? t("cliptempo.result", { pct: line.pct, len: line.len })
            : t(line.kind === "tooFar" ? "cliptempo.tooFar" : "cliptempo.enterBpm")}
        </div>
        {line.kind === "result" && line.audible && <div class="ct-warn">{t("cliptempo.audible")}</div>}
      </div>
      <div class="modal-foot">
        <button class="btn" onClick={onClose}>
          {t("common.cancel")}
        </button>
        <button class="btn accent ct-apply" disabled={reading.ratio === undefined} onClick={apply}>
          {t("cliptempo.apply")}
        </button>
      </div>
    </ModalCard>
  );
}
