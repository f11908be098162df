// The transport bar under the timeline: master meters with peak holds and the clip lamp, the
// loudness readout, the transport buttons, the solo indicator, the time, snapping and the zoom
// controls, with the automation write switch. The meters read their own signals, so a meter
// update redraws only the meters.

import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../platform/icons";
import { t, tr as textRef } from "../platform/i18n";
import { prefs } from "../platform/prefs";
import { readExportPreset } from "../platform/settings";
import { useOverlay } from "../platform/modal";
import { runCommand } from "../commands/run";
import { showToast } from "../platform/toast";
import { automationWrite, toggleAutomationWrite } from "../audio/automationWrite";
import type { Timeline } from "./timeline";
import { sliderPosition, sliderZoom, spanText } from "./viewMath";
import { CLIP_PEAK, HOT_PEAK, lufsText, peakText, transportTime } from "../audio/transport";
import type { SnapCats } from "../platform/settings";

function MeterRow({ label, level, peak }: { label: string; level: number; peak: number }) {
  return (
    <>
      <span>{label}</span>
      <span class="meter-bar">
        <span class="meter-fill" style={{ transform: `scaleX(${Math.min(1, Math.max(0, level))})` }} />
        <span
          class={`meter-peak ${peak >= HOT_PEAK ? "hot" : ""}`}
          style={{ left: `calc(${Math.min(1, peak) * 100}% - 2px)` }}
        />
      </span>
    </>
  );
}

function Meters({ tl }: { tl: Timeline }) {
  const m = tl.transport.meter.value;
  const lit = m.pl >= CLIP_PEAK || m.pr >= CLIP_PEAK;
  const over = m.pl > 1 || m.pr > 1;
  return (
    <div class="group">
      <div class="meters" data-testid="master-meters">
        <MeterRow label="L" level={m.l} peak={m.pl} />
        <MeterRow label="R" level={m.r} peak={m.pr} />
      </div>
      <span
        class={`clip-lamp ${lit ? "lit" : ""} ${over ? "over" : ""}`}
        title={t(over ? "transport.over" : "transport.clip")}
        data-testid="clip-lamp"
      />
      <span class="peak-readout" data-testid="peak-readout">
        {peakText(m)} dB
      </span>
    </div>
  );
}

function Loudness({ tl }: { tl: Timeline }) {
  const i = tl.transport.lufsI.value;
  const s = tl.transport.lufsS.value;
  const preset = readExportPreset();
  return (
    <div class="lufs" title={t("transport.lufsTitle", { s: lufsText(s) })} data-testid="lufs">
      <span>{lufsText(i)} LUFS</span>
      <small>
        {t("transport.integrated")}
        {preset.normalize ? " " + t("transport.target", { lufs: preset.targetLufs }) : ""}
      </small>
    </div>
  );
}

const SNAP_CATS: [keyof SnapCats, string][] = [
  ["clips", "snap.clips"],
  ["markers", "snap.markers"],
  ["playhead", "snap.playhead"],
  ["seconds", "snap.seconds"],
];

/** The snap menu: the switch, the four categories and the project's beat grid. */
function SnapMenu({ tl, onClose }: { tl: Timeline; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useOverlay("snap-menu", "popup");
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [onClose]);
  const cats = tl.interaction.snapCats.value;
  const tempo = tl.core.doc.value.tempo;
  const check = (on: boolean) => <span class="check">{on ? "✓" : ""}</span>;
  return (
    <div ref={ref} class="popup-menu snap-menu" role="menu" aria-label={t("snap.title")}>
      <button
        role="menuitemcheckbox"
        aria-checked={prefs.snap.value}
        class="menu-item"
        onClick={() => runCommand("snap")}
      >
        {check(prefs.snap.value)}
        {t("cmd.snap")}
      </button>
      <div class="menu-heading">{t("snap.to")}</div>
      {SNAP_CATS.map(([cat, key]) => (
        <button
          key={cat}
          role="menuitemcheckbox"
          aria-checked={cats[cat]}
          class="menu-item"
          onClick={() => tl.interaction.setSnapCat(cat, !cats[cat])}
        >
          {check(cats[cat])}
          {t(key)}
        </button>
      ))}
      <div class="menu-sep" role="separator" />
      <button
        role="menuitemcheckbox"
        aria-checked={tempo.enabled}
        class="menu-item"
        onClick={() =>
          tl.core.edit((d) => ({ ...d, tempo: { ...d.tempo, enabled: !d.tempo.enabled } }), {
            label: "history.tempo",
            coalesceKey: "tempo",
          })
        }
      >
        {check(tempo.enabled)}
        {t("snap.grid")}
      </button>
    </div>
  );
}

