// The two alignment tools on the page: auto-align (move the later of two overlapping clips so
// that its sound lines up with the earlier one) and drift measurement (three measurements along
// a long overlap; when one recording runs steadily faster, stretch the later clip by the
// measured ratio and align it again). Both measure with the core's `align_clips`. The document,
// the selection, the undo history and the stretch step come in through a host.

import type { Clip, Doc } from "../../document/model";
import { findClip } from "../../document/clipEdit";
import { invoke } from "../../platform/bridge";
import { errorText, failureText, t, tr } from "../../platform/i18n";
import { busyOverlay, finishJob, patchJob, startJob, showBusyOverlay } from "../../platform/jobs";
import { showToast } from "../../platform/toast";
import {
  MIN_ALIGN_OVERLAP,
  MIN_DRIFT_OVERLAP,
  REALIGN_WINDOW_MAX,
  WEAK_CONFIDENCE,
  alignPair,
  alignShift,
  classifyDrift,
  driftWindows,
  fitDrift,
  measureReq,
  overlapOf,
  percentText,
  wholeMs,
  type AlignPair,
  type DriftPoint,
} from "./drift";

export interface DeferredStep {
  /** Drops the step again when nothing changed after it. */
  discard(): void;
}

export interface AlignHost {
  doc(): Doc;
  selection(): readonly string[];
  /** One labelled undo step and an edit. */
  edit(op: (doc: Doc) => Doc, label: string): void;
  /** An edit inside the undo step already recorded. */
  replace(op: (doc: Doc) => Doc): void;
  /** Records the undo point before an asynchronous change. */
  deferHistory(label: string): DeferredStep;
  /** The automatic crossfade rule of a track, after a clip of it moved. */
  autoCrossfade?(doc: Doc, trackId: string): Doc;
  /**
   * The common stretch step: renders the clip stretched by `ratio` into a new source and puts
   * it in the clip (same id); changes the document without an undo step of its own.
   */
  stretch?(trackId: string, clipId: string, ratio: number): Promise<void>;
}

interface AlignAnswer {
  offsetSec: number;
  confidence: number | null;
}

async function measure(a: Clip, b: Clip, w: number, len: number): Promise<AlignAnswer> {
  return invoke<AlignAnswer>("align_clips", { req: measureReq(a, b, w, len) });
}

/** The pair, or a refusal already shown (a blocking job runs, no pair, B locked). */
function pairOrRefuse(host: AlignHost): AlignPair | null {
  if (busyOverlay.peek() !== null) {
    showToast(tr("app.waitForJob"));
    return null;
  }
  const pair = alignPair(host.doc(), host.selection());
  if (!pair) {
    showToast(tr("align.needTwo"));
    return null;
  }
  if (pair.b.clip.locked) {
    showToast(tr("align.locked"));
    return null;
  }
  return pair;
}

function moveClip(doc: Doc, clipId: string, shift: number): Doc {
  return {
    ...doc,
    tracks: doc.tracks.map((tr) =>
      tr.clips.some((c) => c.id === clipId)
        ? { ...tr, clips: tr.clips.map((c) => (c.id === clipId ? { ...c, start: c.start + shift } : c)) }
        : tr,
    ),
  };
}

function failureMessage(e: unknown): string {
  return failureText(e) === "err.alignNoMatch" ? t("align.noMatch") : t("align.failed", { e: errorText(e) });
}

