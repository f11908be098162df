// The relink dialog: the files an opening project could not find, each to locate by hand, all
// of them in one folder, or to open as placeholders.

import { useState } from "preact/hooks";
import type { SourceMeta } from "../document/model";
import { currentLang, t } from "../platform/i18n";
import { ModalCard } from "../platform/modal";
import { expectedText, type MissingSource } from "./openFlow";

type RowState = "pending" | "working" | "relinked" | "failed";

export interface RelinkDialogProps {
  missing: readonly MissingSource[];
  autoFound: number;
  busy: boolean;
  onLocate(origPath: string): Promise<boolean>;
  onLocateFolder(): Promise<string[]>;
  onConfirm(): void;
  onCancel(): void;
}

const locale = () => (currentLang() === "sv" ? "sv-SE" : "en-US");

function expected(meta: SourceMeta | undefined): string | null {
  return meta ? t("relink.expected", { fmt: expectedText(meta, locale()) }) : null;
}

export default function RelinkDialog(props: RelinkDialogProps) {
  const [states, setStates] = useState<Record<string, RowState>>({});
  const [working, setWorking] = useState(false);
  const state = (p: string): RowState => states[p] ?? "pending";
  const set = (p: string, s: RowState) => setStates((old) => ({ ...old, [p]: s }));
  const disabled = working || props.busy;
  const left = props.missing.filter((m) => state(m.origPath) !== "relinked").length;
  const locate = async (p: string) => {
    setWorking(true);
    set(p, "working");
    try {
      set(p, (await props.onLocate(p)) ? "relinked" : "failed");
    } catch {
      set(p, "failed");
    } finally {
      setWorking(false);
    }
  };
  const folder = async () => {
    setWorking(true);
    try {
      const done = await props.onLocateFolder();
      setStates((old) => ({ ...old, ...Object.fromEntries(done.map((p) => [p, "relinked" as RowState])) }));
    } finally {
      setWorking(false);
    }
  };
  return (
    <ModalCard name="relink" label={t("relink.title")} onClose={props.onCancel} class="relink-dialog">
      <div class="modal-head">
        <h2>{t("relink.title")}</h2>
      </div>
      <div class="modal-body">
        <p class="relink-hint">
          {t("relink.hint")}
          {props.autoFound > 0 && ` ${t("relink.autoFound", { n: props.autoFound })}`}
        </p>
        <p class="relink-hint dim">{t("relink.elsewhere")}</p>
        <div class="relink-list">
          {props.missing.map((m) => {
            const s = state(m.origPath);
            const exp = expected(m.sourceMeta);
            return (
              <div key={m.origPath} class={`relink-row ${s}`} data-path={m.origPath}>
                <div class="relink-info">
                  <b class="relink-name">{m.fileName}</b>
                  <span class="relink-path" title={m.origPath}>
                    {m.origPath}
                  </span>
                  <span class="relink-meta">
                    {m.clipCount === 1 ? t("media.clipsCountOne") : t("media.clipsCount", { n: m.clipCount })}
                    {exp && <span class="relink-expected"> · {exp}</span>}
                  </span>
                </div>
                {s === "relinked" ? (
                  <span class="relink-done">{t("relink.relinked")}</span>
                ) : (
                  <button
                    class="btn relink-locate"
                    disabled={disabled}
                    onClick={() => void locate(m.origPath)}
                  >
                    {t(
                      s === "working"
                        ? "relink.searching"
                        : s === "failed"
                          ? "relink.retry"
                          : "relink.locate",
                    )}
                  </button>
                )}
              </div>
            );
          })}
        </div>
      </div>
      <div class="modal-foot">
        <button class="btn relink-folder" disabled={disabled} onClick={() => void folder()}>
          {t("relink.locateFolder")}
        </button>
        <span class="spacer" />
        <button class="btn" data-action="cancel" disabled={disabled} onClick={props.onCancel}>
          {t("common.cancel")}
        </button>
        <button class="btn accent" data-action="confirm" disabled={disabled} onClick={props.onConfirm}>
          {left === 0 ? t("relink.open") : t("relink.openPlaceholders", { n: left })}
        </button>
      </div>
    </ModalCard>
  );
}
