// The transition lens, loaded the first time it opens: a window of a few bars around the point
// where two clips meet, one lane per clip with its waveform, beats, downbeats and transients,
// the readouts, nudges, scope, alignment to beats or downbeats, and a loop of the window.

import { useEffect, useRef, useState } from "preact/hooks";
import type { Clip } from "../../document/model";
import { t } from "../../platform/i18n";
import type { PageCore } from "../../document/store";
import { timelineOf } from "../../commands/services";
import { ModalCard } from "../../platform/modal";
import { projectTempos } from "../../document/tempoChoice";
import { analyseBeats, confidentBeats, keptReading, type KeptReading } from "../music/beats";
import type { MusicHost } from "../music/flows";
import {
  LANE_H,
  LANE_W,
  SCOPES,
  WAVE_COLUMNS,
  alignmentShift,
  confidenceLabel,
  gridLines,
  lensPair,
  lensWindow,
  loopWindow,
  meetingPoint,
  memberLevel,
  moveB,
  overlapLength,
  overviewColumns,
  signedText,
  transientTimes,
  visiblePart,
  xOf,
  type AlignMode,
  type LensHost,
  type LensMember,
  type LoopDeps,
} from "./lens";
import "./lens.css";

export interface LensProps {
  core: PageCore;
  music: MusicHost;
  lens: LensHost;
  loop: LoopDeps;
  onClose: () => void;
}

interface LaneProps {
  member: LensMember;
  letter: string;
  analysis: KeptReading | undefined;
  pending: boolean;
  from: number;
  to: number;
  meeting: number;
  numerator: number;
  music: MusicHost;
}

type Columns = [number, number][];

function useWave(
  music: MusicHost,
  clip: Clip,
  sourceId: string,
  from: number,
  to: number,
  fallback: () => Columns,
) {
  const vis = visiblePart(clip, from, to);
  const off = clip.off + vis.start - clip.start;
  const dur = vis.end - vis.start;
  const [cols, setCols] = useState<Columns>([]);
  useEffect(() => {
    if (!(dur > 0)) {
      setCols([]);
      return;
    }
    let live = true;
    music.invoke<Columns>("source_peaks_window", { req: { sourceId, off, dur, columns: WAVE_COLUMNS } }).then(
      (c) => live && setCols(Array.isArray(c) ? c : fallback()),
      () => live && setCols(fallback()),
    );
    return () => {
      live = false;
    };
    // The fallback reads the same source; the request follows the window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [music, sourceId, off, dur]);
  return { cols, vis };
}

function Lane(p: LaneProps) {
  const { clip, source } = p.member;
  const canvas = useRef<HTMLCanvasElement>(null);
  const { cols, vis } = useWave(p.music, clip, clip.sourceId, p.from, p.to, () =>
    overviewColumns(source, clip.off + vis.start - clip.start, clip.off + vis.end - clip.start),
  );
  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext("2d");
    if (!c || !ctx) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = Math.round(LANE_W * dpr);
    c.height = Math.round(LANE_H * dpr);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, LANE_W, LANE_H);
    const css = getComputedStyle(c);
    const x = (time: number) => xOf(time, p.from, p.to);
    // The clip's bed.
    if (vis.end > vis.start) {
      ctx.fillStyle = css.getPropertyValue("--bg-2") || "#222";
      ctx.fillRect(x(vis.start), 0, x(vis.end) - x(vis.start), LANE_H);
    }
    if (p.analysis) {
      ctx.lineWidth = 1;
      ctx.strokeStyle = "rgba(255,255,255,0.16)";
      for (const b of gridLines(clip, p.analysis, "beat", p.numerator, p.from, p.to))
        line(ctx, x(b), 0, LANE_H);
      ctx.lineWidth = 2;
      ctx.strokeStyle = "rgba(232,168,124,0.7)";
      for (const b of gridLines(clip, p.analysis, "downbeat", p.numerator, p.from, p.to))
        line(ctx, x(b), 0, LANE_H);
      ctx.lineWidth = 1;
      ctx.strokeStyle = "rgba(127,176,184,0.9)";
      for (const tr of transientTimes(clip, p.analysis.transientsSec, p.from, p.to)) line(ctx, x(tr), 45, 81);
    }
    ctx.strokeStyle = "rgba(255,255,255,0.2)";
    ctx.beginPath();
    ctx.moveTo(0, 63);
    ctx.lineTo(LANE_W, 63);
    ctx.stroke();
    if (cols.length > 1 && vis.end > vis.start) {
      const x0 = x(vis.start);
      const w = x(vis.end) - x0;
      const amp = LANE_H * 0.41;
      ctx.fillStyle = p.member.trackColor || "#7fb0b8";
      ctx.globalAlpha = 0.85;
      ctx.beginPath();
      cols.forEach(([, hi], i) => ctx.lineTo(x0 + (w * i) / (cols.length - 1), 63 - hi * amp));
      for (let i = cols.length - 1; i >= 0; i--)
        ctx.lineTo(x0 + (w * i) / (cols.length - 1), 63 - cols[i]![0] * amp);
      ctx.closePath();
      ctx.fill();
      ctx.globalAlpha = 1;
    }
    ctx.lineWidth = 2;
    ctx.strokeStyle = css.getPropertyValue("--accent") || "#e8a87c";
    line(ctx, x(p.meeting), 0, LANE_H);
  }, [cols, p.analysis, p.from, p.to, p.meeting, p.numerator, clip, vis.start, vis.end, p.member.trackColor]);

  const a = p.analysis;
  return (
    <div class="tl-lane" data-lane={p.letter}>
      <div class="tl-lane-head">
        <span class="tl-letter">{p.letter}</span>
        <span class="tl-clip">{clip.name}</span>
        <span class="tl-track">{p.member.trackName}</span>
        <span class="tl-grid">
          {p.pending
            ? t("transition.analyzing")
            : a
              ? `${a.bpm.toFixed(1)} BPM ${t(confidenceLabel(a.confidence))} · ${Math.round(a.confidence * 100)}%`
              : t("transition.noGrid")}
        </span>
      </div>
      <canvas ref={canvas} class="tl-canvas" />
    </div>
  );
}