export async function autoAlign(host: AlignHost): Promise<void> {
  const pair = pairOrRefuse(host);
  if (!pair) return;
  const { a, b } = pair;
  const overlap = overlapOf(a.clip, b.clip);
  if (overlap.len < MIN_ALIGN_OVERLAP) {
    showToast(tr("align.needOverlap"));
    return;
  }
  const id = startJob("project", tr("align.working"), false);
  patchJob(id, { progress: -1, stage: tr("align.working") });
  try {
    const r = await measure(a.clip, b.clip, overlap.start, overlap.len);
    const now = findClip(host.doc(), b.clip.id)?.clip ?? b.clip;
    const shift = alignShift(now.start, r.offsetSec);
    if (Math.abs(shift) < 0.0001) {
      finishJob(id, "done", tr("align.already"));
      showToast(tr("align.already"));
      return;
    }
    host.edit((d) => {
      const moved = moveClip(d, b.clip.id, shift);
      return a.trackId === b.trackId && host.autoCrossfade ? host.autoCrossfade(moved, b.trackId) : moved;
    }, "history.align");
    const ms = wholeMs(shift);
    finishJob(id, "done", tr("align.movedMs", { ms }));
    const weak = r.confidence === null || r.confidence < WEAK_CONFIDENCE;
    showToast(tr(weak ? "align.movedWeak" : "align.moved", { ms }));
  } catch (e) {
    finishJob(id, "failed", errorText(e));
    showToast(failureMessage(e));
  }
}

export async function matchStretch(host: AlignHost): Promise<void> {
  const pair = pairOrRefuse(host);
  if (!pair) return;
  const { a, b } = pair;
  const overlap = overlapOf(a.clip, b.clip);
  if (overlap.len < MIN_DRIFT_OVERLAP) {
    showToast(tr("drift.needLonger", { s: MIN_DRIFT_OVERLAP }));
    return;
  }
  const label = tr("drift.measuring");
  const id = startJob("ai", label, false);
  showBusyOverlay({ name: label, pct: -1, jobId: id, cancelable: false });
  patchJob(id, { progress: -1, stage: label });
  let deferred: DeferredStep | null = null;
  let stretched = false;
  try {
    const windows = driftWindows(overlap);
    const points: DriftPoint[] = [];
    for (const w of windows.starts) {
      const r = await measure(a.clip, b.clip, w, windows.len);
      points.push({ t: w - overlap.start + windows.len / 2, offset: r.offsetSec });
    }
    const fit = fitDrift(points);
    const kind = classifyDrift(fit);
    if (kind === "unknown" || !fit) {
      finishJob(id, "failed", tr("align.noMatch"));
      showToast(tr("align.noMatch"));
      return;
    }
    const pct = percentText(fit.ratio);
    const ms = wholeMs(fit.drift);
    if (kind !== "stretch") {
      const text =
        kind === "none"
          ? t("drift.none")
          : kind === "uneven"
            ? t("drift.uneven", { ms: wholeMs(fit.residual) })
            : t("drift.tooMuch", { pct });
      finishJob(id, "done", text);
      showToast(text);
      return;
    }
    if (!host.stretch) throw new Error("time-stretching is not available");
    deferred = host.deferHistory("history.matchTempo");
    await host.stretch(b.trackId, b.clip.id, fit.ratio);
    stretched = true;

    // Align the stretched clip again; a failure here leaves it where it is.
    let shift = 0;
    const newB = findClip(host.doc(), b.clip.id)?.clip;
    const newA = findClip(host.doc(), a.clip.id)?.clip ?? a.clip;
    if (newB) {
      const again = overlapOf(newA, newB);
      if (again.len > MIN_ALIGN_OVERLAP) {
        try {
          const r = await measure(newA, newB, again.start, Math.min(REALIGN_WINDOW_MAX, again.len));
          const s = alignShift(newB.start, r.offsetSec);
          if (Math.abs(s) > 0.0001) {
            host.replace((d) => moveClip(d, b.clip.id, s));
            shift = s;
          }
        } catch {
          shift = 0;
        }
      }
    }
    const text =
      shift !== 0
        ? t("drift.stretchedAligned", { pct, ms, shift: wholeMs(shift) })
        : t("drift.stretched", { pct, ms });
    finishJob(id, "done", text);
    showToast(text);
  } catch (e) {
    if (deferred && !stretched) deferred.discard();
    finishJob(id, "failed", errorText(e));
    showToast(failureMessage(e));
  } finally {
    if (busyOverlay.peek()?.jobId === id) busyOverlay.value = null;
  }
}
