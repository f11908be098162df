// The export dialog: scope, what is being made (three presets), the enhance and chapters
// switches and the advanced settings. Loaded the first time an export starts.

import { useState } from "preact/hooks";
import { Row, Seg, Toggle } from "../../platform/controls";
import { formatDecimal, t } from "../../platform/i18n";
import { ModalCard } from "../../platform/modal";
import { minSec } from "./naming";
import {
  BITRATES,
  FORMATS,
  PRESETS,
  SAMPLE_RATES,
  applyPreset,
  bitDepthsOf,
  dialogResult,
  enhanceOn,
  offersSelection,
  presetShown,
  setEnhance,
  setFormat,
  targetsOf,
  type ExportFormat,
  type ExportPreset,
  type ExportRange,
  type ExportSettings,
  type PresetId,
} from "./preset";
import type { ExportScope } from "./flow";
import "../../styles/export.css";

export interface ExportDialogProps {
  initial: ExportPreset;
  selection: ExportRange | null;
  initialScope: ExportScope;
  hasChapters: boolean;
  onClose: () => void;
  onConfirm: (settings: ExportSettings) => void;
}

const FORMAT_HINTS: Record<ExportFormat, string> = {
  WAV: "export.fmtWavHint",
  AAC: "export.fmtAacHint",
  FLAC: "export.fmtFlacHint",
};

const TARGET_LABELS: Record<number, string> = {
  [-23]: "export.target23",
  [-16]: "export.target16",
  [-14]: "export.target14",
  [-9]: "export.target9",
};

export default function ExportDialog(props: ExportDialogProps) {
  const [p, setP] = useState<ExportPreset>(props.initial);
  const [chosen, setChosen] = useState<PresetId>(() => presetShown(props.initial));
  const selection = offersSelection(props.selection) ? props.selection : null;
  const canSelect = selection !== null;
  const [scope, setScope] = useState<ExportScope>(canSelect ? props.initialScope : "whole");

  const confirm = () => props.onConfirm(dialogResult(p, scope, props.selection));
  const choosePreset = (id: PresetId) => {
    setChosen(id);
    setP(applyPreset(p, id));
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Enter" || e.defaultPrevented) return;
    const target = e.target as HTMLElement | null;
    // Enter in a selector chooses there; on a button it presses that button.
    if (target?.closest(".seg, .export-presets, summary, button, select")) return;
    e.preventDefault();
    confirm();
  };

  const depths = bitDepthsOf(p.format);
  const targets = targetsOf(p);
  const targetSeg = (
    <Seg
      label={t("export.target")}
      value={String(p.targetLufs)}
      options={targets.map((v) => ({ value: String(v), label: t(TARGET_LABELS[v] ?? String(v)) }))}
      onChange={(v) => setP({ ...p, targetLufs: Number(v) })}
    />
  );

  return (
    <ModalCard name="export" label={t("export.title")} onClose={props.onClose} class="export-dialog">
      <div class="modal-head">
        <h2>{t("export.title")}</h2>
      </div>
      <div class="modal-body" onKeyDown={onKeyDown}>
        {selection && (
          <Row
            label={t("export.scope")}
            hint={
              scope === "selection"
                ? t("export.scopeSelectionHint", { from: minSec(selection.from), to: minSec(selection.to) })
                : undefined
            }
          >
            <Seg<ExportScope>
              label={t("export.scope")}
              value={scope}
              options={[
                { value: "whole", label: t("export.scopeWhole") },
                { value: "selection", label: t("export.scopeSelection") },
              ]}
              onChange={setScope}
            />
          </Row>
        )}
        <div class="export-question">{t("export.preset")}</div>
        <div class="export-presets" role="group" aria-label={t("export.preset")}>
          {PRESETS.map((d) => (
            <button
              key={d.id}
              class={`export-preset ${chosen === d.id ? "on" : ""}`}
              data-preset={d.id}
              aria-pressed={chosen === d.id}
              onClick={() => choosePreset(d.id)}
            >
              <span class="export-preset-name">{t(d.labelKey)}</span>
              <span class="export-preset-hint">{t(d.hintKey)}</span>
            </button>
          ))}
        </div>
        {chosen !== "raw" && (
          <Row
            label={t("export.enhance")}
            hint={t(chosen === "music" ? "export.enhanceMusicHint" : "export.enhanceVoiceHint")}
          >
            <Toggle
              label={t("export.enhance")}
              on={enhanceOn(p, chosen)}
              onChange={(on) => setP(setEnhance(p, chosen, on))}
            />
          </Row>
        )}
        {props.hasChapters && (
          <Row label={t("export.chapters")} hint={t("export.chaptersHint")}>
            <Toggle
              label={t("export.chapters")}
              on={p.writeChapters}
              onChange={(on) => setP({ ...p, writeChapters: on })}
            />
          </Row>
        )}
        <details class="export-advanced">
          <summary>{t("export.advanced")}</summary>
          <Row label={t("export.format")} hint={t(FORMAT_HINTS[p.format])}>
            <Seg<ExportFormat>
              label={t("export.format")}
              value={p.format}
              options={FORMATS.map((f) => ({ value: f, label: f, title: t(FORMAT_HINTS[f]) }))}
              onChange={(f) => setP(setFormat(p, f))}
            />
          </Row>
          <Row label={t("export.sampleRate")}>
            <Seg
              label={t("export.sampleRate")}
              value={String(p.sampleRate)}
              options={SAMPLE_RATES.map((r) => ({
                value: String(r),
                label: `${formatDecimal(r / 1000, r % 1000 === 0 ? 0 : 1)} kHz`,
              }))}
              onChange={(r) => setP({ ...p, sampleRate: Number(r) })}
            />
          </Row>
          {p.format === "AAC" ? (
            <Row label={t("export.bitrate")} hint={t("export.bitrateHint")}>
              <Seg
                label={t("export.bitrate")}
                value={String(p.bitrate)}
                options={BITRATES.map((b) => ({ value: String(b), label: `${b} kbps` }))}
                onChange={(b) => setP({ ...p, bitrate: Number(b) })}
              />
            </Row>
          ) : (
            <Row label={t("export.bitDepth")}>
              <Seg
                label={t("export.bitDepth")}
                value={String(p.bitDepth)}
                options={depths.map((d) => ({
                  value: String(d),
                  label: d === 32 ? t("export.bitDepth32") : t("export.bitDepthN", { n: d }),
                }))}
                onChange={(d) => setP({ ...p, bitDepth: Number(d) })}
              />
            </Row>
          )}
          {p.master ? (
            <Row label={t("export.target")} hint={t("export.masterHint")}>
              {targetSeg}
            </Row>
          ) : (
            <>
              <Row label={t("export.normalize")}>
                <Toggle
                  label={t("export.normalize")}
                  on={p.normalize}
                  onChange={(on) => setP({ ...p, normalize: on })}
                />
              </Row>
              {p.normalize && <Row label={t("export.target")}>{targetSeg}</Row>}
              <Row label={t("export.limiter")} hint={t("export.limiterHint")}>
                <Toggle
                  label={t("export.limiter")}
                  on={p.limiter}
                  onChange={(on) => setP({ ...p, limiter: on })}
                />
              </Row>
            </>
          )}
        </details>
      </div>
      <div class="modal-foot">
        <button class="btn" onClick={props.onClose}>
          {t("common.cancel")}
        </button>
        <button class="btn accent" data-action="confirm" onClick={confirm}>
          {t("export.confirm")}
        </button>
      </div>
    </ModalCard>
  );
}
