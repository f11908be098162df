// The window's frame: the themed stage and, top to bottom, the title bar, the toolbar, the
// music bar, the editor (track-header column, lanes, side panel, transcript), the banners, the
// mixer, the transport, the overlays of other parts, the shell's own dialogs, the job overlays
// and the toast line. The regions other parts fill are slots (slots.ts).

import type { ComponentChildren } from "preact";
import { useRef, useState } from "preact/hooks";
import { commandActive, commandEnabled, hasCommand } from "../platform/commandRegistry";
import { runCommand } from "../commands/run";
import { useCore } from "../document/appCore";
import { formatTimeOfDay, languageState, t } from "../platform/i18n";
import { Bar } from "../platform/Bar";
import { Icon } from "../platform/icons";
import { activeJobCount, busyOverlay, exportOverlay, requestJobCancel } from "../platform/jobs";
import { lazyView } from "../platform/lazy";
import { PopupMenu, menuHasEntries, type MenuItem } from "../commands/PopupMenu";
import { prefs } from "../platform/prefs";
import {
  activeTab,
  closePanel,
  panelTabs,
  panelWidth,
  resizedWidth,
  selectTab,
  setPanelWidth,
} from "../platform/sidePanel";
import { slotComponents, type SlotName } from "../platform/slots";
import { themeVariables } from "../platform/theme";
import { toast } from "../platform/toast";
import { autosavedAt, filesOver, helpOpen, paletteOpen, regionsShown, settingsOpen } from "../platform/ui";

const SettingsDialog = lazyView(() => import("../settings/SettingsDialog"), "modal");
const CommandPalette = lazyView(() => import("../commands/CommandPalette"), "modal");
const KeyboardHelp = lazyView(() => import("../commands/KeyboardHelp"), "modal");

export function Slot({ name, ...props }: { name: SlotName } & Record<string, unknown>) {
  return (
    <>
      {slotComponents(name).map((C, i) => (
        <C key={i} {...props} />
      ))}
    </>
  );
}

function CmdButton(props: {
  id: string;
  icon?: string;
  text?: string;
  title?: string;
  class?: string;
  onContextMenu?: () => void;
  children?: ComponentChildren;
}) {
  const enabled = commandEnabled(props.id);
  const active = commandActive(props.id);
  return (
    <button
      class={`tb-btn ${props.class ?? ""} ${active ? "active" : ""}`}
      disabled={!enabled}
      aria-pressed={active || undefined}
      title={props.title}
      onClick={() => runCommand(props.id)}
      onContextMenu={
        props.onContextMenu
          ? (e) => {
              e.preventDefault();
              props.onContextMenu!();
            }
          : undefined
      }
    >
      {props.icon && <Icon name={props.icon} />}
      {props.text !== undefined && <span class="tb-text">{props.text}</span>}
      {props.children}
    </button>
  );
}

