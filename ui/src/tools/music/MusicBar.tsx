// The music bar above the timeline: beat grid switch, project BPM (with AUTO while detected),
// time signature, snap resolution, the bar position at the playhead, the selected clip's tempo
// with match and read-again, the transition lens and DJ palette buttons, and the waveform height.

import { useEffect, useState } from "preact/hooks";
import { hasCommand } from "../../platform/commandRegistry";
import { runCommand } from "../../commands/run";
import { findClip } from "../../document/clipEdit";
import { setTempo } from "../../document/ops";
import type { PageCore } from "../../document/store";
import type { Tempo } from "../../document/model";
import { t } from "../../platform/i18n";
import { prefs } from "../../platform/prefs";
import { timelineOf } from "../../commands/services";
import { lensPair } from "../lens/lens";
import { matchTempo, readBpm, type MusicHost } from "./flows";
import {
  SNAP_RESOLUTIONS,
  TIME_SIGNATURES,
  WAVE_SCALE_MAX,
  WAVE_SCALE_MIN,
  WAVE_SCALE_STEP,
  bpmFieldChange,
  positionText,
  roundWaveScale,
  waveScaleDown,
  waveScaleText,
  waveScaleUp,
} from "./tempo";
import "./music.css";

function changeTempo(core: PageCore, change: Partial<Tempo>, fromUser: boolean): void {
  core.edit((d) => setTempo(d, { change, fromUser }), { label: "history.tempo", coalesceKey: "tempo" });
}

function BpmField({ core, bpm }: { core: PageCore; bpm: number }) {
  const shown = bpm.toFixed(1);
  const [text, setText] = useState(shown);
  useEffect(() => setText(shown), [shown]);
  const commit = () => {
    const v = Number(text.replace(",", "."));
    if (text.trim() === "" || !Number.isFinite(v)) {
      setText(shown);
      return;
    }
    changeTempo(core, bpmFieldChange(v), true);
    setText(bpmFieldChange(v).bpm!.toFixed(1));
  };
  return (
    <input
      class="mb-bpm mono"
      type="number"
      min={40}
      max={240}
      step={0.1}
      value={text}
      aria-label={t("music.projectBpm")}
      title={t("music.projectBpm")}
      onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
      onChange={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") (e.currentTarget as HTMLInputElement).blur();
      }}
    />
  );
}

/** Apart from the bar, so the playhead redraws only this text. */
function Position({ core, tempo }: { core: PageCore; tempo: Tempo }) {
  return (
    <span class="mb-pos mono" title={t("music.positionHint")}>
      {positionText(timelineOf(core).transport.playhead.value, tempo)}
    </span>
  );
}

export function MusicBar({ core, host }: { core: PageCore; host: MusicHost }) {
  const tl = timelineOf(core);
  const doc = core.doc.value;
  const tempo = doc.tempo;
  const sel = tl.interaction.selection.value;
  const lastId = sel[sel.length - 1];
  const clip = lastId === undefined ? undefined : findClip(doc, lastId)?.clip;
  const scale = prefs.waveScale.value;
  const ready = lensPair(doc, sel) !== null;
  const signature = `${tempo.numerator}/${tempo.denominator}`;
  return (
    <div class="music-bar" role="toolbar" aria-label={t("music.beatgrid")}>
      <button
        class={`tb-btn mb-grid ${tempo.enabled ? "active" : ""}`}
        aria-pressed={tempo.enabled}
        title={t("music.gridHint")}
        onClick={() => changeTempo(core, { enabled: !tempo.enabled, gridChosen: true }, false)}
      >
        {t("music.beatgrid")}
      </button>
      <label class="mb-field">
        <span class="mb-label">BPM</span>
        <BpmField core={core} bpm={tempo.bpm} />
        {tempo.autoDetected && <span class="mb-auto">AUTO</span>}
      </label>
      <select
        class="select mb-select"
        aria-label={t("music.timeSignature")}
        title={t("music.timeSignature")}
        value={signature}
        onChange={(e) => {
          const ts = TIME_SIGNATURES.find((x) => x.text === (e.currentTarget as HTMLSelectElement).value);
          if (ts) changeTempo(core, { numerator: ts.numerator, denominator: ts.denominator }, true);
        }}
      >
        {!TIME_SIGNATURES.some((x) => x.text === signature) && <option value={signature}>{signature}</option>}
        {TIME_SIGNATURES.map((x) => (
          <option key={x.text} value={x.text}>
            {x.text}
          </option>
        ))}
      </select>
      <select
        class="select mb-select"
        aria-label={t("music.snapDivision")}
        title={t("music.snapDivision")}
        value={String(tempo.subdivision)}
        onChange={(e) =>
          changeTempo(core, { subdivision: Number((e.currentTarget as HTMLSelectElement).value) }, true)
        }
      >
        {SNAP_RESOLUTIONS.map((x) => (
          <option key={x.text} value={String(x.subdivision)}>
            {x.text}
          </option>
        ))}
      </select>
      <Position core={core} tempo={tempo} />
      <span class="mb-sep" />
      {clip?.detectedBpm !== undefined ? (
        <span class="mb-clip">
          <span class="mb-clip-bpm">{t("music.clipTempo", { bpm: Math.round(clip.detectedBpm) })}</span>
          <button class="tb-btn mb-match" onClick={() => void matchTempo(host)}>
            {t("music.matchTempo")}
          </button>
          <button class="tb-btn mb-again" title={t("music.analyzeAgain")} onClick={() => void readBpm(host)}>
            ↻
          </button>
        </span>
      ) : (
        <button class="tb-btn mb-analyze" onClick={() => void readBpm(host)}>
          {t("music.analyzeTempo")}
        </button>
      )}
      <button
        class={`tb-btn mb-transition ${ready ? "ready" : ""}`}
        title={t("music.transitionHint")}
        onClick={() => runCommand("transition-lens")}
      >
        {t("music.transition")}
      </button>
      <button class="tb-btn mb-dj" disabled={!hasCommand("dj-fx")} onClick={() => runCommand("dj-fx")}>
        {t("cmd.dj-fx")}
      </button>
      <span class="mb-spacer" />
      <span class="mb-wave">
        <button
          class="tb-btn mb-wave-btn"
          title={t("music.waveLower")}
          aria-label={t("music.waveLower")}
          onClick={() => (prefs.waveScale.value = waveScaleDown(scale))}
        >
          −
        </button>
        <input
          type="range"
          min={WAVE_SCALE_MIN}
          max={WAVE_SCALE_MAX}
          step={WAVE_SCALE_STEP}
          value={scale}
          aria-label={t("music.waveHigher")}
          onInput={(e) =>
            (prefs.waveScale.value = roundWaveScale(Number((e.currentTarget as HTMLInputElement).value)))
          }
        />
        <button
          class="tb-btn mb-wave-btn"
          title={t("music.waveHigher")}
          aria-label={t("music.waveHigher")}
          onClick={() => (prefs.waveScale.value = waveScaleUp(scale))}
        >
          +
        </button>
        <span class="mb-scale mono">{waveScaleText(scale)}</span>
      </span>
    </div>
  );
}
