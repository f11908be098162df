// Beat analyses of sources, kept per source together with the bar length they were made for. The
// BPM reading, the transition lens and the DJ-effect tools ask here; a kept analysis serves as
// long as the project's numerator is the same, else the core analyses the source again.

import type { Signal } from "@preact/signals";
import type { BeatAnalysis } from "../../document/djPlacement";
import { clampBpm } from "../../document/model";
import { settledTempo } from "../../document/tempoChoice";
import { errorText, type ShownText, tr } from "../../platform/i18n";

/** The core's answer to `analyze_beats`. */
export interface BeatReading extends BeatAnalysis {
  confidence: number;
  transientsSec: number[];
  /** A related tempo the analysis hesitated over; the reading is unsure between the two. */
  alternateBpm?: number;
}

export interface KeptReading extends BeatReading {
  numerator: number;
}

export interface BeatHost {
  invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
  toast(text: ShownText): void;
  numerator(): number;
  /** The document core's analyses by source id (DJ-span units follow them). */
  analyses: Signal<Readonly<Record<string, BeatAnalysis>>>;
}

function isReading(v: unknown): v is BeatReading {
  if (typeof v !== "object" || v === null) return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.bpm === "number" &&
    Number.isFinite(r.bpm) &&
    typeof r.beatOffsetSec === "number" &&
    typeof r.downbeatOffsetSec === "number"
  );
}

/** The kept analysis of a source when it was made for `numerator`. */
export function keptReading(host: BeatHost, sourceId: string): KeptReading | undefined {
  const kept = host.analyses.peek()[sourceId] as Partial<KeptReading> | undefined;
  if (!kept || kept.numerator !== host.numerator() || !isReading(kept)) return undefined;
  return kept as KeptReading;
}

/**
 * The beat analysis of a source: the kept one, else a new one from the core, which is kept.
 * No tempo found, or an error (shown), answers undefined.
 */
export async function analyseBeats(host: BeatHost, sourceId: string): Promise<KeptReading | undefined> {
  const kept = keptReading(host, sourceId);
  if (kept) return kept;
  const numerator = host.numerator();
  let answer: unknown;
  try {
    answer = await host.invoke<unknown>("analyze_beats", { sourceId, numerator });
  } catch (e) {
    host.toast(tr("transition.analysisFailed", { e: errorText(e) }));
    return undefined;
  }
  if (!isReading(answer)) return undefined;
  const reading: KeptReading = {
    bpm: answer.bpm,
    confidence: typeof answer.confidence === "number" ? answer.confidence : 0,
    beatOffsetSec: answer.beatOffsetSec,
    downbeatOffsetSec: answer.downbeatOffsetSec,
    transientsSec: Array.isArray(answer.transientsSec) ? answer.transientsSec : [],
    numerator,
  };
  if (typeof answer.alternateBpm === "number" && Number.isFinite(answer.alternateBpm))
    reading.alternateBpm = answer.alternateBpm;
  host.analyses.value = { ...host.analyses.peek(), [sourceId]: reading };
  return reading;
}

/**
 * The tempo of each source from its reading: sure readings first, then the unsure ones settled by
 * the `known` tempi and the sure ones; a source whose reading stays unsure has none.
 */
export function settledTempos(
  readings: ReadonlyMap<string, BeatReading>,
  known: readonly number[],
): Map<string, number> {
  const sure = [...readings.values()].filter((r) => r.alternateBpm === undefined).map((r) => r.bpm);
  const all = [...known, ...sure];
  const out = new Map<string, number>();
  for (const [sourceId, r] of readings) {
    const bpm = settledTempo(r, all);
    if (bpm !== undefined) out.set(sourceId, clampBpm(bpm));
  }
  return out;
}

/**
 * Whether a member's beats can be lined up: the analysis found a tempo and did not hesitate over
 * it, or the `known` tempi settle it on the tempo its grid was fitted to.
 */
export function confidentBeats(reading: BeatReading | undefined, known: readonly number[]): boolean {
  if (!reading) return false;
  return reading.alternateBpm === undefined || settledTempo(reading, known) === reading.bpm;
}
