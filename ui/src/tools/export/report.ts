// The rows of the export report dialog.

import { formatDecimal, formatNumber, formatSampleRate } from "../../platform/i18n";
import type { ExportAnswer } from "./request";
import { minSec } from "./naming";

type Text = (key: string, values?: Record<string, string | number>) => string;

export interface ReportRow {
  labelKey: string;
  value: string;
  /** The chapters row offers to save the chapters the core could not write. */
  saveChapters?: boolean;
}

/** Within this many LU of the target an export counts as having reached it. */
export const TARGET_REACHED_LU = 0.5;

/**
 * The toast after an export: the file name and, when the export aimed at a loudness, the one it
 * reached. The target alone stands for it only within half an LU; further off, the reached
 * loudness is named with the target beside it, and an export whose loudness is unknown claims
 * none.
 */
export function exportedToast(name: string, a: ExportAnswer, target: number | null, t: Text): string {
  const done = t("app.exportedAs", { name });
  const warning = levelWarning(a, t);
  const reached = a.estimatedOutputLufs;
  let text = done;
  if (target !== null && reached !== null && Number.isFinite(reached)) {
    const goal = formatNumber(target);
    if (Math.abs(reached - target) <= TARGET_REACHED_LU) text = `${done} @ ${goal} LUFS`;
    else text = `${done} @ ${formatDecimal(reached, 1)} LUFS${t("app.reportTargetSuffix", { n: goal })}`;
  }
  return warning === null ? text : `${text}. ${warning}`;
}

/** The ceiling an export under the limiter or a loudness target promises, in dBTP. */
export const EXPORT_CEILING_DBTP = -1;

function signed(db: number): string {
  return formatDecimal(db, 1, true);
}

/**
 * What the written file's levels break, in words: samples clipped at full scale (with the peak
 * and the way out), or a true peak over the ceiling the export promised; null when neither.
 */
export function levelWarning(a: ExportAnswer, t: Text): string | null {
  if (a.clippedSamples > 0)
    return t("app.exportClipped", {
      n: formatNumber(a.clippedSamples),
      peak: a.samplePeakDbfs !== null ? signed(a.samplePeakDbfs) : "",
    });
  const promised = a.limiter || a.targetLufs !== null;
  const tp = a.truePeakDbtp;
  if (promised && tp !== null && Number(tp.toFixed(1)) > EXPORT_CEILING_DBTP)
    return t("app.exportOverCeiling", { tp: signed(tp) });
  return null;
}

export function reportRows(a: ExportAnswer, t: Text): ReportRow[] {
  let format = `${a.format} · ${formatSampleRate(a.sampleRate)}`;
  if (a.bitDepth !== null) format += ` · ${a.bitDepth} bit`;
  if (a.bitrate !== null) format += ` · ${a.bitrate} kbps`;
  let loudness =
    a.estimatedOutputLufs !== null
      ? `${formatDecimal(a.estimatedOutputLufs, 1)} LUFS`
      : t("app.notNormalized");
  if (a.targetLufs !== null) loudness += t("app.reportTargetSuffix", { n: formatNumber(a.targetLufs) });
  const gain = `${formatDecimal(a.appliedGainDb, 1, true)} dB ${t(
    a.limiter ? "app.limiterOn" : "app.limiterOff",
  )}`;
  const rows: ReportRow[] = [
    { labelKey: "app.fieldFile", value: a.path },
    { labelKey: "app.fieldFormat", value: format },
    { labelKey: "app.fieldDuration", value: minSec(a.durationSec) },
    { labelKey: "app.fieldLoudness", value: loudness },
    {
      labelKey: "app.fieldTruePeak",
      value: a.truePeakDbtp !== null ? `${formatDecimal(a.truePeakDbtp, 1)} dBTP` : t("app.notMeasured"),
    },
    { labelKey: "app.fieldGain", value: gain },
  ];
  const warning = levelWarning(a, t);
  if (warning !== null) rows.push({ labelKey: "app.fieldLevelWarning", value: warning });
  if (a.chapters > 0) {
    if (a.chaptersWritten)
      rows.push({
        labelKey: "app.fieldChapters",
        value: a.chapters === 1 ? t("app.chaptersWrittenOne") : t("app.chaptersWritten", { n: a.chapters }),
      });
    else
      rows.push({
        labelKey: "app.fieldChapters",
        value: t("app.chaptersNotWritten"),
        saveChapters: a.chaptersText !== null,
      });
  }
  rows.push({
    labelKey: "app.fieldReport",
    value: a.reportTextPath ?? a.reportJsonPath ?? t("app.noReportFile"),
  });
  return rows;
}
