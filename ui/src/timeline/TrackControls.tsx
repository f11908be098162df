// The controls of a track header: the name (double-click, Enter or F2 to rename), the mute,
// solo, record-arm and input-monitor buttons, the pan knob and field, the fader and its decibel
// field. Drags preview through the engine's track mix preview and commit one track settings
// change at the release; typed values commit on Enter or when the field is left.

import { automationWrite, takeFirstWrite } from "../audio/automationWrite";
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { gainText, panText, parseDb, parsePan, type Track } from "../document/model";
import {
  changeTrack,
  commitVolume,
  faderDrag,
  faderStep,
  panDrag,
  panStep,
  recordArm,
  toggleSolo,
} from "../document/trackOps";
import { soloOnly } from "../document/solo";
import { t, tr } from "../platform/i18n";
import { prefs } from "../platform/prefs";
import { showToast } from "../platform/toast";
import { renamingTrack } from "./editMenus";
import { automationLane } from "./curveLane";
import { cycleLane } from "../document/curves";
import type { Timeline } from "./timeline";

function settings(tl: Timeline, trackId: string, change: Partial<Track>): void {
  tl.core.edit((d) => changeTrack(d, { trackId, change }), {
    label: "history.trackSettings",
    coalesceKey: `history.trackSettings:${trackId}`,
  });
}

function setVolume(tl: Timeline, trackId: string, vol: number): void {
  const write = automationWrite.peek() && tl.transport.playing.peek();
  const at = tl.transport.playhead.peek();
  tl.core.edit((d) => commitVolume(d, { trackId, vol, write, t: at }), {
    label: "history.trackSettings",
    coalesceKey: `history.trackSettings:${trackId}`,
  });
  if (write && takeFirstWrite()) showToast(tr("transport.writeWritten"));
}

/** A text field that commits on Enter or blur, abandons on Escape and keeps keys to itself. */
function ValueField(props: {
  value: string;
  title: string;
  label: string;
  testId: string;
  commit: (text: string) => void;
}) {
  const [text, setText] = useState<string | null>(null);
  const done = useRef(false);
  return (
    <input
      class="trk-field"
      data-testid={props.testId}
      title={props.title}
      aria-label={props.label}
      value={text ?? props.value}
      onFocus={(e) => {
        done.current = false;
        e.currentTarget.select();
      }}
      onInput={(e) => setText(e.currentTarget.value)}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") e.currentTarget.blur();
        if (e.key === "Escape") {
          done.current = true;
          setText(null);
          e.currentTarget.blur();
        }
      }}
      onBlur={() => {
        if (!done.current && text !== null) props.commit(text);
        done.current = false;
        setText(null);
      }}
    />
  );
}

function NameField({ tl, track }: { tl: Timeline; track: Track }) {
  const ref = useRef<HTMLInputElement>(null);
  const [text, setText] = useState(track.name);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (save: boolean) => {
    if (renamingTrack.peek() !== track.id) return;
    renamingTrack.value = null;
    const name = text.trim();
    if (save && name && name !== track.name) settings(tl, track.id, { name });
  };
  return (
    <input
      ref={ref}
      class="trk-name-field"
      data-testid="track-name-field"
      aria-label={t("track.nameLabel")}
      value={text}
      onInput={(e) => setText(e.currentTarget.value)}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") finish(true);
        if (e.key === "Escape") finish(false);
      }}
      onBlur={() => finish(true)}
    />
  );
}

function panPos(pan: number): string {
  const n = Math.round(Math.abs(pan) * 100);
  if (n === 0) return t("track.panCenter");
  return t(pan > 0 ? "track.panRight" : "track.panLeft", { n });
}

/**
 * The step a focused header slider takes for a key: the pan knob Left/Right, the fader every
 * arrow (Right and Up raise), without Ctrl, Super or Alt. 0 for every other key, which the
 * slider leaves to the page's shortcuts.
 */
export function sliderKey(
  kind: "pan" | "fader",
  e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">,
): -1 | 0 | 1 {
  if (e.ctrlKey || e.metaKey || e.altKey) return 0;
  if (e.key === "ArrowRight" || (kind === "fader" && e.key === "ArrowUp")) return 1;
  if (e.key === "ArrowLeft" || (kind === "fader" && e.key === "ArrowDown")) return -1;
  return 0;
}

