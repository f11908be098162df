// The transcript's view state (not part of the document or the project file): the last
// transcript and its source, whether the panel shows, and the running transcription's stage.

import { effect, signal, type ReadonlySignal } from "@preact/signals";
import type { Doc } from "../../document/model";
import type { HistoryView } from "../../document/history";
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

/** What the transcript's lifetime follows: the document and its undo history. */
export interface TranscriptKeeper {
  doc: ReadonlySignal<Doc>;
  histView: ReadonlySignal<HistoryView>;
  /** Whether the document or a state the history can bring back has a clip of the source. */
  usesSource(sourceId: string): boolean;
}

/**
 * Keeps the transcript while any clip of its source exists or can come back by undo or redo,
 * since transcribing again takes minutes; it goes once the last such state is gone (a load or
 * New, the redo branch cleared, the oldest steps dropped).
 */
export function keepTranscriptWhileReachable(core: TranscriptKeeper): () => void {
  return effect(() => {
    void core.histView.value;
    void core.doc.value.tracks;
    const current = transcript.value;
    if (current && !core.usesSource(current.sourceId)) transcript.value = null;
  });
}

export function resetTranscriptForTests(): void {
  transcript.value = null;
  transcriptBusy.value = null;
  transcriptOpen.value = false;
}
