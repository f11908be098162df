// The quick tools around the processing chain: the A/B comparison of fixed and original audio,
// the voice-balance preset, restoring a clip's original source and placing a spectral repair's
// result. Each is a pure change of the document plus a small runner that pushes its history step
// and shows its message.

import {
  clamp,
  type AbChoice,
  type CompSettings,
  type DeEsserSettings,
  type Doc,
  type EqSettings,
  type GateSettings,
  type SourceInfo,
  type Track,
} from "../document/model";
import { type ShownText, tr } from "../platform/i18n";
import { canRestoreOriginal } from "../document/clipOps";
import { followTranscript } from "./processing";

/** What the quick tools need of the page. */
export interface ToolHost {
  doc(): Doc;
  edit(op: (doc: Doc) => Doc, label: string, coalesceKey?: string): void;
  toast(text: ShownText): void;
  transcriptSource?(): string | null;
  setTranscriptSource?(id: string): void;
}

// ---- A/B ----

/** The rack's A/B button for a track. */
export function abState(
  doc: Doc,
  trackId: string | undefined,
): { available: boolean; showingOriginal: boolean } {
  const entry = trackId === undefined ? undefined : doc.abByTrack[trackId];
  return { available: entry !== undefined, showingOriginal: entry === "original" };
}

/** Every compared track to the original (when any hears the fix) or to the newest fix. */
export function abToggle(doc: Doc): { doc: Doc; to: AbChoice } | null {
  const entries = Object.keys(doc.abByTrack);
  if (entries.length === 0) return null;
  const to: AbChoice = Object.values(doc.abByTrack).some((v) => v === "fixed") ? "original" : "fixed";
  const tracks = doc.tracks.map((tr): Track => {
    if (doc.abByTrack[tr.id] === undefined) return tr;
    if (to === "original") {
      let vol = 1;
      for (const c of tr.clips) {
        const v = doc.fixMatchVol[doc.fixedOf[c.sourceId] ?? c.sourceId];
        if (v !== undefined) {
          vol = v;
          break;
        }
      }
      const clips = tr.clips.map((c) => {
        const original = doc.fixedOf[c.sourceId];
        return original === undefined ? c : { ...c, sourceId: original };
      });
      return { ...tr, clips, vol };
    }
    const clips = tr.clips.map((c) => {
      const fix = doc.currentFix[c.sourceId];
      return fix === undefined ? c : { ...c, sourceId: fix };
    });
    return { ...tr, clips, vol: 1 };
  });
  const abByTrack: Record<string, AbChoice> = {};
  for (const id of entries) abByTrack[id] = to;
  return { doc: { ...doc, tracks, abByTrack }, to };
}

export function toggleAb(host: ToolHost): void {
  const next = abToggle(host.doc());
  if (next === null) {
    host.toast(tr("app.abUnavailable"));
    return;
  }
  host.edit(() => next.doc, "history.ab", "history.ab");
  host.toast(tr(next.to === "original" ? "app.abOriginal" : "app.abFixed"));
}

// ---- Voice balance ----

export interface VoiceChain {
  eq: EqSettings;
  gate: GateSettings;
  comp: CompSettings;
  deesser: DeEsserSettings;
}

/** The preset at strength n (clamped to [0, 1]). */
export function voiceBalanceSettings(strength: number): VoiceChain {
  const n = Number.isFinite(strength) ? clamp(strength, 0, 1) : 0;
  const band = (freq: number, gainDb: number) => ({ freq, gainDb, q: 0.9 });
  return {
    eq: {
      enabled: true,
      highPassHz: 70 + 20 * n,
      bands: [band(120, -1.5 * n), band(1000, 0), band(3500, 1.5 + 2.5 * n), band(10000, 1 + 2 * n)],
    },
    gate: { enabled: true, thresholdDb: -55 + 13 * n, holdMs: 60 - 30 * n, rangeDb: 12 + 12 * n },
    comp: {
      enabled: true,
      thresholdDb: -22 + 6 * n,
      ratio: 2 + 1.5 * n,
      attackMs: 15 - 7 * n,
      releaseMs: 120 - 40 * n,
      makeupDb: 2 + 4 * n,
    },
    deesser: { enabled: true, freq: 6000, thresholdDb: -32 + 6 * n, amountDb: 3 + 4 * n },
  };
}

/** Sets the preset on a track with clips; false (and a message) when there is none. */
export function applyVoiceBalance(host: ToolHost, trackId: string | undefined, strength: number): boolean {
  const doc = host.doc();
  const track = doc.tracks.find((tr) => tr.id === trackId);
  if (!track || track.clips.length === 0) {
    host.toast(tr("app.selectVoiceTrack"));
    return false;
  }
  const chain = voiceBalanceSettings(strength);
  host.edit(
    (d) => ({ ...d, tracks: d.tracks.map((tr) => (tr.id === track.id ? { ...tr, ...chain } : tr)) }),
    "history.trackSettings",
    "history.trackSettings:" + track.id,
  );
  return true;
}

// ---- One clip to another source ----

/** The document with one clip switched to a source (every other clip field stays). */
export function switchClip(doc: Doc, trackId: string, clipId: string, sourceId: string): Doc {
  return {
    ...doc,
    tracks: doc.tracks.map((tr) =>
      tr.id !== trackId || !tr.clips.some((c) => c.id === clipId)
        ? tr
        : { ...tr, clips: tr.clips.map((c) => (c.id === clipId ? { ...c, sourceId } : c)) },
    ),
  };
}

function clipOf(doc: Doc, trackId: string, clipId: string) {
  return doc.tracks.find((tr) => tr.id === trackId)?.clips.find((c) => c.id === clipId);
}

function follow(host: ToolHost, from: string, to: string): void {
  const current = host.transcriptSource?.() ?? null;
  const next = followTranscript(current, new Map([[from, to]]));
  if (next !== null && next !== current) host.setTranscriptSource?.(next);
}

export function restoreOriginal(host: ToolHost, trackId: string, clipId: string): boolean {
  const doc = host.doc();
  const clip = clipOf(doc, trackId, clipId);
  const target = clip ? doc.originalOf[clip.sourceId] : undefined;
  if (!clip || target === undefined || doc.sources[target] === undefined) {
    host.toast(tr("app.originalGone"));
    return false;
  }
  host.edit((d) => switchClip(d, trackId, clipId, target), "history.revertSource");
  follow(host, clip.sourceId, target);
  host.toast(tr("app.originalRestored"));
  return true;
}

/** The spectral view's new source for the clip it was opened on; no lineage is kept. */
export function placeSpectralResult(
  host: ToolHost,
  trackId: string,
  clipId: string,
  source: SourceInfo,
  close?: () => void,
): void {
  const clip = clipOf(host.doc(), trackId, clipId);
  if (!clip) return;
  host.edit(
    (d) => ({ ...switchClip(d, trackId, clipId, source.id), sources: { ...d.sources, [source.id]: source } }),
    "history.spectralRepair",
  );
  follow(host, clip.sourceId, source.id);
  close?.();
  host.toast(tr("app.spectralRepairDone"));
}

export { canRestoreOriginal };