/** A header slider's keys: Escape ends its drag unchanged, its arrows step it, other keys go on. */
function onSliderKey(
  e: KeyboardEvent,
  kind: "pan" | "fader",
  dragging: boolean,
  cancel: () => void,
  step: (dir: 1 | -1, coarse: boolean) => void,
): void {
  if (e.key === "Escape" && dragging) {
    e.stopPropagation();
    cancel();
    return;
  }
  const dir = sliderKey(kind, e);
  if (!dir) return;
  e.preventDefault();
  e.stopPropagation();
  step(dir, e.shiftKey);
}

function PanKnob({ tl, track, index }: { tl: Timeline; track: Track; index: number }) {
  const [live, setLive] = useState<number | null>(null);
  const drag = useRef<{ x: number; y: number; pan: number } | null>(null);
  const pan = live ?? track.pan;
  const end = (commit: boolean) => {
    const d = drag.current;
    drag.current = null;
    tl.transport.clearTrackMixPreview(index);
    setLive(null);
    if (commit && d && live !== null && Math.abs(live - d.pan) > 1e-7) settings(tl, track.id, { pan: live });
  };
  return (
    <span
      class="trk-knob"
      role="slider"
      tabIndex={0}
      aria-label={t("track.panLabel")}
      aria-valuemin={-100}
      aria-valuemax={100}
      aria-valuenow={Math.round(pan * 100)}
      aria-valuetext={panPos(pan)}
      title={t("track.pan", { pos: panPos(pan) })}
      style={{ "--turn": `${pan * 135}deg` }}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.stopPropagation();
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = { x: e.clientX, y: e.clientY, pan: track.pan };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        const next = panDrag(d.pan, e.clientX - d.x, e.clientY - d.y, e.shiftKey);
        setLive(next);
        tl.transport.previewTrackMix(index, { pan: next });
      }}
      onPointerUp={() => end(true)}
      onPointerCancel={() => end(false)}
      onLostPointerCapture={() => drag.current && end(true)}
      onDblClick={() => track.pan !== 0 && settings(tl, track.id, { pan: 0 })}
      onKeyDown={(e) =>
        onSliderKey(
          e,
          "pan",
          !!drag.current,
          () => end(false),
          (dir, coarse) => settings(tl, track.id, { pan: panStep(track.pan, dir, coarse) }),
        )
      }
    />
  );
}

function Fader({ tl, track, index }: { tl: Timeline; track: Track; index: number }) {
  const [live, setLive] = useState<number | null>(null);
  const drag = useRef<{ x: number; vol: number } | null>(null);
  const vol = live ?? track.vol;
  const end = (commit: boolean) => {
    const d = drag.current;
    drag.current = null;
    tl.transport.clearTrackMixPreview(index);
    setLive(null);
    if (commit && d && live !== null && Math.abs(live - d.vol) > 1e-7) setVolume(tl, track.id, live);
  };
  const pct = `${(vol / 2) * 100}%`;
  return (
    <span
      class="trk-fader"
      role="slider"
      tabIndex={0}
      data-testid="track-fader"
      aria-label={t("track.faderLabel")}
      aria-valuemin={-60}
      aria-valuemax={6}
      aria-valuenow={vol > 0.001 ? Math.round(20 * Math.log10(vol) * 10) / 10 : -60}
      aria-valuetext={`${gainText(vol)} dB`}
      title={t("track.fader")}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.stopPropagation();
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = { x: e.clientX, vol: track.vol };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        const next = faderDrag(d.vol, e.clientX - d.x, e.shiftKey);
        setLive(next);
        tl.transport.previewTrackMix(index, { gain: next });
      }}
      onPointerUp={() => end(true)}
      onPointerCancel={() => end(false)}
      onDblClick={() => track.vol !== 1 && setVolume(tl, track.id, 1)}
      onKeyDown={(e) =>
        onSliderKey(
          e,
          "fader",
          !!drag.current,
          () => end(false),
          (dir, coarse) => setVolume(tl, track.id, faderStep(track.vol, dir, coarse)),
        )
      }
    >
      <span class="fill" style={{ width: pct }} />
      <span class="knob" style={{ left: pct }} />
    </span>
  );
}

