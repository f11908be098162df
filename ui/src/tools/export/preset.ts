// The export preset: what the export dialog offers and remembers under "mv.exportPreset", the
// three presets of the dialog, and the rules its controls follow.

import {
  EXPORT_PRESET_DEFAULT,
  readExportPreset,
  writeExportPreset,
  type ExportPreset as StoredPreset,
} from "../../platform/settings";

export type ExportFormat = "WAV" | "AAC" | "FLAC";
export type PresetId = "podcast" | "music" | "raw";

/** The stored preset with its format one of the three the dialog offers. */
export interface ExportPreset extends StoredPreset {
  format: ExportFormat;
}

import type { ExportRange } from "../../platform/exportSelection";
export type { ExportRange };

/** What the dialog hands back: the preset and the range it exports (never stored). */
export interface ExportSettings extends ExportPreset {
  exportRange: ExportRange | null;
}

export const DEFAULT_PRESET: Readonly<ExportPreset> = { ...EXPORT_PRESET_DEFAULT, format: "AAC" };

export const FORMATS: readonly ExportFormat[] = ["WAV", "AAC", "FLAC"];
export const SAMPLE_RATES: readonly number[] = [44100, 48000];
export const BITRATES: readonly number[] = [128, 192, 256, 320];
export const MASTER_TARGETS: readonly number[] = [-16, -14, -9];
export const NORMALIZE_TARGETS: readonly number[] = [-23, -16, -14];

export interface PresetDef {
  id: PresetId;
  labelKey: string;
  hintKey: string;
  settings: Partial<ExportPreset>;
}

export const PRESETS: readonly PresetDef[] = [
  {
    id: "podcast",
    labelKey: "export.presetPodcast",
    hintKey: "export.presetPodcastHint",
    settings: {
      format: "AAC",
      bitrate: 192,
      master: false,
      normalize: true,
      targetLufs: -16,
      limiter: true,
      sampleRate: 48000,
    },
  },
  {
    id: "music",
    labelKey: "export.presetMusic",
    hintKey: "export.presetMusicHint",
    settings: {
      format: "WAV",
      bitDepth: 24,
      master: true,
      normalize: true,
      targetLufs: -14,
      limiter: true,
      sampleRate: 48000,
    },
  },
  {
    id: "raw",
    labelKey: "export.presetStudio",
    hintKey: "export.presetStudioHint",
    settings: {
      format: "WAV",
      bitDepth: 32,
      master: false,
      normalize: false,
      limiter: false,
      sampleRate: 48000,
    },
  },
];

/** The stored preset (the settings store reads a stored "MP3" as AAC); a format the dialog
 * does not offer reads as the default. */
export function readPreset(): ExportPreset {
  const p = readExportPreset();
  const format = FORMATS.find((f) => f === p.format) ?? DEFAULT_PRESET.format;
  return { ...p, format };
}

/** Stores the preset (never the range); a storage failure is ignored. */
export function storePreset(settings: ExportPreset | ExportSettings): void {
  const { format, sampleRate, bitDepth, bitrate, master, normalize, targetLufs, limiter, writeChapters } =
    settings;
  try {
    writeExportPreset({
      format,
      sampleRate,
      bitDepth,
      bitrate,
      master,
      normalize,
      targetLufs,
      limiter,
      writeChapters,
    });
  } catch {
    // The export itself goes on.
  }
}

/** The loudness target an export of this preset aims at, or null when it does not normalise. */
export function exportTarget(p: ExportPreset): number | null {
  return p.normalize ? p.targetLufs : null;
}

/** The preset shown as chosen when the dialog opens. */
export function presetShown(p: ExportPreset): PresetId {
  if (p.master) return "music";
  if (!p.normalize && !p.limiter) return "raw";
  return "podcast";
}

export function applyPreset(p: ExportPreset, id: PresetId): ExportPreset {
  const def = PRESETS.find((d) => d.id === id);
  return def ? fitBitDepth({ ...p, ...def.settings }) : p;
}

/** The enhance switch: the mastering chain for music, normalize (with the limiter) otherwise. */
export function enhanceOn(p: ExportPreset, chosen: PresetId): boolean {
  return chosen === "music" ? p.master : p.normalize;
}

export function setEnhance(p: ExportPreset, chosen: PresetId, on: boolean): ExportPreset {
  if (chosen === "music") return { ...p, master: on, normalize: on, limiter: on };
  return { ...p, normalize: on, limiter: on, master: false };
}

/** The bit depths a format offers (none for AAC, which has a bit rate instead). */
export function bitDepthsOf(format: ExportFormat): readonly number[] {
  if (format === "WAV") return [16, 24, 32];
  if (format === "FLAC") return [16, 24];
  return [];
}

function fitBitDepth(p: ExportPreset): ExportPreset {
  const offered = bitDepthsOf(p.format);
  if (offered.length === 0 || offered.includes(p.bitDepth)) return p;
  return { ...p, bitDepth: Math.max(...offered) };
}

/** A new format; a bit depth it does not offer becomes the largest it does. */
export function setFormat(p: ExportPreset, format: ExportFormat): ExportPreset {
  return fitBitDepth({ ...p, format });
}

/** The targets the dialog offers: the mastering targets, the normalize targets, or none. */
export function targetsOf(p: ExportPreset): readonly number[] {
  if (p.master) return MASTER_TARGETS;
  return p.normalize ? NORMALIZE_TARGETS : [];
}

/** The file extension of a format: "m4a" for AAC. */
export function extensionOf(format: ExportFormat): string {
  return format === "AAC" ? "m4a" : format.toLowerCase();
}

/** Whether a time selection is long enough for the dialog's scope choice. */
export function offersSelection(sel: ExportRange | null): sel is ExportRange {
  return sel !== null && sel.to - sel.from > 0.05;
}

/** The dialog's result: the settings and the range of the chosen scope. */
export function dialogResult(
  p: ExportPreset,
  scope: "whole" | "selection",
  sel: ExportRange | null,
): ExportSettings {
  return {
    ...p,
    exportRange: scope === "selection" && offersSelection(sel) ? { from: sel.from, to: sel.to } : null,
  };
}
