// The report of a finished export: what was written, at what loudness, the chapters, and a way
// to the file. Loaded the first time an export finishes.

import { t } from "../../platform/i18n";
import { ModalCard } from "../../platform/modal";
import { reportRows } from "./report";
import type { ExportAnswer } from "./request";
import "../../styles/export.css";

export interface ExportReportProps {
  answer: ExportAnswer;
  onClose: () => void;
  onReveal: (path: string) => void;
  onSaveChapters: (answer: ExportAnswer) => void;
}

export default function ExportReport(props: ExportReportProps) {
  const rows = reportRows(props.answer, t);
  return (
    <ModalCard
      name="export-report"
      label={t("app.exportReport")}
      onClose={props.onClose}
      class="export-report-modal"
    >
      <div class="modal-head">
        <h2>{t("app.exportReport")}</h2>
      </div>
      <div class="modal-body">
        <dl class="export-report-rows">
          {rows.map((r) => (
            <div class="export-report-row" key={r.labelKey} data-field={r.labelKey}>
              <dt>{t(r.labelKey)}</dt>
              <dd>
                <span class="export-report-value">{r.value}</span>
                {r.saveChapters && (
                  <button
                    class="btn"
                    data-action="save-chapters"
                    onClick={() => props.onSaveChapters(props.answer)}
                  >
                    {t("app.saveChapters")}
                  </button>
                )}
              </dd>
            </div>
          ))}
        </dl>
      </div>
      <div class="modal-foot">
        <button class="btn" data-action="reveal" onClick={() => props.onReveal(props.answer.path)}>
          {t("media.revealInFinder")}
        </button>
        <button class="btn accent" data-action="close" onClick={props.onClose}>
          {t("common.close")}
        </button>
      </div>
    </ModalCard>
  );
}
