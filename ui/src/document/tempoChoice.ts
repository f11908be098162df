// Which tempo a beat analysis stands for. The core names a second, related tempo (2:3, 3:2, 1:2
// or 2:1) when it hesitated between the two; the project's other clips then decide, and when none
// of them agrees with either the reading counts as no tempo: no clip tempo, no grid, no match.

import type { Doc } from "./model";

/** What the core's analysis says about a tempo. */
export interface TempoReading {
  bpm: number;
  alternateBpm?: number;
}

/** Two tempi agree when they lie within 2 % of each other. */
export function tempiAgree(a: number, b: number): boolean {
  return Number.isFinite(a) && Number.isFinite(b) && a > 0 && b > 0 && Math.abs(a / b - 1) <= 0.02;
}

/**
 * The tempi the project already holds: the detected tempo of every clip whose source is not in
 * `except`, and the project tempo while its grid is on.
 */
export function projectTempos(
  doc: Pick<Doc, "tracks" | "tempo">,
  except: ReadonlySet<string> = new Set(),
): number[] {
  const out: number[] = [];
  for (const tr of doc.tracks)
    for (const c of tr.clips)
      if (c.detectedBpm !== undefined && !except.has(c.sourceId)) out.push(c.detectedBpm);
  if (doc.tempo.enabled) out.push(doc.tempo.bpm);
  return out;
}

/**
 * The tempo a reading stands for: its BPM when the analysis was sure; else the one of its two
 * tempi that a known tempo agrees with (the BPM first), or none.
 */
export function settledTempo(
  reading: TempoReading | undefined,
  known: readonly number[],
): number | undefined {
  if (!reading) return undefined;
  const alt = reading.alternateBpm;
  if (alt === undefined || !Number.isFinite(alt)) return reading.bpm;
  if (known.some((k) => tempiAgree(k, reading.bpm))) return reading.bpm;
  if (known.some((k) => tempiAgree(k, alt))) return alt;
  return undefined;
}
