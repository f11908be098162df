// The export joined to the live page: the commands "export", "export-selection" and
// "export-stems" in the registry, the host the flows run against (the document core, the time
// selection, the native dialogs) and the lazy dialog and report in the frame's overlays.
//
// The time selection belongs to the timeline, which hands it in with `setExportSelection`.

import { signal } from "@preact/signals";
import { registerCommand } from "../../platform/commandRegistry";
import { addMarkerAt } from "../../document/ops";
import type { PageCore } from "../../document/store";
import { open, save } from "../../platform/bridge";
import { lazyView } from "../../platform/lazy";
import { revealInFolder } from "../../platform/reveal";
import { registerSlot } from "../../platform/slots";
import { showToast } from "../../platform/toast";
import { saveChapters, startExport, startStems, type DialogInput, type ExportHost } from "./flow";
import type { ExportSettings } from "./preset";
import { exportSelection } from "../../platform/exportSelection";
import type { ExportAnswer } from "./request";

const ExportDialog = lazyView(() => import("./ExportDialog"), "modal");
const ExportReport = lazyView(() => import("./ExportReport"), "modal");

interface DialogRequest {
  input: DialogInput;
  resolve: (settings: ExportSettings | null) => void;
}

const dialog = signal<DialogRequest | null>(null);
/** The report on screen, or null. */
export const shownReport = signal<ExportAnswer | null>(null);

/** The journeys' view of the names the save dialog offered. */
let offeredNames: string[] | null = null;

function closeDialog(settings: ExportSettings | null): void {
  const d = dialog.peek();
  dialog.value = null;
  d?.resolve(settings);
}

function exportHost(core: PageCore): ExportHost {
  return {
    doc: () => core.doc.peek(),
    timeSel: exportSelection,
    chooseSettings: (input) =>
      new Promise((resolve) => {
        dialog.peek()?.resolve(null);
        dialog.value = { input, resolve };
      }),
    saveDialog: (options) => {
      offeredNames?.push(options.defaultPath ?? "");
      return save(options);
    },
    folderDialog: (title) => open({ directory: true, title }),
    showReport: (answer) => (shownReport.value = answer),
    toast: showToast,
  };
}

function ExportViews({ host }: { host: ExportHost }) {
  const d = dialog.value;
  const report = shownReport.value;
  return (
    <>
      {d && (
        <ExportDialog
          {...d.input}
          onClose={() => closeDialog(null)}
          onConfirm={(settings) => closeDialog(settings)}
        />
      )}
      {report && (
        <ExportReport
          answer={report}
          onClose={() => (shownReport.value = null)}
          onReveal={(path) => void revealInFolder(path)}
          onSaveChapters={(answer) =>
            void saveChapters(host, answer).then((written) => {
              // The report shows the chapters as written once they are, if it still shows them.
              if (written && shownReport.peek() === answer)
                shownReport.value = { ...answer, chaptersWritten: true, chaptersText: null };
            })
          }
        />
      )}
    </>
  );
}

/**
 * Hooks for the journeys, in a window driven by automation only: the names the save dialog
 * offered, and the project's name and markers, whose views are not in the window yet.
 */
function installExportTestHooks(core: PageCore): () => void {
  if (typeof navigator === "undefined" || !navigator.webdriver) return () => {};
  const w = window as unknown as { __MORVANE_EXPORT__?: unknown };
  offeredNames = [];
  const names = offeredNames;
  w.__MORVANE_EXPORT__ = {
    offeredNames: () => [...names],
    marker(t: number) {
      core.edit((d) => addMarkerAt(d, { t }), { label: "history.addMarker" });
    },
    rename(name: string) {
      core.replace({ ...core.doc.peek(), name });
    },
  };
  return () => {
    offeredNames = null;
    delete w.__MORVANE_EXPORT__;
  };
}

/** Registers the export commands and views; answers their removal. */
export function registerExportCommands(core: PageCore): () => void {
  const host = exportHost(core);
  const hasSelection = () => {
    const sel = exportSelection();
    return sel !== null && sel.to - sel.from > 1 / 48000;
  };
  const Views = () => <ExportViews host={host} />;
  const stops = [
    registerCommand("export", () => startExport(host, "whole")),
    registerCommand("export-selection", () => startExport(host, "selection"), { enabled: hasSelection }),
    registerCommand("export-stems", () => startStems(host)),
    registerSlot("overlays", Views),
    installExportTestHooks(core),
  ];
  return () => {
    stops.forEach((stop) => stop());
    closeDialog(null);
    shownReport.value = null;
  };
}
