// The kept autosaved versions, newest first; a pick restores it.

import { t } from "../platform/i18n";
import { ModalCard } from "../platform/modal";
import { recoveryWhen, type RecoveryItem } from "./autosave";

export interface RecoveryDialogProps {
  items: readonly RecoveryItem[];
  onPick(item: RecoveryItem): void;
  onCancel(): void;
}

export default function RecoveryDialog(props: RecoveryDialogProps) {
  return (
    <ModalCard
      name="recovery"
      label={t("app.restoreAutosaveTitle")}
      onClose={props.onCancel}
      class="recovery-dialog"
    >
      <div class="modal-head">
        <h2>{t("app.restoreAutosaveTitle")}</h2>
      </div>
      <div class="modal-body">
        <p class="relink-hint">{t("recovery.hint")}</p>
        <div class="recovery-list">
          {props.items.map((it) => (
            <button key={`${it.id}-${it.savedAt}`} class="recovery-item" onClick={() => props.onPick(it)}>
              <b class="recovery-name">{it.name ?? t("app.autosaveProjectName")}</b>
              <span class="recovery-meta">
                {recoveryWhen(it.savedAt)} ·{" "}
                {it.clips === 1 ? t("media.clipsCountOne") : t("media.clipsCount", { n: it.clips })}
              </span>
            </button>
          ))}
        </div>
      </div>
      <div class="modal-foot">
        <button class="btn" onClick={props.onCancel}>
          {t("common.cancel")}
        </button>
      </div>
    </ModalCard>
  );
}
