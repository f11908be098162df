// The command palette: a search field over every registered command, grouped; Enter or a click
// runs the active entry through the dispatcher and closes the palette.

import { useMemo, useState } from "preact/hooks";
import { hasCommand } from "../platform/commandRegistry";
import { filterPalette, listedEntries, moveActive } from "./palette";
import { languageState, t } from "../platform/i18n";
import { Icon } from "../platform/icons";
import { ModalCard } from "../platform/modal";

export interface CommandPaletteProps {
  onClose: () => void;
  onRun: (id: string) => void;
}

export default function CommandPalette({ onClose, onRun }: CommandPaletteProps) {
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const lang = languageState.value.lang;
  const groups = useMemo(
    () => filterPalette(query, (id) => t(`cmd.${id}`), hasCommand),
    // The language changes every name.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [query, lang],
  );
  const entries = listedEntries(groups);
  const run = (id: string) => {
    onClose();
    onRun(id);
  };
  let index = -1;
  return (
    <ModalCard
      name="palette"
      kind="palette"
      label={t("app.searchCommands")}
      onClose={onClose}
      class="cmdk"
      backdropClass="cmdk-scrim"
    >
      <div class="cmdk-search">
        <Icon name="search" />
        <input
          class="cmdk-input"
          type="text"
          value={query}
          placeholder={t("cmdk.placeholder")}
          aria-label={t("cmdk.placeholder")}
          onInput={(e) => {
            setQuery((e.currentTarget as HTMLInputElement).value);
            setActive(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              setActive(moveActive(active, entries.length, e.key === "ArrowDown" ? 1 : -1));
            } else if (e.key === "Enter") {
              e.preventDefault();
              const entry = entries[active];
              if (entry) run(entry.id);
            }
          }}
        />
        <span class="keycap">ESC</span>
      </div>
      <div class="cmdk-list" role="listbox" aria-label={t("app.searchCommands")} tabIndex={0}>
        {entries.length === 0 && <div class="cmdk-empty">{t("cmdk.noResults")}</div>}
        {groups.map((g) => (
          <div class="cmdk-group" key={g.titleKey}>
            <div class="cmdk-heading">{t(g.titleKey)}</div>
            {g.entries.map((entry) => {
              index += 1;
              const mine = index;
              return (
                <div
                  key={entry.id}
                  role="option"
                  aria-selected={mine === active}
                  class={`cmdk-item ${mine === active ? "active" : ""}`}
                  ref={(el) => {
                    if (el && mine === active) el.scrollIntoView?.({ block: "nearest" });
                  }}
                  onMouseEnter={() => setActive(mine)}
                  onClick={() => run(entry.id)}
                >
                  <Icon name={entry.icon} />
                  <span class="cmdk-name">{t(`cmd.${entry.id}`)}</span>
                  {entry.hint && <span class="cmdk-hint">{entry.hint}</span>}
                </div>
              );
            })}
          </div>
        ))}
      </div>
    </ModalCard>
  );
}
