// The project flows' views: the start card on an empty timeline, the title bar's recent list,
// the automatic search's window and the relink dialog (loaded the first time it shows).

import { useEffect, useRef } from "preact/hooks";
import { runCommand } from "../commands/run";
import { useCore } from "../document/appCore";
import { t } from "../platform/i18n";
import { Icon } from "../platform/icons";
import { lazyView } from "../platform/lazy";
import { ModalCard } from "../platform/modal";
import { usePopupDismiss } from "../commands/PopupMenu";
import { readOnboarded, markOnboarded } from "../platform/settings";
import { registerSlot } from "../platform/slots";
import { registerPanelTab } from "../platform/sidePanel";
import { signal } from "@preact/signals";
import { openPath } from "./lifecycle";
import { loadRecoveryItem, recoveryChoice } from "./autosave";
import {
  autoFoundCount,
  cancelOpen,
  finishOpen,
  missingList,
  relinkFromFolder,
  relinkOne,
  searchProgress,
  searching,
  searchStopped,
} from "./openFlow";
import { dirName, baseName } from "./paths";
import { wholeClockText } from "../document/timeText";
import { clearRecents, forgetRecent, recents, recentSummaries, type RecentSummary } from "./recents";
import { RecBanner, RecordGroup } from "./recordingViews";
import { timelineOf } from "../commands/services";
import "../styles/project.css";

const RelinkDialog = lazyView(() => import("./RelinkDialog"), "modal");
const RecoveryDialog = lazyView(() => import("./RecoveryDialog"), "modal");
const MediaPanel = lazyView(() => import("./MediaPanel"), "panel");

function RecoverySlot() {
  const choice = recoveryChoice.value;
  if (!choice) return null;
  const close = () => (recoveryChoice.value = null);
  return (
    <RecoveryDialog
      items={choice.items}
      onPick={(item) => {
        close();
        void loadRecoveryItem(item, choice.localText);
      }}
      onCancel={close}
    />
  );
}

export const onboarded = signal(readOnboarded());

function summaryLine(s: RecentSummary | undefined, path: string): string {
  if (!s) return baseName(dirName(path));
  if ("missing" in s) return t("app.recentMissing");
  if ("sesx" in s) return t("app.recentSesx");
  return t("app.recentSummary", { tracks: s.tracks, clips: s.clips, len: wholeClockText(s.durationSec) });
}

