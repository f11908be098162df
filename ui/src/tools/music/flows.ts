// The tempo tools' flows over a host: reading the BPM of the selected clips, the common stretch
// step (the clip's window rendered at a ratio by the core into a new source that takes the
// clip's place), matching a clip to the project tempo, the clip-tempo dialog's apply, the
// stretch handed over by the timeline's drag, and the revert to the audio before stretching.

import type { Clip, Doc, SourceInfo } from "../../document/model";
import { findClip } from "../../document/clipEdit";
import { canRevertTempo } from "../../document/clipOps";
import { errorText, t, tr } from "../../platform/i18n";
import { busyOverlay, finishJob, patchJob, startJob, showBusyOverlay } from "../../platform/jobs";
import { projectTempos } from "../../document/tempoChoice";
import { analyseBeats, settledTempos, type BeatHost, type KeptReading } from "./beats";
import {
  matchDecision,
  oneDecimalText,
  revertedClip,
  revertRefusal,
  signedOneDecimal,
  withDetectedTempos,
  withStretchedClip,
} from "./tempo";

export interface DeferredStep {
  discard(): void;
}

export interface MusicHost extends BeatHost {
  doc(): Doc;
  selection(): readonly string[];
  /** One labelled undo step and an edit. */
  edit(op: (doc: Doc) => Doc, label: string): void;
  /** An edit inside the undo step already recorded (or outside the history). */
  replace(op: (doc: Doc) => Doc): void;
  /** Records the undo point before an asynchronous change. */
  deferHistory(label: string): DeferredStep;
}

function mapClip(doc: Doc, clipId: string, f: (c: Clip) => Clip): Doc {
  return {
    ...doc,
    tracks: doc.tracks.map((tr) =>
      tr.clips.some((c) => c.id === clipId)
        ? { ...tr, clips: tr.clips.map((c) => (c.id === clipId ? f(c) : c)) }
        : tr,
    ),
  };
}

function lastSelectedClip(host: MusicHost): Clip | undefined {
  const sel = host.selection();
  for (let i = sel.length - 1; i >= 0; i--) {
    const found = findClip(host.doc(), sel[i]!);
    if (found) return found.clip;
  }
  return undefined;
}

// ---- Reading the BPM.

export async function readBpm(host: MusicHost): Promise<void> {
  const doc = host.doc();
  const clips = host
    .selection()
    .map((id) => findClip(doc, id)?.clip)
    .filter((c): c is Clip => c !== undefined);
  if (clips.length === 0) {
    host.toast(tr("app.selectClipFirst"));
    return;
  }
  const sources = [...new Set(clips.map((c) => c.sourceId))];
  const n = sources.length;
  const id = startJob("ai", tr("app.bpmAnalysing", { n }), false);
  const readings = new Map<string, KeptReading>();
  for (const [k, sourceId] of sources.entries()) {
    patchJob(id, { progress: (k / n) * 100 });
    const reading = await analyseBeats(host, sourceId);
    if (reading) readings.set(sourceId, reading);
  }
  const tempos = settledTempos(readings, projectTempos(host.doc(), new Set(sources)));
  const found = t("app.bpmFound", { n: tempos.size, total: n });
  finishJob(id, "done", found);
  if (tempos.size === 0) {
    host.toast(tr("app.noTempo"));
    return;
  }
  const first = tempos.values().next().value as number;
  host.edit(
    (d) =>
      withDetectedTempos(
        d,
        clips.map((c) => c.id),
        tempos,
        first,
      ),
    "history.tempo",
  );
  host.toast(tempos.size === 1 ? t("app.bpmResult", { bpm: Math.round(first) }) : found);
}

// ---- The common stretch step.

/** The core renders the clip's window at `ratio`; answers the new source. */
export function renderStretch(host: MusicHost, clip: Clip, ratio: number): Promise<SourceInfo> {
  const off = Number.isFinite(clip.off) ? clip.off : 0;
  return host.invoke<SourceInfo>("stretch_audio", {
    req: { sourceId: clip.sourceId, off, dur: clip.dur, ratio },
  });
}

/**
 * Puts a rendered stretch into the clip (looked up again by id) with `place`, which records the
 * change; a clip that went away meanwhile changes nothing, the new source is let go and the
 * answer is false.
 */
function placeStretch(
  host: MusicHost,
  clipId: string,
  source: SourceInfo,
  ratio: number,
  place: (op: (d: Doc) => Doc) => void,
  then: (c: Clip) => Clip = (c) => c,
): boolean {
  if (!findClip(host.doc(), clipId)) {
    host.invoke("remove_source", { id: source.id }).catch(() => undefined);
    return false;
  }
  place((d) => {
    const next = withStretchedClip(d, clipId, source, ratio);
    return next === d ? d : mapClip(next, clipId, then);
  });
  return true;
}