function line(ctx: CanvasRenderingContext2D, x: number, y0: number, y1: number) {
  ctx.beginPath();
  ctx.moveTo(x, y0);
  ctx.lineTo(x, y1);
  ctx.stroke();
}

export default function TransitionLens(props: LensProps) {
  const { music } = props;
  const doc = props.core.doc.value;
  void music.analyses.value;
  const pair = lensPair(doc, timelineOf(props.core).interaction.selection.value);
  const [scope, setScope] = useState(8);
  const [mode, setMode] = useState<AlignMode>("downbeat");
  const [adjust, setAdjust] = useState(0);
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  const asked = useRef(new Set<string>());
  const numerator = doc.tempo.numerator;

  const aSource = pair?.a.clip.sourceId;
  const bSource = pair?.b.clip.sourceId;
  useEffect(() => {
    // Asked once per source and bar length while the lens is open; a failure stays "no grid".
    const missing = [aSource, bSource].filter(
      (s): s is string =>
        s !== undefined && !keptReading(music, s) && !asked.current.has(`${s}:${numerator}`),
    );
    const unique = [...new Set(missing)];
    if (unique.length === 0) return;
    unique.forEach((s) => asked.current.add(`${s}:${numerator}`));
    setPending((p) => new Set([...p, ...unique]));
    void Promise.allSettled(unique.map((s) => analyseBeats(music, s))).then(() =>
      setPending((p) => new Set([...p].filter((s) => !unique.includes(s)))),
    );
  }, [music, aSource, bSource, numerator]);

  useEffect(() => {
    if (!pair) props.onClose();
  });
  if (!pair) return null;

  const { a, b } = pair;
  const meeting = meetingPoint(a.clip, b.clip);
  const { from, to } = lensWindow(doc.tempo.bpm, numerator, scope, meeting);
  // A member whose analysis hesitated between two tempi shows no grid and cannot be aligned.
  const confident = (sourceId: string) => {
    const r = keptReading(music, sourceId);
    return confidentBeats(r, projectTempos(doc, new Set([sourceId]))) ? r : undefined;
  };
  const aa = confident(a.clip.sourceId);
  const ba = confident(b.clip.sourceId);
  const canAlign = aa !== undefined && ba !== undefined;
  const levelDiff = memberLevel(b.source.peaks, b.clip.gain) - memberLevel(a.source.peaks, a.clip.gain);

  const nudge = (s: number) => {
    const made = moveB(props.lens, pair, s, true);
    setAdjust((x) => x + made);
  };
  const align = (m: AlignMode) => {
    if (!aa || !ba) return;
    setMode(m);
    const shift = alignmentShift(a.clip, aa, b.clip, ba, m, numerator);
    setAdjust(moveB(props.lens, pair, shift, false));
  };

  return (
    <ModalCard name="transition-lens" label={t("transition.title")} onClose={props.onClose} class="tl-card">
      <div
        class="tl-root"
        onKeyDown={(e) => {
          if (!e.altKey || (e.key !== "ArrowLeft" && e.key !== "ArrowRight")) return;
          e.preventDefault();
          e.stopPropagation();
          const size = e.shiftKey ? 0.01 : 0.001;
          nudge(e.key === "ArrowLeft" ? -size : size);
        }}
      >
        <div class="modal-head tl-head">
          <div class="tl-titles">
            <span class="tl-kicker">{t("transition.kicker")}</span>
            <h2>{t("transition.title")}</h2>
          </div>
          <button class="btn tl-loop" onClick={() => void loopWindow(props.loop, from, to)}>
            {t("transition.loop")}
          </button>
          <button class="btn tl-close" aria-label={t("common.close")} onClick={props.onClose}>
            ×
          </button>
        </div>
        <div class="modal-body">
          <div class="tl-ruler mono">
            <span>{from.toFixed(2)} s</span>
            <span>{t("transition.matchPoint")}</span>
            <span>{to.toFixed(2)} s</span>
          </div>
          {[a, b].map((m, i) => (
            <Lane
              key={m.clip.id}
              member={m}
              letter={i === 0 ? "A" : "B"}
              analysis={i === 0 ? aa : ba}
              pending={pending.has(m.clip.sourceId)}
              from={from}
              to={to}
              meeting={meeting}
              numerator={numerator}
              music={music}
            />
          ))}
        </div>
        <div class="modal-foot tl-foot">
          <div class="seg" role="group" aria-label={t("transition.scope")}>
            {SCOPES.map((s) => (
              <button
                key={s}
                class={`seg-btn ${s === scope ? "on" : ""}`}
                aria-pressed={s === scope}
                onClick={() => setScope(s)}
              >
                {s} {t("transition.bars")}
              </button>
            ))}
          </div>
          <span class="tl-read">
            {t("transition.overlap")}{" "}
            <b class="mono tl-overlap">{overlapLength(a.clip, b.clip).toFixed(2)} s</b>
          </span>
          <span class="tl-read">
            {t("transition.levelDifference")} <b class="mono">{signedText(levelDiff, 1)} dB</b>
          </span>
          <span class="tl-read">
            {t("transition.adjustment")} <b class="mono tl-adjust">{signedText(adjust * 1000, 0)} ms</b>
          </span>
          <span class="tl-nudges" role="group" aria-label={t("transition.nudge")}>
            {[-10, -1, 1, 10].map((ms) => (
              <button key={ms} class="btn tl-nudge" onClick={() => nudge(ms / 1000)}>
                {(ms < 0 ? "\u2212" : "+") + String(Math.abs(ms))} ms
              </button>
            ))}
          </span>
          <button
            class={`btn tl-align-beat ${mode === "beat" ? "on" : ""}`}
            disabled={!canAlign}
            onClick={() => align("beat")}
          >
            {t("transition.alignBeat")}
          </button>
          <button
            class={`btn tl-align-downbeat ${mode === "downbeat" ? "on" : ""}`}
            disabled={!canAlign}
            onClick={() => align("downbeat")}
          >
            {t("transition.alignDownbeat")}
          </button>
        </div>
      </div>
    </ModalCard>
  );
}
