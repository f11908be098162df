// The recording's controls: the toolbar's record group (record button with the elapsed time,
// Punch) and the banner with the live status while recording.

import { useEffect, useRef } from "preact/hooks";
import { t } from "../platform/i18n";
import { Icon } from "../platform/icons";
import { wholeClockText } from "../document/timeText";
import {
  deviceName,
  elapsedSec,
  punchMode,
  recStatus,
  recording,
  toggleRecording,
  togglePunch,
} from "./recording";

export function RecordGroup(props: { hasRange: boolean }) {
  const on = recording.value;
  const punchUsable = punchMode.value || props.hasRange;
  return (
    <>
      <button
        class={`tb-btn rec ${on ? "rec-on" : ""}`}
        title={t(on ? "app.stopRecording" : "app.recordFromMic")}
        aria-pressed={on}
        onClick={() => void toggleRecording()}
      >
        <Icon name="mic" />
        <span>{on ? `REC ${wholeClockText(elapsedSec.value)}` : t("cmd.record")}</span>
      </button>
      <button
        class={`tb-btn punch ${punchMode.value ? "on" : ""} ${punchUsable ? "" : "inert"}`}
        aria-pressed={punchMode.value}
        title={t(props.hasRange ? "app.punchHint" : "app.punchNeedsRange")}
        onClick={togglePunch}
      >
        {t("app.punch")}
      </button>
    </>
  );
}

function Wave({ bins }: { bins: readonly number[] }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = ref.current;
    if (!c) return;
    const dpr = window.devicePixelRatio || 1;
    const w = c.clientWidth;
    const h = c.clientHeight;
    c.width = Math.round(w * dpr);
    c.height = Math.round(h * dpr);
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    if (bins.length === 0) return;
    ctx.fillStyle = "rgba(240, 120, 110, 0.92)";
    const step = w / bins.length;
    const bw = Math.max(1, step - 0.4);
    const half = h / 2;
    bins.forEach((b, i) => {
      const bh = Math.max(0.5, b * (half - 1));
      ctx.fillRect(i * step, half - bh, bw, bh * 2);
    });
  }, [bins]);
  return <canvas ref={ref} class="rec-wave" />;
}

export function RecBanner() {
  if (!recording.value) return null;
  const st = recStatus.value;
  const peak = st?.peak ?? 0;
  return (
    <div class="rec-banner" role="status" aria-live="polite">
      <span class="rec-dot" />
      <b class="rec-label">{t("rec.recording")}</b>
      <span class="rec-time">{wholeClockText(st?.durationSec ?? elapsedSec.value)}</span>
      {deviceName.value && <span class="rec-device">{deviceName.value}</span>}
      <Wave bins={st?.overview ?? []} />
      <span class={`rec-level ${peak >= 0.99 ? "clip" : ""}`}>
        <span class="rec-level-fill" style={{ width: `${Math.min(100, peak * 100)}%` }} />
      </span>
    </div>
  );
}
