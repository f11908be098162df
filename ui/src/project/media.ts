// The Media panel's list: the sources the project uses (and the online ones it does not), with
// their clip counts and state on disk, and the texts of a row.

import type { Clip, Doc, SourceEntry } from "../document/model";
import { t } from "../platform/i18n";
import { wholeClockText } from "../document/timeText";

export interface MediaRow {
  source: SourceEntry;
  clips: number;
  firstClip: Clip | null;
}

export interface FileStatus {
  exists: boolean;
  isFile: boolean;
  bytes?: number | null;
}

const fileName = (p: string) => p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
const collator = new Intl.Collator("sv");

/** Used sources and unused online ones; most clips first, then by file name (Swedish order). */
export function mediaRows(doc: Pick<Doc, "tracks" | "sources">): MediaRow[] {
  const counts = new Map<string, number>();
  const first = new Map<string, Clip>();
  for (const tr of doc.tracks) {
    for (const c of tr.clips) {
      counts.set(c.sourceId, (counts.get(c.sourceId) ?? 0) + 1);
      if (!first.has(c.sourceId)) first.set(c.sourceId, c);
    }
  }
  return Object.values(doc.sources)
    .filter((s) => counts.has(s.id) || !s.offline)
    .map((s) => ({ source: s, clips: counts.get(s.id) ?? 0, firstClip: first.get(s.id) ?? null }))
    .sort((a, b) => b.clips - a.clips || collator.compare(fileName(a.source.path), fileName(b.source.path)));
}

/** Under 1 MiB kilobytes, under 1 GiB megabytes with one decimal, else gigabytes with two. */
export function fileSizeText(bytes: number): string {
  const k = 1024;
  if (bytes < k * k) return `${Math.round(bytes / k)} kB`;
  if (bytes < k * k * k) return `${(bytes / (k * k)).toFixed(1)} MB`;
  return `${(bytes / (k * k * k)).toFixed(2)} GB`;
}

/** "0:05 · 1 channel · 48,000 Hz" */
export function metaLine(s: SourceEntry, locale: string): string {
  const ch = s.channels === 1 ? t("media.channelsOne", { n: 1 }) : t("media.channelsMany", { n: s.channels });
  return `${wholeClockText(s.durationSec)} · ${ch} · ${s.sampleRate.toLocaleString(locale)} Hz`;
}

/** The state tag of a row: missing, the size, found, or checking until the answer comes. */
export function stateTag(s: SourceEntry, status: FileStatus | undefined): { text: string; missing: boolean } {
  if (s.offline) return { text: t("media.missing"), missing: true };
  if (!status) return { text: t("media.checking"), missing: false };
  if (!status.exists || !status.isFile) return { text: t("media.missing"), missing: true };
  if (typeof status.bytes === "number" && status.bytes > 0)
    return { text: fileSizeText(status.bytes), missing: false };
  return { text: t("media.found"), missing: false };
}

export function displayName(s: SourceEntry): string {
  const n = fileName(s.path).replace(/\.[^.]*$/, "");
  return n === "" ? t("media.sourceFallback") : n;
}
