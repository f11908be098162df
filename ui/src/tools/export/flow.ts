// The export flows: the entry points (export, export of the selection, stems), the confirmed
// export from the save dialog to the report, and saving chapters the core could not write.
// What they need of the page (the document, the time selection, the dialogs and the report) comes
// through an `ExportHost`; the core calls go through the shell's job runner.

import { signal } from "@preact/signals";
import type { Doc } from "../../document/model";
import { invoke, type SaveDialogOptions } from "../../platform/bridge";
import { errorText, t, tr, type ShownText } from "../../platform/i18n";
import { runBlockingJob, type JobOutcome } from "../../platform/jobs";
import {
  exportTarget,
  extensionOf,
  readPreset,
  storePreset,
  type ExportPreset,
  type ExportRange,
  type ExportSettings,
} from "./preset";
import {
  defaultFileName,
  fileNameOf,
  hasClips,
  offlineClipCount,
  stemsBaseName,
  withExtension,
} from "./naming";
import { exportedToast } from "./report";
import { exportRequest, stemsRequest, type ExportAnswer } from "./request";

export type ExportScope = "whole" | "selection";

/** What the export dialog opens with. */
export interface DialogInput {
  initial: ExportPreset;
  selection: ExportRange | null;
  initialScope: ExportScope;
  hasChapters: boolean;
}

export interface ExportHost {
  doc(): Pick<Doc, "name" | "tracks" | "sources" | "markers">;
  /** The timeline's time selection. */
  timeSel(): ExportRange | null;
  /** Shows the export dialog; the confirmed settings, or null when it closed. */
  chooseSettings(input: DialogInput): Promise<ExportSettings | null>;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  folderDialog(title: string): Promise<string | null>;
  /** Shows the report of an export, or hides it (null). */
  showReport(answer: ExportAnswer | null): void;
  toast(text: ShownText): void;
}

/** The loudness target of the stored preset, for the transport bar's export readout. */
export const storedExportTarget = signal<number | null>(exportTarget(readPreset()));

const EDGE = 1 / 48000;

function hasRange(sel: ExportRange | null): sel is ExportRange {
  return sel !== null && sel.to - sel.from > EDGE;
}

/** Export (scope "whole") or export of the selection: checks, then the dialog and the export. */
export async function startExport(host: ExportHost, scope: ExportScope): Promise<void> {
  const doc = host.doc();
  if (!hasClips(doc)) {
    host.toast(tr("app.nothingToExport"));
    return;
  }
  const selection = host.timeSel();
  if (scope === "selection" && !hasRange(selection)) {
    host.toast(tr("app.selectRangeFirst"));
    return;
  }
  const offline = offlineClipCount(doc);
  if (offline > 0) host.toast(tr("app.exportOfflineWarning", { n: offline }));
  const settings = await host.chooseSettings({
    initial: readPreset(),
    selection: hasRange(selection) ? selection : null,
    initialScope: scope,
    hasChapters: doc.markers.length > 0,
  });
  if (settings) await confirmExport(host, settings);
}

/** The confirmed export: preset stored, file chosen, the job run, the report shown. */
export async function confirmExport(
  host: ExportHost,
  s: ExportSettings,
): Promise<JobOutcome<ExportAnswer> | null> {
  storePreset(s);
  storedExportTarget.value = exportTarget(s);
  const doc = host.doc();
  const ext = extensionOf(s.format);
  const name = defaultFileName(doc, s.exportRange, ext, {
    newProject: t("app.newProject"),
    fallback: t("app.exportFallbackName"),
  });
  const chosen = await host.saveDialog({
    defaultPath: name,
    filters: [{ name: s.format, extensions: [ext] }],
  });
  if (!chosen) return null;
  const path = withExtension(chosen, ext);
  const fileName = fileNameOf(path);
  const markers = doc.markers;
  host.showReport(null);
  return runBlockingJob<ExportAnswer>({
    kind: "export",
    label: tr("app.jobExporting", { name: fileName }),
    overlay: "export",
    exportTitle: tr("app.preparingExport"),
    exportProgressTitle: tr("app.exporting"),
    run: (ctx) =>
      ctx.call<ExportAnswer>("export_audio", { request: exportRequest(s, path, ctx.id, markers) }),
    apply: (answer) => {
      host.showReport(answer);
      return answer.path;
    },
    success: (answer) => exportedToast(fileName, answer, s.normalize ? s.targetLufs : null, t),
    failure: (e) => t("app.exportFailed", { e }),
    cancelled: () => t("app.exportCancelled"),
    stageText: (stage) => exportStageRef(stage),
  });
}

const STAGE_KEYS: Record<string, string> = {
  convert: "export.stageConvert",
  "analyze-loudness": "export.stageAnalyze",
  "limit-loudness": "export.stageLimit",
  render: "export.stageRender",
  encode: "export.stageEncode",
  "encode-again": "export.stageEncodeAgain",
  Mastrar: "export.stageMaster",
  "Skriver fil": "export.stageRender",
  done: "export.stageDone",
};

/** A stage of the export job as its key, so it follows the language (the core's name when it has none). */
function exportStageRef(stage: string): ShownText {
  const key = STAGE_KEYS[stage];
  return key === undefined ? stage : tr(key);
}

/** The words for a stage of the export job (the core's name when it has none). */
export function exportStageText(stage: string, t: (key: string) => string): string {
  const key = STAGE_KEYS[stage];
  return key === undefined ? stage : t(key);
}

/** One WAV file per track into a folder the user picks. */
export async function startStems(host: ExportHost): Promise<JobOutcome<string[]> | null> {
  const doc = host.doc();
  if (!hasClips(doc)) {
    host.toast(tr("app.nothingToExport"));
    return null;
  }
  const dir = await host.folderDialog(t("app.chooseFolderStems"));
  if (!dir) return null;
  const preset = readPreset();
  const base = stemsBaseName(doc.name);
  const names = doc.tracks.map((tr) => tr.name);
  return runBlockingJob<string[]>({
    kind: "export",
    label: tr("app.exportingStems"),
    overlay: "export",
    exportTitle: tr("app.preparingStems"),
    exportProgressTitle: tr("app.exportingStems"),
    run: (ctx) =>
      ctx.call<string[]>("export_stems", { request: stemsRequest(preset, dir, base, names, ctx.id) }),
    apply: (paths) => t("app.jobFilesCount", { n: paths.length }),
    success: (paths) => t("app.stemsExported", { n: paths.length, dir: fileNameOf(dir) }),
    failure: (e) => t("app.stemsFailed", { e }),
    cancelled: () => t("app.stemsCancelled"),
    stageText: (stage) => exportStageText(stage, t),
  });
}

/**
 * "Save chapters…": the chapters text the core could not write, saved where the user says.
 * Answers the path written, or null.
 */
export async function saveChapters(host: ExportHost, answer: ExportAnswer): Promise<string | null> {
  if (answer.chaptersText === null) return null;
  const path = await host.saveDialog({
    defaultPath: `${answer.path}.chapters.txt`,
    filters: [{ name: t("app.chaptersFilter"), extensions: ["txt"] }],
  });
  if (!path) return null;
  try {
    await invoke("save_text_file", { path, contents: answer.chaptersText });
  } catch (e) {
    host.toast(tr("app.saveFailed", { e: errorText(e) }));
    return null;
  }
  host.toast(tr("app.chaptersSaved", { name: fileNameOf(path) }));
  return path;
}
