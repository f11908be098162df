// The report of a session before it loads: what carries over, what does not, the files outside
// its folder, and the choice to open it or not; then, when there are such files, the question
// whether to import them. Loaded the first time a session is opened.

import { useRef } from "preact/hooks";
import { formatNumber, t } from "../../platform/i18n";
import { ModalCard } from "../../platform/modal";
import type { SesxReport } from "./importer";
import { hintName, outsideList, reportView } from "./report";
import "../../styles/sesx.css";

export interface SesxImportDialogProps {
  /** The project's name. */
  name: string;
  /** The session file's path, for the hint when the project has no name. */
  path: string;
  report: SesxReport;
  onOpen: () => void;
  onCancel: () => void;
}

export default function SesxImportDialog(props: SesxImportDialogProps) {
  const view = reportView(props.report);
  const cancelButton = useRef<HTMLButtonElement>(null);
  // Enter is to open, so Open takes the focus.
  const onKeyDown = (e: KeyboardEvent) => {
    // Enter opens, unless it presses the Cancel button.
    if (e.key !== "Enter" || e.target === cancelButton.current) return;
    e.preventDefault();
    props.onOpen();
  };
  const p = view.preserved;
  return (
    <ModalCard
      name="sesx-import"
      label={t("sesx.title")}
      onClose={props.onCancel}
      class="sesx-modal"
      initialFocus='[data-action="open"]'
    >
      <div class="modal-head">
        <h2>{t("sesx.title")}</h2>
      </div>
      <div class="modal-body" onKeyDown={onKeyDown}>
        <p class="sesx-hint">{t("sesx.hint", { name: hintName(props.name, props.path) })}</p>
        <div class="sesx-figures">
          {view.figures.map((f) => (
            <div class="sesx-figure" key={f.label} data-figure={f.label}>
              <span class="sesx-n">{formatNumber(f.n)}</span>
              <span class="sesx-label">{t(f.label)}</span>
            </div>
          ))}
        </div>
        <p class="sesx-preserved">
          {t("sesx.preserved", {
            rate: formatNumber(p.rate),
            muted: p.muted,
            locked: p.locked,
            loops: p.loops,
          })}
        </p>
        {view.warnings.length > 0 ? (
          <div class="sesx-warnings" role="note">
            <h3>{t("sesx.warnings")}</h3>
            <ul>
              {view.warnings.map((w) => (
                <li key={w.key} data-warning={w.key}>
                  {t(w.key, { n: w.n })}
                </li>
              ))}
            </ul>
          </div>
        ) : (
          <p class="sesx-clean">{t("sesx.clean")}</p>
        )}
        {props.report.outsideFiles.length > 0 && (
          <div class="sesx-outside" role="note">
            <h3>{t("sesx.outsideTitle", { n: props.report.outsideFiles.length })}</h3>
            <OutsideFiles files={props.report.outsideFiles} />
            <p>{t("sesx.outsideNote")}</p>
          </div>
        )}
        <p class="sesx-media">{t("sesx.mediaHint")}</p>
      </div>
      <div class="modal-foot" onKeyDown={onKeyDown}>
        <button class="btn" data-action="cancel" ref={cancelButton} onClick={props.onCancel}>
          {t("common.cancel")}
        </button>
        <button class="btn accent" data-action="open" onClick={props.onOpen}>
          {t("sesx.open")}
        </button>
      </div>
    </ModalCard>
  );
}

function OutsideFiles(props: { files: readonly string[] }) {
  const { shown, more } = outsideList(props.files);
  return (
    <ul class="sesx-outside-files">
      {shown.map((f) => (
        <li key={f} title={f}>
          <bdi dir="ltr">{f}</bdi>
        </li>
      ))}
      {more > 0 && <li class="sesx-outside-more">{t("sesx.outsideMore", { n: more })}</li>}
    </ul>
  );
}

export interface SesxOutsideDialogProps {
  files: readonly string[];
  onImport: () => void;
  /** Leaves the files out; also Escape and a press on the backdrop. */
  onSkip: () => void;
}

/** Whether to import a session's files outside its folder; leaving them out is the default. */
export function SesxOutsideDialog(props: SesxOutsideDialogProps) {
  return (
    <ModalCard
      name="sesx-outside"
      label={t("sesx.outsideQuestion")}
      onClose={props.onSkip}
      class="sesx-modal sesx-outside-modal"
      initialFocus='[data-action="skip"]'
    >
      <div class="modal-head">
        <h2>{t("sesx.outsideQuestion")}</h2>
      </div>
      <div class="modal-body">
        <p class="sesx-hint">{t("sesx.outsideWhy", { n: props.files.length })}</p>
        <OutsideFiles files={props.files} />
      </div>
      <div class="modal-foot">
        <button class="btn" data-action="import" onClick={props.onImport}>
          {t("sesx.outsideImport")}
        </button>
        <button class="btn accent" data-action="skip" onClick={props.onSkip}>
          {t("sesx.outsideSkip")}
        </button>
      </div>
    </ModalCard>
  );
}