/** A button with a caret that opens a popup under it. */
function Caret(props: {
  label: string;
  disabled?: boolean;
  popup: (close: () => void) => ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  return (
    <span class="caret-wrap">
      <button
        class="tb-btn caret"
        aria-haspopup="menu"
        aria-expanded={open}
        title={props.label}
        aria-label={props.label}
        disabled={props.disabled}
        onClick={() => setOpen(!open)}
      >
        <span class="caret-glyph">▾</span>
      </button>
      {open && props.popup(() => setOpen(false))}
    </span>
  );
}

function TitleBar() {
  const core = useCore();
  const doc = core.doc.value;
  const unsaved = doc.dirty;
  const at = autosavedAt.value;
  const recent = slotComponents("titlebar.recent");
  const runImport = () => runCommand("import");
  return (
    <header class="titlebar">
      <div
        class="wordmark"
        role="button"
        tabIndex={0}
        title={t("app.wordmarkTitle")}
        onClick={runImport}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            runImport();
          }
        }}
      >
        <Icon name="wave" />
        <span>MORVANE</span>
      </div>
      <div class="title-center">
        <span class="project-name" id="project-name">
          {doc.name}
        </span>
        <span class={`save-dot ${unsaved ? "unsaved" : "saved"}`} />
        <span class="save-state">{t(unsaved ? "app.unsaved" : "app.saved")}</span>
        {unsaved && at !== null && (
          <span class="autosaved" title={t("app.autosavedTitle")}>
            {t("app.autosavedAt", { time: formatTimeOfDay(at) })}
          </span>
        )}
      </div>
      <div class="title-actions">
        <span class="split">
          <CmdButton id="open" text={t("app.open")} title={t("app.openProjectTitle")} icon="folder" />
          <Caret
            label={t("app.openRecent")}
            disabled={recent.length === 0}
            popup={(close) => (
              <div class="popup-host">
                {recent.map((C, i) => (
                  <C key={i} onClose={close} />
                ))}
              </div>
            )}
          />
        </span>
        <CmdButton
          id="save"
          text={t("app.save")}
          title={t("app.saveProjectTitle")}
          onContextMenu={() => runCommand("save-as")}
        />
        <CmdButton id="settings" icon="gear" title={t("cmd.settings")} class="gear" />
      </div>
    </header>
  );
}

const TOOLS: [string, string, string][] = [
  ["tool-cursor", "cursor", "app.toolCursor"],
  ["tool-range", "range", "app.toolRange"],
  ["tool-blade", "blade", "app.toolBlade"],
  ["tool-hand", "hand", "app.toolHand"],
  ["tool-zoom", "zoom", "app.toolZoom"],
];

const PROCESS_MENU: MenuItem[] = [
  { heading: "app.procAudio" },
  { id: "one-click-podcast", label: "cmd.one-click-podcast" },
  { id: "duck", label: "cmd.duck" },
  { id: "strip-silence", label: "cmd.strip-silence" },
  { heading: "app.procLoudness" },
  { id: "match-levels", label: "app.matchLevelsAll" },
  {
    submenu: "app.matchEachOther",
    items: [
      { id: "match-clip-levels", label: "cmd.match-clip-levels" },
      { id: "match-clip-levels-14", label: "loud.target14" },
      { id: "match-clip-levels-16", label: "loud.target16" },
      { id: "match-clip-levels-9", label: "loud.target9" },
    ],
  },
  { heading: "app.procAnalyse" },
  { id: "detect-bpm", label: "cmd.detect-bpm" },
  { id: "transcribe", label: "app.transcribeMenu" },
  { id: "spectral", label: "app.spectralView" },
];

const EXPORT_MENU: MenuItem[] = [
  { id: "export", label: "cmd.export" },
  { id: "export-selection", label: "cmd.export-selection", disabledLabel: "app.exportSelectionNeedsRange" },
  { id: "export-stems", label: "app.exportStemsMenu" },
  { id: "collect-project", label: "app.collectMenu" },
];

/** The two-part label of a tool ("Select (V)"): the text and the whole as tooltip. */
function toolText(key: string): string {
  return t(key).replace(/\s*\([^)]*\)\s*$/, "");
}

