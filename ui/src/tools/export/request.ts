// The requests the export flows send to the core, and the answer of `export_audio`.

import type { Marker } from "../../document/model";
import type { ExportPreset, ExportSettings } from "./preset";

export interface ExportAnswer {
  path: string;
  format: string;
  sampleRate: number;
  bitDepth: number | null;
  bitrate: number | null;
  durationSec: number;
  targetLufs: number | null;
  measuredLufs: number | null;
  estimatedOutputLufs: number | null;
  truePeakDbtp: number | null;
  appliedGainDb: number;
  limiter: boolean;
  chapters: number;
  chaptersWritten: boolean;
  chaptersText: string | null;
  reportTextPath: string | null;
  reportJsonPath: string | null;
  /** The written file's largest sample (dBFS) and the samples it clipped at full scale. */
  samplePeakDbfs: number | null;
  clippedSamples: number;
}

/** The `request` of export_audio for the dialog's settings. */
export function exportRequest(
  s: ExportSettings,
  path: string,
  jobId: string,
  markers: readonly Marker[],
): Record<string, unknown> {
  const req: Record<string, unknown> = {
    format: s.format,
    sampleRate: s.sampleRate,
    path,
    jobId,
    writeReport: false,
  };
  if (s.master) {
    req.master = true;
    req.targetLufs = s.targetLufs;
  } else {
    if (s.normalize) req.targetLufs = s.targetLufs;
    if (s.limiter) req.limiter = true;
  }
  if (s.format === "AAC") req.bitrate = s.bitrate;
  else req.bitDepth = s.bitDepth;
  if (markers.length > 0 && s.writeChapters) req.chapters = markers.map((m) => ({ t: m.t, name: m.name }));
  if (s.exportRange) {
    req.rangeStart = s.exportRange.from;
    req.rangeEnd = s.exportRange.to;
  }
  return req;
}

/** The `request` of export_stems: always WAV, the track names in track order. */
export function stemsRequest(
  p: ExportPreset,
  dir: string,
  base: string,
  names: readonly string[],
  jobId: string,
): Record<string, unknown> {
  const req: Record<string, unknown> = {
    sampleRate: p.sampleRate,
    bitDepth: [16, 24, 32].includes(p.bitDepth) ? p.bitDepth : 24,
    dir,
    base,
    names: [...names],
    jobId,
  };
  if (p.master || p.normalize) req.targetLufs = p.targetLufs;
  return req;
}