/** The step other tools call (drift): inside the undo step they recorded. */
export async function stretchStep(host: MusicHost, clipId: string, ratio: number): Promise<void> {
  const found = findClip(host.doc(), clipId);
  if (!found) throw new Error(t("app.clipGone"));
  const source = await renderStretch(host, found.clip, ratio);
  if (!placeStretch(host, clipId, source, ratio, (op) => host.replace(op)))
    throw new Error(t("app.clipGone"));
}

function startStretchJob(): string {
  const label = tr("music.stretching");
  const id = startJob("ai", label, false);
  showBusyOverlay({ name: label, pct: -1, jobId: id, cancelable: false });
  patchJob(id, { progress: -1, stage: label });
  return id;
}

function endStretchJob(id: string): void {
  if (busyOverlay.peek()?.jobId === id) busyOverlay.value = null;
}

// ---- Match to the project tempo.

export async function matchTempo(host: MusicHost): Promise<boolean> {
  const clip = lastSelectedClip(host);
  if (!clip) {
    host.toast(tr("app.selectClipFirst"));
    return false;
  }
  const bpm = host.doc().tempo.bpm;
  const decision = matchDecision(clip, bpm);
  if (decision.kind === "noTempo") {
    host.toast(tr("music.analyzeFirst"));
    return false;
  }
  if (decision.kind === "matched") {
    host.toast(tr("music.alreadyMatched"));
    return false;
  }
  const id = startStretchJob();
  try {
    const source = await renderStretch(host, clip, decision.ratio);
    const placed = placeStretch(
      host,
      clip.id,
      source,
      decision.ratio,
      (op) => host.edit(op, "history.matchTempo"),
      (c) => ({ ...c, detectedBpm: bpm }),
    );
    if (!placed) throw new Error(t("app.clipGone"));
    finishJob(id, "done");
    host.toast(tr("music.matched", { bpm: oneDecimalText(bpm) }));
    return true;
  } catch (e) {
    finishJob(id, "failed", errorText(e));
    host.toast(tr("music.stretchFailed", { e: errorText(e) }));
    return false;
  } finally {
    endStretchJob(id);
  }
}

// ---- The dialog's apply and the drag.

/**
 * A stretch with the undo point recorded before the request: the dialog's apply and the drag.
 * `then` finishes the clip (its tempo); `done` is the message shown.
 */
async function deferredStretch(
  host: MusicHost,
  clipId: string,
  ratio: number,
  then: (c: Clip) => Clip,
  done: string,
): Promise<boolean> {
  const found = findClip(host.doc(), clipId);
  if (!found) {
    host.toast(tr("app.clipGone"));
    return false;
  }
  const id = startStretchJob();
  const deferred = host.deferHistory("history.matchTempo");
  try {
    const source = await renderStretch(host, found.clip, ratio);
    if (!placeStretch(host, clipId, source, ratio, (op) => host.replace(op), then)) {
      throw new Error(t("app.clipGone"));
    }
    finishJob(id, "done");
    host.toast(done);
    return true;
  } catch (e) {
    deferred.discard();
    finishJob(id, "failed", errorText(e));
    host.toast(tr("music.stretchFailed", { e: errorText(e) }));
    return false;
  } finally {
    endStretchJob(id);
  }
}

/** The clip-tempo dialog's apply: new BPM `bpm` at `ratio`. */
export function applyClipTempo(
  host: MusicHost,
  clipId: string,
  bpm: number,
  ratio: number,
): Promise<boolean> {
  return deferredStretch(
    host,
    clipId,
    ratio,
    (c) => ({ ...c, detectedBpm: bpm }),
    t("app.tempoChanged", { bpm: oneDecimalText(bpm) }),
  );
}

/** The timeline's stretch gesture: the ratio is already within [0.5, 2] and away from 1. */
export function stretchByDrag(host: MusicHost, clipId: string, ratio: number): Promise<boolean> {
  return deferredStretch(
    host,
    clipId,
    ratio,
    (c) => (c.detectedBpm === undefined ? c : { ...c, detectedBpm: c.detectedBpm / ratio }),
    t("app.clipStretched", { pct: signedOneDecimal((ratio - 1) * 100) }),
  );
}

// ---- Revert.

export function revertTempo(host: MusicHost, clipId: string): boolean {
  const doc = host.doc();
  const clip = findClip(doc, clipId)?.clip;
  if (!clip) return false;
  const refusal = revertRefusal(doc, clip);
  if (refusal !== null) {
    if (refusal === "missing") host.toast(tr("stretch.originMissing"));
    return false;
  }
  const originDuration = doc.sources[clip.stretchOrigin!.sourceId!]!.durationSec;
  host.edit((d) => mapClip(d, clipId, (c) => revertedClip(c, originDuration)), "history.matchTempo");
  host.toast(tr("stretch.reverted"));
  return true;
}

export { canRevertTempo };
