// The Selection / View panel: the visible range (read-only) and the time selection, whose begin
// and end can be typed as m:ss.mmm or seconds. Enter or leaving a field commits; Escape
// abandons the edit.

import { useState } from "preact/hooks";
import { t, tr } from "../platform/i18n";
import { showToast } from "../platform/toast";
import type { Timeline } from "./timeline";
import { clockText, parseClock } from "../document/timeText";
import { hasRange, panelEdit } from "./selection";
import { selectionPanelOpen } from "./commands";

function Field(props: { value: number | null; onCommit: (v: number) => void; label: string }) {
  const { value, onCommit, label } = props;
  const [text, setText] = useState<string | null>(null);
  const shown = text ?? (value === null ? "" : clockText(value));
  const commit = () => {
    if (text === null) return;
    const v = parseClock(text);
    setText(null);
    if (v !== null) onCommit(v);
  };
  return (
    <input
      aria-label={label}
      placeholder="—"
      value={shown}
      onInput={(e) => setText((e.target as HTMLInputElement).value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          commit();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          setText(null);
        }
      }}
    />
  );
}

export default function SelectionPanel({ tl }: { tl: Timeline }) {
  void tl.view.scrollLeft.value;
  void tl.view.zoom.value;
  void tl.view.width.value;
  const [from, to] = tl.view.visibleRange();
  const sel = tl.interaction.timeSel.value;
  const range = hasRange(sel) ? sel : null;
  const edit = (field: "begin" | "end", v: number) => {
    const next = panelEdit(range, field, v);
    if (!next) {
      showToast(tr("app.selectRangeFirst"));
      return;
    }
    tl.interaction.timeSel.value = next;
  };
  return (
    <section class="selv" aria-label={t("selv.title")}>
      <header>
        <span>{t("selv.title")}</span>
        <button
          class="icon-btn"
          aria-label={t("common.close")}
          onClick={() => (selectionPanelOpen.value = false)}
        >
          ×
        </button>
      </header>
      <table>
        <thead>
          <tr>
            <th />
            <th>{t("selv.begin")}</th>
            <th>{t("selv.end")}</th>
            <th>{t("selv.duration")}</th>
          </tr>
        </thead>
        <tbody>
          <tr>
            <th>{t("selv.view")}</th>
            <td>{clockText(from)}</td>
            <td>{clockText(to)}</td>
            <td>{clockText(to - from)}</td>
          </tr>
          <tr>
            <th>{t("selv.selection")}</th>
            <td>
              <Field value={range?.from ?? null} label={t("selv.begin")} onCommit={(v) => edit("begin", v)} />
            </td>
            <td>
              <Field value={range?.to ?? null} label={t("selv.end")} onCommit={(v) => edit("end", v)} />
            </td>
            <td>{range ? clockText(range.to - range.from) : "—"}</td>
          </tr>
        </tbody>
      </table>
    </section>
  );
}
