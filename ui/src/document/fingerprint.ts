// Whether a file found for a source is the file the project was made with: its length and
// channels must match what the project recorded of it; a different sample rate is a warning.

import type { SourceMeta } from "./model";

export interface FingerprintResult {
  ok: boolean;
  errors: string[];
  warnings: string[];
}

export interface FingerprintTexts {
  duration(actual: number, expected: number): string;
  channels(actual: number, expected: number): string;
  sampleRate(actual: number, expected: number): string;
}

export function matchesFingerprint(
  source: SourceMeta,
  expected: SourceMeta | undefined,
  texts: FingerprintTexts,
): FingerprintResult {
  const errors: string[] = [];
  const warnings: string[] = [];
  if (expected) {
    const tolerance = Math.max(0.5, expected.durationSec * 0.01);
    if (Math.abs(source.durationSec - expected.durationSec) > tolerance) {
      errors.push(texts.duration(source.durationSec, expected.durationSec));
    }
    if (source.channels !== expected.channels)
      errors.push(texts.channels(source.channels, expected.channels));
    if (source.sampleRate !== expected.sampleRate) {
      warnings.push(texts.sampleRate(source.sampleRate, expected.sampleRate));
    }
  }
  return { ok: errors.length === 0, errors, warnings };
}