/** The header's controls below its colour edge. */
export function TrackControls({
  tl,
  track,
  index,
  compact,
  meter,
}: {
  tl: Timeline;
  track: Track;
  index: number;
  compact: boolean;
  /** The mini meter, first in the top row. */
  meter?: ComponentChildren;
}) {
  const renaming = renamingTrack.value === track.id;
  const showRec = prefs.recordMode.value || !!track.recordArmed || !!track.inputMonitor;
  const stop = (e: Event) => e.stopPropagation();
  const button = (cls: string, label: string, title: string, on: boolean, act: (e: MouseEvent) => void) => (
    <button
      class={`trk-btn ${cls}${on ? " on" : ""}`}
      title={title}
      aria-pressed={on}
      data-testid={`track-${cls}`}
      onPointerDown={stop}
      onClick={(e) => {
        e.stopPropagation();
        act(e);
      }}
    >
      {label}
    </button>
  );
  return (
    <>
      <div class="trk-row">
        {meter}
        {renaming ? (
          <NameField tl={tl} track={track} />
        ) : (
          <span
            class="tl-head-name"
            tabIndex={0}
            data-testid="track-name"
            title={`${track.name} — ${t("track.renameHint")}`}
            aria-description={t("track.renameHint")}
            onDblClick={() => (renamingTrack.value = track.id)}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === "F2") {
                e.preventDefault();
                e.stopPropagation();
                renamingTrack.value = track.id;
              }
            }}
          >
            {track.name}
          </span>
        )}
        {compact && (track.vol !== 1 || track.pan !== 0) ? (
          <span class="trk-badge" title={t("track.mixBadge")}>
            {`${gainText(track.vol)} dB · ${panText(track.pan)}`}
          </span>
        ) : null}
        {button("mute", "M", t("track.mute"), track.mute, () =>
          settings(tl, track.id, { mute: !track.mute }),
        )}
        {button("solo", "S", t("track.solo"), track.solo, (e) => {
          if (e.ctrlKey || e.metaKey)
            tl.core.edit((d) => soloOnly(d, index + 1).doc, { label: "history.solo" });
          else tl.core.edit((d) => toggleSolo(d, { trackId: track.id }), { label: "history.solo" });
        })}
        {(() => {
          const lane = automationLane.value;
          const mode = lane?.trackId === track.id ? lane.kind : null;
          return (
            <button
              class={`trk-btn auto${mode ? " on" : ""}`}
              title={t("track.automation")}
              aria-label={t(
                mode === "vol"
                  ? "track.automationVolumeLabel"
                  : mode === "pan"
                    ? "track.automationPanLabel"
                    : "track.automationLabel",
              )}
              data-testid="track-automation"
              onPointerDown={stop}
              onClick={(e) => {
                e.stopPropagation();
                automationLane.value = cycleLane(automationLane.peek(), track.id);
              }}
            >
              {mode === "pan" ? "P" : "A"}
            </button>
          );
        })()}
        {showRec
          ? button("arm", "R", t("track.recordArm"), !!track.recordArmed, () =>
              tl.core.edit((d) => recordArm(d, { trackId: track.id }), { label: "history.recordArm" }),
            )
          : null}
        {showRec
          ? button("monitor", "◉", t("track.inputMonitor"), !!track.inputMonitor, () =>
              tl.core.edit(
                (d) => changeTrack(d, { trackId: track.id, change: { inputMonitor: !track.inputMonitor } }),
                {
                  label: "history.inputMonitor",
                },
              ),
            )
          : null}
      </div>
      {compact ? null : (
        <div class="trk-row">
          <PanKnob tl={tl} track={track} index={index} />
          <ValueField
            value={panText(track.pan)}
            title={t("track.panField")}
            label={t("track.panLabel")}
            testId="track-pan-field"
            commit={(text) => {
              const p = parsePan(text);
              if (p !== undefined) settings(tl, track.id, { pan: p });
            }}
          />
          <Fader tl={tl} track={track} index={index} />
          <ValueField
            value={gainText(track.vol)}
            title={t("track.dbField")}
            label={t("track.faderLabel")}
            testId="track-db-field"
            commit={(text) => {
              const v = parseDb(text);
              if (v !== undefined) setVolume(tl, track.id, Math.min(2, v));
            }}
          />
          <span class="trk-badge">dB</span>
        </div>
      )}
    </>
  );
}
