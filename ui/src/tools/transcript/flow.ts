// The transcription flows: transcribe the selected clip's source (downloading the speech model
// once when it is missing), cancel, jump to a segment or word, and export the transcript as
// subtitles. Core calls go through the bridge; the timeline (clip selection, playhead) and the
// model choice come in through a host, so tests can drive the flows without a window.

import type { Doc } from "../../document/model";
import { findClip } from "../../document/clipEdit";
import { Channel, invoke, save } from "../../platform/bridge";
import { errorText, isCancelled, tr } from "../../platform/i18n";
import {
  beginTranscription,
  cancelledJobIds,
  endTranscription,
  finishJob,
  newTranscriptionId,
  patchJob,
  requestJobCancel,
  startJob,
  transcriptionCancelled,
} from "../../platform/jobs";
import { showToast } from "../../platform/toast";
import { seekTarget } from "./logic";
import { transcript, transcriptBusy, type TranscriptBusy } from "./state";
import {
  exportBaseName,
  formatForPath,
  subtitleText,
  withSubtitleExtension,
  type TranscriptSegment,
} from "./subtitles";

export interface TranscriptHost {
  doc(): Doc;
  /** The ordered clip selection; the last one is the primary clip. */
  selection(): readonly string[];
  /** Moves the playhead to a timeline time, tells the engine and selects the clip. */
  seek(time: number, clipId: string): void;
  /** The speech model chosen by the settings. */
  modelId(): string;
  /** Asks the core for the model list again (after a download). */
  reloadModels(): void;
}

let runningId: string | null = null;

/** Calls a core job with a progress channel whose percentages go to `onProgress`. */
function callWithProgress<T>(
  command: string,
  args: Record<string, unknown>,
  onProgress: (pct: number) => void,
) {
  const channel = new Channel<{ progress?: unknown }>((m) =>
    onProgress(typeof m?.progress === "number" ? m.progress : -1),
  );
  return invoke<T>(command, { ...args, channel });
}

export async function transcribeSelected(host: TranscriptHost): Promise<void> {
  if (runningId !== null) {
    showToast(tr("app.waitForJob"));
    return;
  }
  const selection = host.selection();
  const primary = selection[selection.length - 1];
  const place = primary === undefined ? undefined : findClip(host.doc(), primary);
  if (!place) {
    showToast(tr("transcript.selectClip"));
    return;
  }
  const sourceId = place.clip.sourceId;
  const modelId = host.modelId();
  const id = beginTranscription(newTranscriptionId());
  runningId = id;
  startJob("transcribe", tr("transcript.transcribing"), true, id);
  const progress = (stage: TranscriptBusy["stage"]) => (pct: number) => {
    transcriptBusy.value = { stage, pct };
    patchJob(id, { progress: pct });
  };
  try {
    const present = await invoke<boolean>("whisper_status", { modelId });
    if (present !== true) {
      transcriptBusy.value = { stage: "download", pct: -1 };
      patchJob(id, { stage: tr("app.loadingWhisper"), progress: -1 });
      await callWithProgress("whisper_download", { modelId, jobId: id }, progress("download"));
      host.reloadModels();
      if (transcriptionCancelled()) throw new Error("cancelled");
    }
    transcriptBusy.value = { stage: "transcribe", pct: -1 };
    patchJob(id, { stage: tr("transcript.transcribing"), progress: -1 });
    const segments = await callWithProgress<TranscriptSegment[]>(
      "transcribe_source",
      { sourceId, modelId, jobId: id },
      progress("transcribe"),
    );
    if (transcriptionCancelled()) throw new Error("cancelled");
    const list = Array.isArray(segments) ? segments : [];
    transcript.value = { sourceId, segments: list };
    finishJob(id, "done", tr("transcript.segments", { n: list.length }));
    showToast(tr("transcript.doneToast", { n: list.length }));
  } catch (e) {
    if (transcriptionCancelled() || isCancelled(e)) {
      finishJob(id, "cancelled");
      showToast(tr("transcript.cancelled"));
    } else {
      const text = errorText(e);
      finishJob(id, "failed", text);
      showToast(tr("transcript.failed", { e: text }));
    }
  } finally {
    endTranscription();
    cancelledJobIds.delete(id);
    transcriptBusy.value = null;
    runningId = null;
  }
}

/** The panel's cancel button (the Jobs panel cancels through `requestJobCancel` itself). */
export function cancelTranscription(): void {
  if (runningId !== null) requestJobCancel(runningId);
}

/** A click on a segment's or word's time or text: s is its start in source seconds. */
export function seekToSourceTime(host: TranscriptHost, s: number): void {
  const current = transcript.peek();
  const target = current ? seekTarget(host.doc(), current.sourceId, s) : null;
  if (!target) {
    showToast(tr("app.clipGone"));
    return;
  }
  host.seek(target.time, target.clipId);
}

/** Asks where to save subtitles; null when the user cancels. */
export type SubtitlePathChooser = (defaultName: string) => Promise<string | null>;

const saveDialog: SubtitlePathChooser = async (defaultName) =>
  (await save({
    defaultPath: defaultName,
    filters: [
      { name: "SubRip (SRT)", extensions: ["srt"] },
      { name: "WebVTT", extensions: ["vtt"] },
      { name: "Text", extensions: ["txt"] },
    ],
  })) ?? null;

export async function exportTranscript(
  projectName: string,
  choose: SubtitlePathChooser = saveDialog,
): Promise<void> {
  const current = transcript.peek();
  if (!current || current.segments.length === 0) {
    showToast(tr("transcript.selectClip"));
    return;
  }
  let chosen: string | null;
  try {
    chosen = await choose(`${exportBaseName(projectName)}.srt`);
  } catch (e) {
    showToast(tr("app.saveFailed", { e: errorText(e) }));
    return;
  }
  if (chosen === null) return;
  const path = withSubtitleExtension(chosen);
  try {
    await invoke("save_text_file", { path, contents: subtitleText(current.segments, formatForPath(path)) });
    showToast(tr("transcript.exported"));
  } catch (e) {
    showToast(tr("app.saveFailed", { e: errorText(e) }));
  }
}

export function resetTranscriptFlowForTests(): void {
  runningId = null;
}
