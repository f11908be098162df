// The level tools' flows: measure through the core, run the job rows and the busy overlay, push
// the history step and show the outcome. Each flow takes a host so it runs against the live page
// (wiring.ts) or a fake in the tests.

import type { Doc } from "../../document/model";
import { findClip } from "../../document/clipEdit";
import type { Invoke } from "../../platform/invokeType";
import { errorText, t, tr, type ShownText, trCount } from "../../platform/i18n";
import { busyOverlay, finishJob, patchJob, startJob } from "../../platform/jobs";
import {
  applyClipGains,
  applyTrackFactors,
  duckPoints,
  duckSpans,
  planClipMatch,
  setClipGainPoints,
  speechOfClip,
  stripSilence,
  toggleAutoMaster,
  type ClipLoudness,
  type Silence,
  type TrackMatch,
} from "./levels";

export interface LevelsHost {
  doc(): Doc;
  edit(op: (doc: Doc) => Doc, label: string): void;
  invoke: Invoke;
  toast(text: ShownText): void;
  /** The selected clip ids in selection order, the last one the primary. */
  selection(): readonly string[];
  select(ids: string[]): void;
  /** A progress channel argument whose messages' percent reach `onProgress`. */
  channel(onProgress: (pct: number) => void): unknown;
  /** Sends the pending edit graph now, so that the core measures the document as it is. */
  settleGraph(): Promise<void>;
}

/** The ranges of a `detect_silence` answer; anything else counts as none. */
function silenceList(answer: unknown): Silence[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (r): r is Silence => typeof r?.start === "number" && typeof r?.end === "number" && r.end > r.start,
  );
}

/** Refused while a blocking job shows the busy overlay. */
function waitingForJob(host: LevelsHost): boolean {
  if (busyOverlay.peek() === null) return false;
  host.toast(tr("app.waitForJob"));
  return true;
}

// ---- Clip level matching ----------------------------------------------------------------------

export async function matchClipLevels(host: LevelsHost, target: number | null): Promise<void> {
  if (waitingForJob(host)) return;
  const doc = host.doc();
  const all = doc.tracks.flatMap((tr) => tr.clips);
  const chosen = host.selection();
  const clips = chosen.length >= 2 ? all.filter((c) => chosen.includes(c.id)) : all;
  if (clips.length < 2) {
    host.toast(tr("app.matchClipsNeedTwo"));
    return;
  }
  const job = startJob("ai", tr("app.matchingClipLevels", { n: clips.length }), false);
  const measured: ClipLoudness[] = [];
  try {
    for (let k = 0; k < clips.length; k++) {
      const c = clips[k]!;
      const pct = (k / clips.length) * 100;
      busyOverlay.value = { name: t("app.matchingClipLevels", { n: clips.length }), pct, cancelable: false };
      patchJob(job, { progress: pct });
      try {
        const lufs = await host.invoke("clip_loudness", {
          req: { sourceId: c.sourceId, off: c.off ?? 0, dur: c.dur },
        });
        if (typeof lufs === "number") measured.push({ clipId: c.id, lufs, gain: c.gain ?? 1 });
      } catch {
        // A clip that cannot be measured is left out.
      }
    }
  } finally {
    busyOverlay.value = null;
  }
  const plan = planClipMatch(measured, target);
  if (plan.kind === "silent") {
    finishJob(job, "failed", tr("app.matchClipsSilent"));
    host.toast(tr("app.matchClipsSilent"));
    return;
  }
  if (plan.kind === "already") {
    finishJob(job, "done", tr("app.matchClipsAlready"));
    host.toast(tr("app.matchClipsAlready"));
    return;
  }
  host.edit((d) => applyClipGains(d, plan.gains), "history.matchLevels");
  const text = tr("app.matchedClips", { n: plan.gains.size, lufs: plan.target.toFixed(1) });
  finishJob(job, "done", text);
  host.toast(text);
}

// ---- Track level matching ---------------------------------------------------------------------

/** "Guest (-2.0 dB), Track 3 (+1.4 dB)": each short track and how far from its goal it stays. */
function shortTracksText(short: TrackMatch["short"]): string {
  return short
    .map((s) => {
      const off = -s.db;
      const name = s.name || t("track.newTrack", { n: s.index + 1 });
      return `${name} (${off >= 0 ? "+" : ""}${off.toFixed(1)} dB)`;
    })
    .join(", ");
}

export async function matchTrackLevels(host: LevelsHost): Promise<void> {
  if (waitingForJob(host)) return;
  if (host.doc().tracks.filter((tr) => tr.clips.length > 0).length < 2) {
    host.toast(tr("app.addTwoToMatch"));
    return;
  }
  const name = t("app.matchingLevels");
  const job = startJob("ai", tr("app.matchingLevels"), false);
  busyOverlay.value = { name, pct: -1, cancelable: false };
  try {
    const channel = host.channel((pct) => {
      patchJob(job, { progress: pct });
      const shown = busyOverlay.peek();
      if (shown) busyOverlay.value = { ...shown, pct };
    });
    await host.settleGraph();
    const factors = await host.invoke("match_track_levels", { req: { targetLufs: -16 }, channel });
    let changed = 0;
    let short: TrackMatch["short"] = [];
    host.edit((d) => {
      const r = applyTrackFactors(d, Array.isArray(factors) ? factors : []);
      changed = r.changed;
      short = r.short;
      return r.doc;
    }, "history.matchLevels");
    finishJob(job, "done", changed ? tr("app.tracksCount", { n: changed }) : tr("app.alreadyLevel"));
    if (short.length > 0) host.toast(tr("app.levelsShort", { tracks: shortTracksText(short) }));
    else host.toast(changed ? tr("app.levelsMatched", { n: changed }) : tr("app.alreadyLevelTracks"));
  } catch (e) {
    finishJob(job, "failed", errorText(e));
    host.toast(tr("app.matchFailed", { e: errorText(e) }));
  } finally {
    busyOverlay.value = null;
  }
}