function Toolbar() {
  const recordSlot = slotComponents("toolbar.record");
  const toolSlot = slotComponents("toolbar.tools");
  const running = activeJobCount.value;
  return (
    <nav class={running > 0 ? "toolbar busy" : "toolbar"} aria-label={t("app.toolsTitle")}>
      <div class="tb-group">
        <span class="tb-label">{t("cmd.record")}</span>
        {recordSlot.length > 0 ? (
          <Slot name="toolbar.record" />
        ) : (
          <CmdButton
            id="record"
            icon="mic"
            text={t("cmd.record")}
            title={t("app.recordFromMicTitle")}
            class="rec"
          />
        )}
        <CmdButton id="import" icon="import" text={t("app.import")} title={t("app.importTitle")} />
      </div>
      <div class="tb-group">
        <span class="tb-label">{t("app.edit")}</span>
        {toolSlot.length > 0 ? (
          <Slot name="toolbar.tools" />
        ) : (
          TOOLS.map(([id, icon, key]) => (
            <CmdButton key={id} id={id} icon={icon} text={toolText(key)} title={t(key)} />
          ))
        )}
        <button
          class="tb-btn"
          disabled={!hasCommand("undo")}
          title={t("app.undoRedoTitle")}
          aria-label={t("app.undoRedoAria")}
          onClick={() => runCommand("undo")}
        >
          <Icon name="undo" />
        </button>
      </div>
      <div class="tb-group">
        <span class="tb-label">{t("app.audio")}</span>
        <CmdButton id="rack" icon="fx" text={t("rack.title")} title={t("app.effectsTitle")} />
        <span class="menu-wrap">
          <ProcessButton />
        </span>
      </div>
      <div class="tb-spacer" />
      <div class="tb-group end">
        <button
          class="tb-btn search"
          title={t("app.searchCommandsTitle")}
          aria-label={t("app.searchCommands")}
          onClick={() => (paletteOpen.value = true)}
        >
          <Icon name="search" />
          <span class="tb-text">{t("app.searchCommands")}</span>
        </button>
        {running > 0 && (
          <button class="tb-btn job-chip" title={t("job.title")} onClick={() => selectTab("jobs")}>
            <Icon name="activity" />
            <span class="job-count">{running}</span>
          </button>
        )}
        <span class="split">
          <CmdButton
            id="export"
            icon="export"
            text={t("export.title")}
            title={t("app.exportBtnTitle")}
            class="accent"
          />
          <Caret
            label={t("app.moreExportOptions")}
            disabled={!menuHasEntries(EXPORT_MENU)}
            popup={(close) => (
              <PopupMenu items={EXPORT_MENU} onClose={close} label={t("export.title")} align="right" />
            )}
          />
        </span>
      </div>
    </nav>
  );
}

function ProcessButton() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        class="tb-btn"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={!menuHasEntries(PROCESS_MENU)}
        onClick={() => setOpen(!open)}
      >
        <Icon name="sparkle" />
        <span class="tb-text">{t("cmdk.groupProcess")}</span>
        <span class="caret-glyph">▾</span>
      </button>
      {open && (
        <PopupMenu items={PROCESS_MENU} onClose={() => setOpen(false)} label={t("cmdk.groupProcess")} />
      )}
    </>
  );
}

function HeaderColumn() {
  const core = useCore();
  const headers = slotComponents("trackHeaders");
  const tracks = core.doc.value.tracks;
  return (
    <aside class="track-column" aria-label={t("app.tracksHeader")}>
      <div class="track-column-head">{t("app.tracksHeader")}</div>
      <div class="track-list">
        {!regionsShown.value ? null : headers.length > 0 ? (
          <Slot name="trackHeaders" />
        ) : (
          tracks.map((tr) => (
            <div key={tr.id} class="track-row" style={{ "--trk": tr.color }}>
              <span class="trk-swatch" />
              <span class="trk-name">{tr.name}</span>
            </div>
          ))
        )}
      </div>
      <button
        class="add-track"
        disabled={!hasCommand("add-track")}
        title={t("app.addTrackTitle")}
        onClick={() => runCommand("add-track")}
      >
        <Icon name="plus" />
        <span>{t("cmd.add-track")}</span>
      </button>
    </aside>
  );
}