function StartCard() {
  const core = useCore();
  const doc = core.doc.value;
  const any = doc.tracks.some((tr) => tr.clips.length > 0);
  useEffect(() => {
    if (any && !onboarded.peek()) {
      onboarded.value = true;
      try {
        markOnboarded();
      } catch {
        // Shown again next time.
      }
    }
  }, [any]);
  if (any) return null;
  const list = recents.value.slice(0, 5);
  const sums = recentSummaries.value;
  const fresh = !onboarded.value;
  return (
    <div class="empty-wrap">
      <div class="empty-card">
        {fresh && <h2 class="empty-title">{t("app.startProject")}</h2>}
        <div class="empty-actions">
          <button
            class="btn empty-rec"
            title={t("app.recordFromMicTitle")}
            onClick={() => runCommand("record")}
          >
            <span class="rec-dot" />
            {t("cmd.record")}
          </button>
          <button
            class="btn accent empty-import"
            title={t("app.openAudioTitle")}
            onClick={() => runCommand("import")}
          >
            <Icon name="import" size={16} />
            {t("cmd.import")}
          </button>
        </div>
        <p class="empty-hint">{t(fresh ? "app.dragHint" : "app.dragHintShort")}</p>
        {fresh && (
          <ol class="empty-steps">
            <li>{t("app.step1")}</li>
            <li>
              {t("app.step2pre")}
              <b>{t("rack.title")}</b>
              {t("app.step2post")}
            </li>
            <li>
              {t("app.step3pre")}
              <b>{t("export.title")}</b>
            </li>
          </ol>
        )}
        {list.length > 0 && (
          <div class="empty-recents">
            <h3>{t("app.openRecent")}</h3>
            {list.map((r) => {
              const s = sums.get(r.path);
              const missing = !!s && "missing" in s;
              return (
                <div key={r.path} class={`empty-recent-row ${missing ? "missing" : ""}`}>
                  <button
                    class="empty-recent-open"
                    disabled={missing}
                    title={r.path}
                    onClick={() => void openPath(r.path)}
                  >
                    <Icon name="folder" size={16} />
                    <span class="empty-recent-text">
                      <span class="empty-recent-name">{r.name}</span>
                      <span class="empty-recent-meta">{summaryLine(s, r.path)}</span>
                    </span>
                  </button>
                  <button
                    class="empty-recent-x"
                    aria-label={t("app.removeRecent")}
                    title={t("app.removeRecent")}
                    onClick={() => forgetRecent(r.path)}
                  >
                    ×
                  </button>
                </div>
              );
            })}
            <button class="btn link empty-clear" onClick={clearRecents}>
              {t("app.clearRecent")}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

function RecentMenu({ onClose }: { onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  usePopupDismiss(ref, onClose, (el) => el.parentElement?.parentElement);
  const list = recents.value;
  return (
    <div ref={ref} class="popup-menu right recent-menu" role="menu" aria-label={t("app.openRecent")}>
      <div class="menu-heading">{t("app.openRecent")}</div>
      {list.length === 0 ? (
        <button role="menuitem" class="menu-item" disabled>
          {t("app.noRecent")}
        </button>
      ) : (
        <>
          {list.map((r) => (
            <button
              key={r.path}
              role="menuitem"
              class="menu-item"
              title={r.path}
              onClick={() => {
                onClose();
                void openPath(r.path);
              }}
            >
              <Icon name="folder" size={14} />
              {r.name}
            </button>
          ))}
          <div class="menu-sep" />
          <button
            role="menuitem"
            class="menu-item"
            onClick={() => {
              onClose();
              clearRecents();
            }}
          >
            <Icon name="trash" size={14} />
            {t("app.clearRecent")}
          </button>
        </>
      )}
    </div>
  );
}

function SearchWindow() {
  const p = searchProgress.value;
  const checking = p?.stage === "check";
  return (
    <ModalCard
      name="relink-search"
      label={t("relink.autoTitle")}
      onClose={() => undefined}
      class="relink-search"
    >
      <div class="modal-head">
        <div class="spinner small" />
        <h2>{t("relink.autoTitle")}</h2>
      </div>
      <div class="modal-body">
        <p>{t("relink.autoBody")}</p>
        <p class="relink-search-line">
          {checking
            ? t("relink.autoChecking", { k: p.done + 1, n: p.total, name: p.name })
            : t("relink.autoScanning")}
        </p>
        <div class={`bar ${checking ? "" : "indet"}`}>
          <div
            class="bar-fill"
            style={{ width: checking ? `${(p.done / Math.max(1, p.total)) * 100}%` : "100%" }}
          />
        </div>
      </div>
      <div class="modal-foot">
        <button class="btn" onClick={() => (searchStopped.value = true)} disabled={searchStopped.value}>
          {t("relink.autoStop")}
        </button>
      </div>
    </ModalCard>
  );
}

function RelinkSlot() {
  const missing = missingList.value;
  if (missing) {
    return (
      <RelinkDialog
        missing={missing}
        autoFound={autoFoundCount.value}
        busy={searching.value}
        onLocate={relinkOne}
        onLocateFolder={relinkFromFolder}
        onConfirm={finishOpen}
        onCancel={cancelOpen}
      />
    );
  }
  return searching.value ? <SearchWindow /> : null;
}

function RecordSlot() {
  const tl = timelineOf(useCore());
  const sel = tl.interaction.timeSel.value;
  return <RecordGroup hasRange={!!sel && sel.to - sel.from >= 1 / 48000} />;
}

export function registerProjectViews(): () => void {
  const stops = [
    registerSlot("toolbar.record", RecordSlot),
    registerPanelTab({ id: "media", icon: "folder", labelKey: "media.title", view: MediaPanel }),
    registerSlot("banners", RecBanner),
    registerSlot("lanes", StartCard, 10),
    registerSlot("titlebar.recent", RecentMenu),
    registerSlot("overlays", RelinkSlot),
    registerSlot("overlays", RecoverySlot),
  ];
  return () => stops.forEach((s) => s());
}