// ---- Strip silence ----------------------------------------------------------------------------

export interface StripSettings {
  thresholdDb: number;
  minSilenceSec: number;
  marginSec: number;
}

export const STRIP_DEFAULTS = { thresholdDb: -45, minSilenceMs: 400, marginMs: 50 } as const;

export async function runStripSilence(host: LevelsHost, s: StripSettings): Promise<void> {
  const sel = host.selection();
  const id = sel[sel.length - 1];
  const place = id ? findClip(host.doc(), id) : undefined;
  if (!place) {
    host.toast(tr("app.selectClipFirst"));
    return;
  }
  try {
    const found = silenceList(
      await host.invoke("detect_silence", {
        req: { sourceId: place.clip.sourceId, thresholdDb: s.thresholdDb, minSilenceSec: s.minSilenceSec },
      }),
    );
    const outcome = stripSilence(host.doc(), place.clip.id, found, s.marginSec);
    if (outcome.kind === "none") {
      host.toast(tr(outcome.key));
      return;
    }
    host.edit(() => outcome.doc, "history.stripSilence");
    host.select([outcome.firstId]);
    host.toast(trCount(outcome.sections, "app.silenceStrippedOne", "app.silenceStrippedMany"));
  } catch (e) {
    host.toast(tr("app.stripSilenceFailed", { e: errorText(e) }));
  }
}

// ---- Auto-duck --------------------------------------------------------------------------------

export interface DuckSettings {
  reductionDb: number;
  fadeMs: number;
}

export const DUCK_DEFAULTS: DuckSettings = { reductionDb: -12, fadeMs: 250 };

/** Whether the duck dialog may open; shows why not. */
export function canDuck(host: LevelsHost): boolean {
  const sel = host.selection();
  const id = sel[sel.length - 1];
  const place = id ? findClip(host.doc(), id) : undefined;
  if (!place) {
    host.toast(tr("app.selectMusicToDuck"));
    return false;
  }
  if (!host.doc().tracks.some((tr, i) => i !== place.track && tr.clips.length > 0)) {
    host.toast(tr("app.addSpeechToDuck"));
    return false;
  }
  return true;
}

export async function runDuck(host: LevelsHost, s: DuckSettings): Promise<void> {
  const sel = host.selection();
  const id = sel[sel.length - 1];
  const place = id ? findClip(host.doc(), id) : undefined;
  if (!place) {
    host.toast(tr("app.selectMusicToDuck"));
    return;
  }
  const music = place.clip;
  const speechClips = host.doc().tracks.flatMap((tr, i) => (i === place.track ? [] : tr.clips));
  if (speechClips.length === 0) {
    host.toast(tr("app.noSpeechToDuck"));
    return;
  }
  const job = startJob("ai", tr("app.jobAnalyzingSpeech"), false);
  try {
    const speech: Silence[] = [];
    for (const c of speechClips) {
      try {
        const silences = silenceList(
          await host.invoke("detect_silence", {
            req: { sourceId: c.sourceId, thresholdDb: -42, minSilenceSec: 0.3 },
          }),
        );
        speech.push(...speechOfClip(c, silences));
      } catch {
        // A speech clip whose silences cannot be read is skipped.
      }
    }
    const d = music.start;
    const f = music.start + music.dur;
    const ramp = Math.max(0.02, s.fadeMs / 1000);
    const spans = duckSpans(speech, d, f, Math.max(0.5, 2 * ramp));
    if (spans.length === 0) {
      finishJob(job, "done", "Inget tal i musikens span");
      host.toast(tr("app.noSpeechOverlap"));
      return;
    }
    const points = duckPoints(spans, d, f, s.reductionDb, s.fadeMs);
    host.edit((doc) => setClipGainPoints(doc, music.id, points), "history.duck");
    finishJob(job, "done", `${spans.length} parti`);
    host.toast(spans.length === 1 ? tr("app.duckedOne") : tr("app.duckedMany", { n: spans.length }));
  } catch (e) {
    finishJob(job, "failed", errorText(e));
    host.toast(tr("app.duckFailed", { e: errorText(e) }));
  }
}

// ---- Auto-master ------------------------------------------------------------------------------

export function autoMaster(host: LevelsHost): void {
  let on = false;
  host.edit((d) => {
    const r = toggleAutoMaster(d);
    on = r.on;
    return r.doc;
  }, "history.autoMaster");
  host.toast(tr(on ? "app.autoMasterOn" : "app.autoMasterOff"));
}