function SidePanel() {
  const tabId = activeTab.value;
  const tabs = panelTabs.value;
  const drag = useRef<{ x: number; w: number } | null>(null);
  const current = tabs.find((tb) => tb.id === tabId);
  if (!current) return null;
  const anyJob = activeJobCount.value > 0;
  const View = current.view;
  return (
    <aside class="side-panel" style={{ width: `${panelWidth.value}px` }} aria-label={t(current.labelKey)}>
      <div
        class="sp-handle"
        title={t("common.resize")}
        onPointerDown={(e) => {
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
          drag.current = { x: e.clientX, w: panelWidth.peek() };
        }}
        onPointerMove={(e) => {
          if (drag.current) setPanelWidth(resizedWidth(drag.current.w, e.clientX - drag.current.x));
        }}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
      />
      <div class="sp-tabs">
        <div class="sp-tablist" role="tablist">
          {tabs.map((tb) => {
            const on = tb.id === current.id;
            return (
              <button
                key={tb.id}
                role="tab"
                aria-selected={on}
                class={`sp-tab ${on ? "active" : ""}`}
                title={t(tb.labelKey)}
                data-tab={tb.id}
                onClick={() => selectTab(tb.id)}
              >
                <Icon name={tb.icon} />
                {on && <span class="sp-tab-label">{t(tb.labelKey)}</span>}
                {tb.id === "jobs" && anyJob && <span class="sp-dot" />}
              </button>
            );
          })}
        </div>
        <span class="sp-fill" />
        <button
          class="sp-close"
          title={t("common.close")}
          aria-label={t("common.close")}
          onClick={closePanel}
        >
          ×
        </button>
      </div>
      <div class="sp-body" role="tabpanel" aria-label={t(current.labelKey)}>
        <View />
      </div>
    </aside>
  );
}

function BusyOverlayView() {
  const o = busyOverlay.value;
  if (!o) return null;
  const foot =
    o.pct >= 0
      ? `${Math.round(o.pct)}%`
      : (o.detail ?? (o.cancelable ? t("app.starting") : t("app.decodingAudio")));
  return (
    <div class="export-overlay" role="status">
      <div class="eo-card">
        <div class="eo-title">{o.name}…</div>
        <Bar pct={o.pct} />
        <div class="eo-foot">{foot}</div>
        {o.cancelable && o.jobId && (
          <button class="btn" onClick={() => requestJobCancel(o.jobId!)}>
            {t("common.cancel")}
          </button>
        )}
      </div>
    </div>
  );
}

function ExportOverlayView() {
  const o = exportOverlay.value;
  if (o.pct === null) return null;
  return (
    <div class="export-overlay" role="status">
      <div class="eo-card">
        <div class="eo-title">{o.title ?? t("app.exporting")}…</div>
        <Bar pct={o.pct} />
        <div class="eo-foot">{Math.round(o.pct)}%</div>
        {o.jobId && (
          <button class="btn" onClick={() => requestJobCancel(o.jobId!)}>
            {t("common.cancel")}
          </button>
        )}
      </div>
    </div>
  );
}

function ToastLine() {
  const current = toast.value;
  return (
    <div class="toast-line" role="status" aria-live="polite">
      {current && (
        <div class="toast" key={current.serial}>
          {current.text}
        </div>
      )}
    </div>
  );
}

export function Frame() {
  // Texts follow the language; reading it here redraws the frame when it changes.
  void languageState.value;
  const shown = regionsShown.value;
  return (
    <div class="stage" data-theme={prefs.theme.value} style={themeVariables(prefs.theme.value)}>
      <div class={`window-area ${filesOver.value ? "files-over" : ""}`}>
        <TitleBar />
        <Toolbar />
        {shown && <Slot name="musicBar" />}
        <div class="editor">
          <HeaderColumn />
          <main class="lanes" aria-label={t("app.workspaceLabel")}>
            {shown && <Slot name="lanes" />}
          </main>
          {shown && <SidePanel />}
          {shown && <Slot name="transcript" />}
        </div>
        {shown && (
          <>
            <Slot name="banners" />
            <Slot name="mixer" />
            <Slot name="transport" />
            <Slot name="overlays" />
          </>
        )}
        {settingsOpen.value && <SettingsDialog onClose={() => (settingsOpen.value = false)} />}
        {paletteOpen.value && (
          <CommandPalette
            onClose={() => (paletteOpen.value = false)}
            onRun={(id: string) => runCommand(id)}
          />
        )}
        {helpOpen.value && <KeyboardHelp onClose={() => (helpOpen.value = false)} />}
        <ExportOverlayView />
        <BusyOverlayView />
        <ToastLine />
      </div>
    </div>
  );
}
