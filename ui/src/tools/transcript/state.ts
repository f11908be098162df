// The transcript's view state (not part of the document or the project file): the last
// transcript and its source, whether the panel shows, and the running transcription's stage.

import { signal } from "@preact/signals";
import type { Doc } from "../../document/model";
import type { TranscriptSegment } from "./subtitles";

export interface Transcript {
  sourceId: string;
  segments: readonly TranscriptSegment[];
}

export interface TranscriptBusy {
  stage: "download" | "transcribe";
  /** Percent, or −1 while unknown. */
  pct: number;
}

export const transcript = signal<Transcript | null>(null);
export const transcriptBusy = signal<TranscriptBusy | null>(null);
export const transcriptOpen = signal(false);

/** Drops the transcript once no clip of the document uses its source (after a deletion). */
export function forgetTranscriptUnusedBy(doc: Pick<Doc, "tracks">): void {
  const current = transcript.peek();
  if (!current) return;
  if (doc.tracks.some((t) => t.clips.some((c) => c.sourceId === current.sourceId))) return;
  transcript.value = null;
}

export function resetTranscriptForTests(): void {
  transcript.value = null;
  transcriptBusy.value = null;
  transcriptOpen.value = false;
}
