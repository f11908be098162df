// What the assistant tools need of the live page: the document and its history, the page's
// own flows (import, noise removal) and the core's commands (export, hand-off, folders). The
// page gives one `AssistantHost`; tests give a fake over a plain document.

import type { Track } from "../../document/model";
import type { Snapshot } from "./summaries";

/** The request of the core's `export_audio`, as the tools fill it. */
export interface ExportRequest {
  format: "WAV" | "FLAC" | "AAC";
  sampleRate: number;
  path: string;
  writeReport: boolean;
  bitDepth?: number;
  bitrate?: number;
  targetLufs?: number;
  limiter?: boolean;
  master?: boolean;
  rangeStart?: number;
  rangeEnd?: number;
}

/** The members of the export answer the tools read. */
export interface ExportAnswer {
  durationSec?: number;
  measuredLufs?: number | null;
  estimatedOutputLufs?: number | null;
  truePeakDbtp?: number | null;
  appliedGainDb?: number | null;
}

export interface AssistantHost {
  snapshot(): Snapshot;
  /** Pushes one history entry with `label`, then replaces the tracks; answers the new tracks. */
  edit(label: string, change: (tracks: Track[]) => Track[]): Track[];
  undo(): void;
  redo(): void;
  /** Lets the views and the edit-graph sender see the latest document, and sends the graph. */
  settle(): Promise<void>;
  /** A new track for position `index`, named `name` or by the default name. */
  newTrack(index: number, name?: string): Track;
  /** The page's import of files; answers the ids of the clips it placed. */
  importFiles(paths: string[], trackId?: string, start?: number): Promise<string[]>;
  /** The page's noise removal on a track; true when it finished. */
  removeNoise(trackId: string, strength: number): Promise<boolean>;
  /** Invokes `export_audio` with the request and a progress channel nobody reads. */
  exportMix(request: ExportRequest): Promise<ExportAnswer>;
  /** Any other core command (folders, scratch files, hand-off). */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The text of a key in the page's language. */
  text(key: string): string;
  now(): Date;
}
