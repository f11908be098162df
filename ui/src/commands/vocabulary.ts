// The command vocabulary as data: every command id with the native submenu it shows in, the
// palette's groups and entries, the keyboard help's sections, and the ids refused while a
// blocking job runs. Names are the text keys "cmd." + id; key captions name Ctrl, Alt and Shift
// as a Linux desktop does.

/** Commands refused with "app.waitForJob" while a blocking job runs. */
export const BUSY_REFUSED: ReadonlySet<string> = new Set([
  "import",
  "collect-project",
  "one-click-podcast",
  "match-levels",
  "match-clip-levels",
  "match-clip-levels-14",
  "match-clip-levels-16",
  "match-clip-levels-9",
  "auto-align",
  "match-stretch",
]);

/**
 * Ids whose flow replaces the document: refused as well while a blocking job's overlay shows,
 * so the menu cannot start a second load under the first one's overlay ("recent::" ids too).
 */
export const REPLACES_DOCUMENT: ReadonlySet<string> = new Set(["new", "open", "restore-autosave"]);

export type Submenu = "App" | "File" | "Edit" | "View" | "Tools" | "Help" | null;

/** Every command id and the native submenu that carries it (null: palette only). */
export const VOCABULARY: Readonly<Record<string, Submenu>> = {
  "tool-cursor": "View",
  "tool-range": "View",
  "tool-blade": "View",
  "tool-hand": "View",
  "tool-zoom": "View",
  snap: "View",
  "fit-timeline": "View",
  "fit-tracks": "View",
  "fit-selection": "View",
  "fit-clip": "View",
  "zoom-1s": null,
  "zoom-10s": null,
  "zoom-60s": "View",
  "loop-selection": "View",
  "skip-selection": "View",
  "selection-view": "View",
  volmode: "View",
  undo: "Edit",
  redo: "Edit",
  "select-all": "Edit",
  deselect: "Edit",
  duplicate: "Edit",
  "copy-clips": "Edit",
  "cut-clips": "Edit",
  "paste-clips": "Edit",
  "paste-original": "Edit",
  group: "Edit",
  ungroup: "Edit",
  split: "Edit",
  "split-all": "Edit",
  "trim-start": "Edit",
  "trim-end": "Edit",
  "trim-to-selection": "Edit",
  delete: "Edit",
  "ripple-delete": "Edit",
  "ripple-all-tracks": "Edit",
  crossfade: "Tools",
  marker: "Tools",
  "dj-fx": "Tools",
  "transition-lens": "Tools",
  "auto-align": "Tools",
  "match-stretch": "Tools",
  "add-track": "Tools",
  "remove-track": "Tools",
  rack: "View",
  mixer: "View",
  spectral: "View",
  media: "View",
  jobs: "View",
  markers: "View",
  history: "View",
  transcribe: "Tools",
  "one-click-podcast": "Tools",
  "auto-master": "Tools",
  "strip-silence": "Tools",
  duck: "Tools",
  "match-levels": "Tools",
  "match-clip-levels": "Tools",
  "match-clip-levels-14": "Tools",
  "match-clip-levels-16": "Tools",
  "match-clip-levels-9": "Tools",
  "detect-bpm": "Tools",
  record: "Tools",
  "record-mode": "Tools",
  "perf-log": null,
  new: "File",
  open: "File",
  "restore-autosave": "File",
  save: "File",
  "save-as": "File",
  import: "File",
  "collect-project": "File",
  export: "File",
  "export-selection": "File",
  "export-stems": "File",
  settings: "App",
  "check-updates": "App",
  help: "Help",
  quit: "App",
};

export interface PaletteEntry {
  id: string;
  icon: string;
  hint?: string;
}

export interface PaletteGroup {
  /** The text key of the heading. */
  titleKey: string;
  entries: readonly PaletteEntry[];
}

const e = (id: string, icon: string, hint?: string): PaletteEntry =>
  hint ? { id, icon, hint } : { id, icon };

