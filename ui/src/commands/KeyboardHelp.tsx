// The keyboard help: every shortcut by section, one key cap per caption.

import { useEffect, useRef } from "preact/hooks";
import { HELP_SECTIONS } from "./vocabulary";
import { t } from "../platform/i18n";
import { Icon } from "../platform/icons";
import { ModalCard } from "../platform/modal";

export default function KeyboardHelp({ onClose }: { onClose: () => void }) {
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    body.current?.scrollTo?.({ top: 0 });
  }, []);
  return (
    <ModalCard name="help" label={t("help.title")} onClose={onClose} class="kbd-help">
      <div class="modal-head">
        <Icon name="keyboard" />
        <h2>{t("help.title")}</h2>
      </div>
      {/* Focusable, so the keys scroll a list longer than the card. */}
      <div class="kbd-grid" ref={body} tabIndex={0} role="region" aria-label={t("help.title")}>
        {HELP_SECTIONS.map((sec) => (
          <section key={sec.titleKey} class="kbd-section">
            <h3>{t(sec.titleKey)}</h3>
            {sec.rows.map((row) => (
              <div class="kbd-row" key={row.labelKey}>
                <span class="kbd-keys">
                  {row.keys.map((k) => (
                    <kbd key={k} class="keycap">
                      {k === "dbl-click" ? t("help.dblClick") : k}
                    </kbd>
                  ))}
                </span>
                <span class="kbd-label">{t(row.labelKey)}</span>
              </div>
            ))}
          </section>
        ))}
      </div>
      <div class="modal-foot">
        <button class="btn accent" onClick={onClose}>
          {t("common.done")}
        </button>
      </div>
    </ModalCard>
  );
}