function ZoomSlider({ tl }: { tl: Timeline }) {
  const view = tl.view;
  const lim = view.limits.value;
  const p = sliderPosition(view.zoom.value, lim);
  const ref = useRef<HTMLDivElement>(null);
  const setFromX = (clientX: number) => {
    const r = ref.current!.getBoundingClientRect();
    const pos = (clientX - r.left) / Math.max(1, r.width);
    view.zoomAround(sliderZoom(pos, lim) / view.zoom.peek(), tl.transport.playhead.peek());
  };
  const step = (d: number) =>
    view.zoomAround(sliderZoom(p + d, lim) / view.zoom.peek(), tl.transport.playhead.peek());
  return (
    <div
      ref={ref}
      class="zoom-slider"
      role="slider"
      tabIndex={0}
      aria-label={t("transport.zoomLevel")}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(100 * p)}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        ref.current!.setPointerCapture(e.pointerId);
        setFromX(e.clientX);
      }}
      onPointerMove={(e) => {
        if (ref.current!.hasPointerCapture(e.pointerId)) setFromX(e.clientX);
      }}
      onKeyDown={(e) => {
        if (e.key === "ArrowRight" || e.key === "ArrowUp") step(0.05);
        else if (e.key === "ArrowLeft" || e.key === "ArrowDown") step(-0.05);
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <span class="knob" style={{ left: `${p * 100}%` }} />
    </div>
  );
}

function Time({ tl }: { tl: Timeline }) {
  // The time follows the gliding playhead while playing.
  const [, tick] = useState(0);
  const playing = tl.transport.playing.value;
  useEffect(() => {
    if (!playing) return;
    let raf = 0;
    const loop = () => {
      tick((n) => n + 1);
      raf = requestAnimationFrame(loop);
    };
    raf = requestAnimationFrame(loop);
    return () => cancelAnimationFrame(raf);
  }, [playing]);
  const now = playing ? tl.playheadNow() : tl.transport.playhead.value;
  return (
    <span class="time" data-testid="transport-time">
      {transportTime(now)} <span class="total">/ {transportTime(tl.view.duration.value)}</span>
    </span>
  );
}

export function TransportBar({ tl }: { tl: Timeline }) {
  const tr = tl.transport;
  const view = tl.view;
  const [snapMenu, setSnapMenu] = useState(false);
  const playing = tr.playing.value;
  const follow = view.followState();
  const soloed = tl.core.doc.value.tracks.filter((x) => x.solo).length;
  const followTitle =
    follow === "on"
      ? "transport.followOn"
      : follow === "paused"
        ? "transport.followResume"
        : "transport.followOff";
  const span = (view.width.value ?? 0) / view.zoom.value;
  return (
    <div class="transport">
      <Meters tl={tl} />
      <Loudness tl={tl} />
      <div class="group">
        <button
          title={t("transport.toStart")}
          aria-label={t("transport.toStart")}
          onClick={() => tr.toStart()}
        >
          <Icon name="skipBack" size={16} />
        </button>
        <button
          class="play"
          title={t("transport.playPause")}
          aria-label={t(playing ? "transport.pause" : "transport.play")}
          data-testid="play"
          onClick={() => void tr.togglePlay()}
        >
          <Icon name={playing ? "pause" : "play"} size={16} />
        </button>
        <button title={t("transport.stop")} aria-label={t("transport.stop")} onClick={() => void tr.stop()}>
          <Icon name="stop" size={16} />
        </button>
        <button
          title={t("transport.loopSelection")}
          aria-label={t("transport.loopSelection")}
          aria-pressed={tr.loopSelection.value}
          onClick={() => runCommand("loop-selection")}
        >
          <Icon name="loop" size={16} />
        </button>
        <button
          class={follow === "paused" ? "paused" : ""}
          title={t(followTitle)}
          aria-label={t("transport.follow")}
          aria-pressed={follow === "on"}
          onClick={() => view.toggleFollow()}
        >
          <Icon name="follow" size={16} />
        </button>
      </div>
      {soloed > 0 && (
        <button
          class="solo"
          title={t("transport.clearSolo")}
          onClick={() =>
            tl.core.edit(
              (d) => ({ ...d, tracks: d.tracks.map((x) => (x.solo ? { ...x, solo: false } : x)) }),
              { label: "history.solo" },
            )
          }
        >
          {t("transport.soloActive", { n: soloed })}
        </button>
      )}
      <Time tl={tl} />
      <div class="spacer" />
      <button
        class="write"
        title={t("transport.writeTitle")}
        aria-label={t("transport.write")}
        aria-pressed={automationWrite.value}
        data-testid="automation-write"
        onClick={() => toggleAutomationWrite((key) => showToast(textRef(key)))}
      >
        <span class="write-dot" />
        <span>{t("transport.write")}</span>
      </button>
      <span class="menu-wrap">
        <button
          title={t("transport.snapTitle")}
          aria-label={t("transport.snap")}
          aria-pressed={prefs.snap.value}
          onClick={() => runCommand("snap")}
          onContextMenu={(e) => {
            e.preventDefault();
            setSnapMenu(true);
          }}
        >
          <Icon name="magnet" size={16} />
        </button>
        {snapMenu && <SnapMenu tl={tl} onClose={() => setSnapMenu(false)} />}
      </span>
      <div class="group">
        <button
          aria-label={t("transport.zoomOut")}
          onClick={() => view.zoomAround(1 / 1.3, tr.playhead.peek())}
        >
          −
        </button>
        <ZoomSlider tl={tl} />
        <button aria-label={t("transport.zoomIn")} onClick={() => view.zoomAround(1.3, tr.playhead.peek())}>
          +
        </button>
        <span class="in-view" title={t("transport.inViewHint")}>
          {spanText(span)}
        </span>
        <button title={`${t("transport.fit")} (0)`} onClick={() => runCommand("fit-timeline")}>
          <Icon name="fit" size={16} />
          <span>{t("transport.fitShort")}</span>
        </button>
      </div>
    </div>
  );
}
