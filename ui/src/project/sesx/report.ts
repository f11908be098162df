// What the import dialog shows for a session's report: six figures, the preserved line's values,
// and the warnings (or none, and the clean line instead). Kept apart from the view and from the
// importer so the dialog's chunk stays small and the texts are tested as data.

import type { SesxReport } from "./importer";

export interface ReportFigure {
  n: number;
  /** Text key of the figure's label. */
  label: string;
}

export interface ReportWarning {
  key: string;
  n: number;
}

export interface ReportView {
  figures: ReportFigure[];
  preserved: { rate: number; muted: number; locked: number; loops: number };
  /** Empty when every count of what could not be translated is zero. */
  warnings: ReportWarning[];
}

const FIGURES: [keyof SesxReport, string][] = [
  ["tracks", "sesx.tracks"],
  ["clips", "sesx.clips"],
  ["sources", "sesx.sources"],
  ["volumePoints", "sesx.volumePoints"],
  ["fades", "sesx.fades"],
  ["groups", "sesx.groups"],
];

const WARNINGS: [keyof SesxReport, string][] = [
  ["unsupportedEffects", "sesx.warnEffects"],
  ["unsupportedClipPan", "sesx.warnClipPan"],
  ["unsupportedStretch", "sesx.warnStretch"],
  ["unsupportedVideo", "sesx.warnVideo"],
  ["missingFileReferences", "sesx.warnMissingRefs"],
];

export function reportView(r: SesxReport): ReportView {
  return {
    figures: FIGURES.map(([k, label]) => ({ n: r[k] as number, label })),
    preserved: { rate: r.sampleRate, muted: r.mutedClips, locked: r.lockedClips, loops: r.loopedClips },
    warnings: WARNINGS.filter(([k]) => (r[k] as number) !== 0).map(([k, key]) => ({
      key,
      n: r[k] as number,
    })),
  };
}

/** The name the hint speaks of: the project's name, else the session's file name, else "SESX". */
export function hintName(projectName: string, sessionPath: string): string {
  if (projectName !== "") return projectName;
  const file = sessionPath.slice(Math.max(sessionPath.lastIndexOf("/"), sessionPath.lastIndexOf("\\")) + 1);
  return file !== "" ? file : "SESX";
}

// The files outside the session's folder that the report and the question list by name.
export const OUTSIDE_SHOWN = 12;

/** The files to list by name, and how many more there are. */
export function outsideList(files: readonly string[]): { shown: readonly string[]; more: number } {
  return { shown: files.slice(0, OUTSIDE_SHOWN), more: Math.max(0, files.length - OUTSIDE_SHOWN) };
}
