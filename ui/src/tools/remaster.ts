// Remastering one clip: `master_song` over the clip's original (so a second remaster does not
// stack), as a non-blocking job in the Jobs panel. The result replaces the clip's source and
// records the original for "Restore original source".

import type { Doc, SourceInfo } from "../document/model";
import { errorText, isCancelled, t, tr, type ShownText } from "../platform/i18n";
import { switchClip, type ToolHost } from "./compare";

export interface MasterReport {
  lufsAfter: number | null;
  gainDb: number | null;
}

export interface RemasterJobs {
  /** A job row of kind "ai", cancellable from the Jobs panel; its id. */
  start(label: ShownText): string;
  progress(id: string, pct: number, stage: ShownText): void;
  finish(id: string, status: "done" | "failed" | "cancelled", detail?: string): void;
}

export interface RemasterHost extends ToolHost {
  call(command: string, args: Record<string, unknown>, onProgress: (pct: number) => void): Promise<unknown>;
  jobs: RemasterJobs;
}

/** The clip menu offers "Remaster" for clips whose source is loaded and not offline. */
export function canRemaster(doc: Doc, sourceId: string): boolean {
  const s = doc.sources[sourceId];
  return s !== undefined && !s.offline;
}

function oneDecimal(x: number | null | undefined, signed: boolean): string {
  const v = typeof x === "number" && Number.isFinite(x) ? x : 0;
  const text = v.toFixed(1);
  return signed && v >= 0 ? "+" + text : text;
}

export function remasterMessage(report: MasterReport): string {
  return t("app.remasterDone", {
    lufs: oneDecimal(report.lufsAfter, false),
    gain: oneDecimal(report.gainDb, true),
  });
}

export async function remasterClip(host: RemasterHost, trackId: string, clipId: string): Promise<boolean> {
  const doc = host.doc();
  const clip = doc.tracks.find((tr) => tr.id === trackId)?.clips.find((c) => c.id === clipId);
  if (!clip) return false;
  const input = doc.originalOf[clip.sourceId] ?? clip.sourceId;
  if (doc.sources[input] === undefined) {
    host.toast(tr("app.originalGone"));
    return false;
  }
  const label = tr("app.remastering");
  const id = host.jobs.start(label);
  try {
    const answer = (await host.call(
      "master_song",
      { req: { sourceId: input, targetLufs: -14, strength: 0.7, jobId: id } },
      (p) => host.jobs.progress(id, p, label),
    )) as { source: SourceInfo; report: MasterReport };
    const source = answer.source;
    host.edit(
      (d) => ({
        ...switchClip(d, trackId, clipId, source.id),
        sources: { ...d.sources, [source.id]: source },
        originalOf: { ...d.originalOf, [source.id]: input },
      }),
      "history.remaster",
    );
    const current = host.transcriptSource?.() ?? null;
    if (current === clip.sourceId) host.setTranscriptSource?.(source.id);
    host.jobs.finish(id, "done");
    host.toast(remasterMessage(answer.report));
    return true;
  } catch (e) {
    // A cancellation is no failure: it ends "cancelled" with its own message.
    if (isCancelled(e)) {
      host.jobs.finish(id, "cancelled");
      host.toast(tr("app.processingCancelled"));
    } else {
      const text = errorText(e);
      host.jobs.finish(id, "failed", text);
      host.toast(text);
    }
    return false;
  }
}
