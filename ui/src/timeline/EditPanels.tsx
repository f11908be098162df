// Two tabs of the side dock: the Markers panel (the project's markers as chapters: jump, rename,
// remove, add at the playhead) and the Clip panel (the primary selected clip's name, colour,
// gain, behaviour and source, each change one undo step coalesced per clip).

import { useEffect, useRef, useState } from "preact/hooks";
import { findClip } from "../document/clipEdit";
import { setClipColor } from "../document/clipOps";
import { activeMarker, deleteMarker, markerTimeText, renameMarker } from "../document/markOps";
import { CLIP_COLORS, type Clip } from "../document/model";
import { addMarkerAt } from "../document/ops";
import { useCore } from "../document/appCore";
import { t } from "../platform/i18n";
import { clipGainDb, fileName, panelDurationText, parseClipGainField } from "./editMath";
import { clipDialog, editClipNow } from "./editMenus";
import { timelineFor } from "./timelineFor";
import { canRevertTempo } from "../document/clipOps";
import { service } from "../commands/services";

export function MarkersPanel() {
  const tl = timelineFor(useCore());
  const markers = tl.core.doc.value.markers;
  const active = activeMarker(markers, tl.transport.playhead.value);
  const list = useRef<HTMLOListElement>(null);
  useEffect(() => {
    list.current?.querySelector(".mk-row.active")?.scrollIntoView?.({ block: "nearest" });
  }, [active]);
  const add = () =>
    tl.core.edit((d) => addMarkerAt(d, { t: tl.transport.playhead.peek() }), { label: "history.addMarker" });
  return (
    <div class="markers-panel">
      <div class="mk-summary">
        <span>
          {markers.length} {t("markers.count")}
        </span>
        <button class="btn" data-testid="markers-add" onClick={add}>
          {t("markers.add")}
        </button>
      </div>
      {markers.length === 0 ? (
        <p class="panel-empty">{t("markers.empty")}</p>
      ) : (
        <ol class="mk-list" ref={list}>
          {markers.map((m) => (
            <li key={m.id} class={`mk-row${m.id === active ? " active" : ""}`}>
              <button class="mk-jump mono" title={t("markers.jump")} onClick={() => tl.transport.seekTo(m.t)}>
                {markerTimeText(m.t)}
              </button>
              <input
                class="mk-name"
                value={m.name}
                aria-label={t("markers.title")}
                onFocus={() =>
                  tl.core.edit((d) => d, {
                    label: "history.renameMarker",
                    coalesceKey: `history.renameMarker:${m.id}`,
                  })
                }
                onInput={(e) =>
                  tl.core.replace(renameMarker(tl.core.doc.peek(), { id: m.id, name: e.currentTarget.value }))
                }
                onKeyDown={(e) => {
                  e.stopPropagation();
                  if (e.key === "Enter" || e.key === "Escape") e.currentTarget.blur();
                }}
              />
              <button
                class="mk-x"
                title={t("markers.remove")}
                onClick={() =>
                  tl.core.edit((d) => deleteMarker(d, { id: m.id }), { label: "history.deleteMarker" })
                }
              >
                ×
              </button>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

function GainRow({ clip, set }: { clip: Clip; set: (gain: number) => void }) {
  const db = clipGainDb(clip.gain);
  const [text, setText] = useState<string | null>(null);
  return (
    <div class="cp-row">
      <input
        type="range"
        min={-24}
        max={12}
        step={0.1}
        value={db}
        aria-label={t("clippanel.gain")}
        onInput={(e) => set(Math.pow(10, Number(e.currentTarget.value) / 20))}
      />
      <input
        class="cp-num mono"
        data-testid="clip-gain-field"
        aria-label={t("clippanel.gain")}
        value={text ?? db.toFixed(1)}
        onFocus={(e) => setText(e.currentTarget.value)}
        onInput={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") e.currentTarget.blur();
        }}
        onBlur={() => {
          const g = text === null ? null : parseClipGainField(text);
          if (g !== null) set(g);
          setText(null);
        }}
      />
      <span class="cp-unit">dB</span>
    </div>
  );
}

export function ClipPanel() {
  const tl = timelineFor(useCore());
  const doc = tl.core.doc.value;
  const sel = tl.interaction.selection.value;
  const id = sel[sel.length - 1];
  const place = id ? findClip(doc, id) : undefined;
  if (!place) return <p class="panel-empty clip-panel-none">{t("clippanel.none")}</p>;
  const c = place.clip;
  const track = doc.tracks[place.track]!;
  const src = doc.sources[c.sourceId];
  const edit = (change: (x: Clip) => Clip) => editClipNow(tl, c.id, change);
  const colour = (color: string) =>
    tl.interaction.commit(setClipColor(tl.core.doc.peek(), { clipId: c.id, selection: [c.id], color }), {
      label: "history.clipColor",
      crossfade: false,
    });
  const toggle = (key: "muted" | "loop" | "locked", label: string) => (
    <button
      class={`btn cp-toggle${c[key] ? " on" : ""}`}
      aria-pressed={!!c[key]}
      onClick={() => edit((x) => ({ ...x, [key]: !x[key] }))}
    >
      {t(label)}
    </button>
  );
  return (
    <div class="clip-panel" data-testid="clip-panel">
      <div class="cp-title">
        <span class="cp-name" title={c.name}>
          {c.name}
        </span>
        <button
          class="btn"
          title={t("cliplabel.menu")}
          onClick={() => (clipDialog.value = { kind: "label", clipId: c.id })}
        >
          ✎
        </button>
      </div>
      <div class="cp-sub">
        {track.name} · {panelDurationText(c.dur)}
        {c.note ? <div class="cp-note">{c.note}</div> : null}
      </div>
      <h4>{t("clippanel.colour")}</h4>
      <div class="cp-swatches">
        {CLIP_COLORS.map((col) => (
          <button
            key={col}
            class={`cp-swatch${c.color === col ? " on" : ""}`}
            style={{ background: col }}
            aria-label={col}
            onClick={() => colour(col)}
          />
        ))}
        <button
          class={`cp-swatch reset${!c.color ? " on" : ""}`}
          title={t("clip.colorTrack")}
          onClick={() => colour("")}
        />
      </div>
      <h4>{t("clippanel.gain")}</h4>
      <GainRow clip={c} set={(gain) => edit((x) => ({ ...x, gain }))} />
      <h4>{t("clippanel.tone")}</h4>
      {(["lowDb", "highDb"] as const).map((band) => {
        const v = c.eq?.[band] ?? 0;
        const set = (db: number) =>
          edit((x) => {
            const eq = { lowDb: x.eq?.lowDb ?? 0, highDb: x.eq?.highDb ?? 0, [band]: db };
            const next: Clip = { ...x, eq };
            if (eq.lowDb === 0 && eq.highDb === 0) delete next.eq;
            return next;
          });
        return (
          <div class="cp-row" key={band}>
            <span class="cp-band">{t(band === "lowDb" ? "clippanel.bass" : "clippanel.treble")}</span>
            <input
              type="range"
              min={-12}
              max={12}
              step={0.5}
              value={v}
              aria-label={t(band === "lowDb" ? "clippanel.bass" : "clippanel.treble")}
              onInput={(e) => set(Number(e.currentTarget.value))}
              onDblClick={() => set(0)}
            />
            <span class="cp-unit mono">{`${v > 0 ? "+" : ""}${v.toFixed(1)} dB`}</span>
          </div>
        );
      })}
      {c.eq ? (
        <button
          class="btn"
          onClick={() =>
            edit((x) => {
              const next = { ...x };
              delete next.eq;
              return next;
            })
          }
        >
          {t("clippanel.toneFlat")}
        </button>
      ) : null}
      <h4>{t("clippanel.tempo")}</h4>
      {c.detectedBpm !== undefined ? (
        <div class="cp-sub">
          {t("clippanel.bpm")}: {c.detectedBpm.toFixed(1)}
        </div>
      ) : null}
      {c.stretchRatio !== undefined ? (
        <div class="cp-sub">
          {t("clippanel.stretched")}:{" "}
          {`${c.stretchRatio > 1 ? "+" : ""}${((c.stretchRatio - 1) * 100).toFixed(1)} %`}
        </div>
      ) : null}
      <div class="cp-row">
        <button class="btn" data-testid="clip-panel-tempo" onClick={() => service("openClipTempo")(c.id)}>
          {t("cliptempo.menu")}
        </button>
        {canRevertTempo(c) ? (
          <button
            class="btn"
            title={t("clippanel.revertHint")}
            onClick={() => void service("revertClipTempo")(c.id)}
          >
            {t("stretch.revert")}
          </button>
        ) : null}
      </div>
      <h4>{t("clippanel.behaviour")}</h4>
      <div class="cp-row">
        {toggle("muted", "clip.mute")}
        {toggle("loop", "clip.loop")}
        {toggle("locked", "clip.locked")}
      </div>
      <h4>{t("clippanel.source")}</h4>
      <div class="cp-source mono" title={src?.path ?? ""}>
        {src?.path ? fileName(src.path) : "—"}
      </div>
    </div>
  );
}