export const PALETTE_GROUPS: readonly PaletteGroup[] = [
  {
    titleKey: "cmdk.groupTools",
    entries: [
      e("tool-cursor", "cursor", "V"),
      e("tool-range", "range", "T"),
      e("tool-blade", "blade", "B"),
      e("tool-hand", "hand", "H"),
      e("tool-zoom", "zoom", "Z"),
      e("snap", "magnet", "S"),
    ],
  },
  {
    titleKey: "cmdk.groupEdit",
    entries: [
      e("undo", "undo", "Ctrl+Z"),
      e("redo", "undo", "Ctrl+Shift+Z"),
      e("split", "scissors", "Ctrl+K"),
      e("split-all", "scissors", "Ctrl+Shift+K"),
      e("trim-start", "scissors", "Q"),
      e("trim-end", "scissors", "W"),
      e("trim-to-selection", "scissors"),
      e("crossfade", "wave"),
      e("transition-lens", "wave"),
      e("dj-fx", "wave"),
      e("auto-align", "magnet"),
      e("match-stretch", "gauge"),
      e("marker", "wave", "M"),
      e("loop-selection", "loop", "Shift+L"),
      e("skip-selection", "loop"),
      e("select-all", "wave", "Ctrl+A"),
      e("deselect", "wave", "Esc"),
      e("duplicate", "plus", "Ctrl+D"),
      e("copy-clips", "wave", "Ctrl+C"),
      e("cut-clips", "scissors", "Ctrl+X"),
      e("paste-clips", "wave", "Ctrl+V"),
      e("paste-original", "wave", "Ctrl+Shift+V"),
      e("group", "wave", "Ctrl+G"),
      e("ungroup", "wave", "Ctrl+Shift+G"),
      e("delete", "trash", "Delete"),
      e("ripple-delete", "trash", "Shift+Delete"),
    ],
  },
  {
    titleKey: "cmdk.groupProcess",
    entries: [
      e("one-click-podcast", "eq"),
      e("match-levels", "wave"),
      e("match-clip-levels", "gauge"),
      e("duck", "wave"),
      e("auto-master", "eq"),
      e("transcribe", "search"),
      e("strip-silence", "scissors"),
      e("spectral", "spectral"),
      e("detect-bpm", "wave"),
      e("rack", "eq", "Ctrl+E"),
    ],
  },
  {
    titleKey: "cmdk.groupView",
    entries: [
      e("mixer", "gauge"),
      e("media", "folder"),
      e("jobs", "activity"),
      e("markers", "wave"),
      e("selection-view", "range"),
      e("history", "history"),
      e("volmode", "wave"),
      e("fit-timeline", "zoom", "0"),
      e("fit-tracks", "zoom", "Alt+0"),
      e("fit-selection", "zoom", "Shift+S"),
      e("fit-clip", "zoom", "Shift+S"),
      e("zoom-1s", "zoom"),
      e("zoom-10s", "zoom"),
      e("zoom-60s", "zoom"),
    ],
  },
  {
    titleKey: "cmdk.groupProject",
    entries: [
      e("new", "chevR", "Ctrl+N"),
      e("open", "chevR", "Ctrl+O"),
      e("save", "chevR", "Ctrl+S"),
      e("save-as", "chevR", "Ctrl+Shift+S"),
      e("restore-autosave", "refresh"),
      e("import", "wave"),
      e("record", "mic"),
      e("record-mode", "mic"),
      e("perf-log", "activity"),
      e("add-track", "plus"),
      e("remove-track", "trash"),
      e("export", "export"),
      e("export-selection", "export"),
      e("export-stems", "export"),
      e("collect-project", "folder"),
      e("settings", "gear", "Ctrl+,"),
      e("help", "keyboard", "?"),
    ],
  },
];

export interface HelpRow {
  /** Key captions, one key cap each; "dbl-click" shows as "help.dblClick". */
  keys: readonly string[];
  labelKey: string;
}

export interface HelpSection {
  titleKey: string;
  rows: readonly HelpRow[];
}

const r = (keys: string[], labelKey: string): HelpRow => ({ keys, labelKey });

export const HELP_SECTIONS: readonly HelpSection[] = [
  {
    titleKey: "help.secTransport",
    rows: [
      r(["Space"], "help.playPause"),
      r(["J", "K", "L"], "help.shuttle"),
      r(["←", "→"], "help.nudgePlayhead"),
      r(["Shift+←", "Shift+→"], "help.coarseJump"),
      r(["Ctrl+←", "Ctrl+→"], "help.editPoint"),
      r(["Ctrl+Shift+←", "Ctrl+Shift+→"], "help.jumpMarker"),
      r(["Home", "End"], "help.startEnd"),
      r(["Page ↑", "Page ↓"], "help.page"),
      r(["1–9"], "help.soloN"),
      r(["Shift+X"], "help.returnOnStop"),
    ],
  },
  {
    titleKey: "help.secEditing",
    rows: [
      r(["Ctrl+K"], "help.split"),
      r(["Ctrl+Shift+K"], "help.splitAll"),
      r(["Q", "W"], "help.trim"),
      r(["Delete"], "help.delete"),
      r(["Shift+Delete"], "help.rippleDelete"),
      r(["Ctrl+C", "Ctrl+X", "Ctrl+V"], "help.copyCutPaste"),
      r(["Ctrl+Shift+V"], "help.pasteOrig"),
      r(["Ctrl+D"], "help.duplicate"),
      r(["Ctrl+G", "Ctrl+Shift+G"], "help.group"),
      r(["Alt+↑", "Alt+↓"], "help.moveTrack"),
      r(["Alt+,", "Alt+."], "help.nudgeClip"),
      r(["Ctrl+Alt+drag"], "help.slip"),
      r(["Ctrl+Z", "Ctrl+Shift+Z"], "help.undoRedo"),
    ],
  },
  {
    titleKey: "help.secTools",
    rows: [
      r(["V"], "help.toolSelect"),
      r(["T"], "help.toolRange"),
      r(["B", "R"], "help.toolBlade"),
      r(["H"], "help.toolHand"),
      r(["Z"], "help.toolZoom"),
      r(["Ctrl+A"], "help.selectAll"),
      r(["Esc"], "help.deselect"),
      r(["M", "*"], "help.addMarker"),
      r(["N"], "help.addClipMark"),
      r(["Shift+N"], "help.noteClipMark"),
      r(["P"], "help.dropPlayhead"),
      r(["S"], "help.snap"),
      r(["Shift+L"], "help.loop"),
    ],
  },
  {
    titleKey: "help.secView",
    rows: [
      r(["+", "−"], "help.zoom"),
      r(["Alt++", "Alt+−"], "help.zoomVertical"),
      r(["0"], "help.fitProject"),
      r(["Alt+0"], "help.fitTracks"),
      r(["Shift+S"], "help.zoomSel"),
      r(["dbl-click"], "help.zoomClip"),
      r(["Ctrl+F"], "help.maximize"),
    ],
  },
  {
    titleKey: "help.secFile",
    rows: [
      r(["Ctrl+N", "Ctrl+O", "Ctrl+S"], "help.fileOps"),
      r(["Ctrl+Shift+S"], "help.saveAs"),
      r(["Ctrl+E"], "help.rack"),
      r(["Ctrl+P"], "help.palette"),
      r(["Ctrl+,"], "help.settings"),
      r(["Ctrl+Q"], "help.quit"),
      r(["?"], "help.thisHelp"),
    ],
  },
];
