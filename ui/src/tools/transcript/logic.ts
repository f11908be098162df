// The transcript panel's rules, apart from any view: which speech model to use, the size the
// panel's note names, the rows a search keeps, which segment and word the playhead is in, and
// where a click on a segment or word takes the playhead.

import type { Doc } from "../../document/model";
import { modelFor, type SpeechModel } from "../../platform/speechModels";
import type { TranscriptSegment } from "./subtitles";

export type SpeechLang = "sv" | "en";

const FALLBACK_MODEL: Record<SpeechLang, string> = { sv: "sv-medium", en: "en-small" };
const FALLBACK_MB: Record<SpeechLang, number> = { sv: 540, en: 488 };

/** The listed model of the language and tier, else the language's recommended one, else the built-in choice. */
export function chooseModel(models: readonly SpeechModel[] | null, lang: SpeechLang, tier: string): string {
  const exact = modelFor(models, lang, tier);
  if (exact) return exact.id;
  const recommended = models?.find((m) => m.lang === lang && m.recommended);
  return recommended?.id ?? FALLBACK_MODEL[lang];
}

/** The download size the intro note names. */
export function noteMb(models: readonly SpeechModel[] | null, modelId: string, lang: SpeechLang): number {
  return models?.find((m) => m.id === modelId)?.approxMb ?? FALLBACK_MB[lang];
}

/** Minutes, ":" and two-digit seconds. */
export function timeLabel(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** The segments whose text holds the trimmed, lower-cased query (all for an empty one). */
export function searchSegments(
  segments: readonly TranscriptSegment[],
  query: string,
): readonly TranscriptSegment[] {
  const q = query.trim().toLowerCase();
  if (q === "") return segments;
  return segments.filter((s) => s.text.toLowerCase().includes(q));
}

export function isLive(t: number, start: number, end: number): boolean {
  return start <= t && t < end;
}

/**
 * The playhead in the transcript's source: when it lies inside a clip of that source (the first
 * such clip in track order), playhead − clip start + clip offset; else −1.
 */
export function playheadSourceTime(doc: Pick<Doc, "tracks">, sourceId: string, playhead: number): number {
  for (const track of doc.tracks) {
    for (const c of track.clips) {
      if (c.sourceId === sourceId && playhead >= c.start && playhead < c.start + c.dur)
        return playhead - c.start + c.off;
    }
  }
  return -1;
}

export interface SeekTarget {
  clipId: string;
  time: number;
}

/**
 * Where a segment or word starting at source time s is on the timeline: the first clip of the
 * source whose window holds s, else the first clip of the source; none when no clip uses it.
 */
export function seekTarget(doc: Pick<Doc, "tracks">, sourceId: string, s: number): SeekTarget | null {
  const clips = doc.tracks.flatMap((t) => t.clips).filter((c) => c.sourceId === sourceId);
  const clip = clips.find((c) => s >= c.off && s < c.off + c.dur) ?? clips[0];
  if (!clip) return null;
  return { clipId: clip.id, time: Math.max(0, clip.start + s - clip.off) };
}
