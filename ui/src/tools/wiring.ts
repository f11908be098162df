// The repair tools joined to the live page: their hosts over the shell's job machinery, the
// bridge and the document core, the command-registry entries, and the actions the processing
// rack, the clip menu's Sound submenu, the spectral view and the assistant tools call.
//
// The clip selection and the transcript belong to views of their own (see platform/toolContext.ts).

import type { ToolActions } from "../commands/services";
import type { SourceInfo } from "../document/model";
import { clipForSource, withImportedClip } from "../document/importedClip";
import type { PageCore } from "../document/store";
import { registerCommand } from "../platform/commandRegistry";
import { Channel, invoke } from "../platform/bridge";
import {
  beginProcessingChain,
  busyOverlay,
  cancelledJobIds,
  chainCancelled,
  currentChainId,
  endProcessingChain,
  finishJob,
  patchJob,
  setCurrentSubJob,
  startJob,
  showBusyOverlay,
} from "../platform/jobs";
import { showToast } from "../platform/toast";
import {
  abState,
  applyVoiceBalance,
  placeSpectralResult,
  restoreOriginal,
  toggleAb,
  type ToolHost,
} from "./compare";
import {
  currentTrack,
  runProcessingChain,
  type ChainHost,
  type ChainJobs,
  type ToolKind,
} from "./processing";
import { remasterClip, type RemasterHost } from "./remaster";
import { setTranscriptSource, toolSelection, transcriptSource } from "../platform/toolContext";

/** A core job with a fresh progress channel; `onProgress` gets each message's percent. */
function callWithProgress(command: string, args: Record<string, unknown>, onProgress: (pct: number) => void) {
  const channel = new Channel<{ progress?: unknown }>((m) =>
    onProgress(typeof m?.progress === "number" ? m.progress : -1),
  );
  return invoke(command, { ...args, channel });
}

function toolHost(core: PageCore): ToolHost {
  return {
    doc: () => core.doc.peek(),
    edit: (op, label, coalesceKey) =>
      core.edit(op, coalesceKey === undefined ? { label } : { label, coalesceKey }),
    toast: showToast,
    transcriptSource,
    setTranscriptSource,
  };
}

/** The shell's processing-chain job: a row, the busy overlay, the sub-job and the flag. */
const chainJobs: ChainJobs = {
  busy: () => busyOverlay.peek() !== null || currentChainId() !== null,
  begin(label) {
    const id = beginProcessingChain(label);
    showBusyOverlay({ name: label, pct: -1, jobId: id, cancelable: true });
    return id;
  },
  progress(pct, stage) {
    const id = currentChainId();
    if (id === null) return;
    patchJob(id, { progress: pct, stage });
    const o = busyOverlay.peek();
    if (o && o.jobId === id) busyOverlay.value = { ...o, pct };
  },
  setSubJob: setCurrentSubJob,
  cancelled: chainCancelled,
  end(status, detail) {
    const id = currentChainId();
    endProcessingChain(status, detail);
    if (id === null) return;
    cancelledJobIds.delete(id);
    if (busyOverlay.peek()?.jobId === id) busyOverlay.value = null;
  },
};

export function liveChainHost(core: PageCore): ChainHost {
  return {
    ...toolHost(core),
    edit: (op, label) => core.edit(op, { label }),
    call: callWithProgress,
    invoke: (command, args) => invoke(command, args),
    jobs: chainJobs,
  };
}

function liveRemasterHost(core: PageCore): RemasterHost {
  return {
    ...toolHost(core),
    call: callWithProgress,
    jobs: {
      start: (label) => startJob("ai", label, true),
      progress: (id, pct, stage) => patchJob(id, { progress: pct, stage }),
      finish(id, status, detail) {
        finishJob(id, status, detail);
        cancelledJobIds.delete(id);
      },
    },
  };
}

export type { ToolActions };

/** What the rack, the clip menu, the spectral view and the assistant tools call. */
export function toolActions(core: PageCore): ToolActions {
  const run = (tool: ToolKind, extra: { sensitivity?: number; strength?: number; trackId?: string } = {}) =>
    runProcessingChain(liveChainHost(core), tool, { selection: toolSelection(), ...extra });
  const current = () => currentTrack(core.doc.peek(), toolSelection())?.id;
  return {
    autoFix: () => run("autoFix"),
    repair: (sensitivity) => run("repair", { sensitivity }),
    removeNoise: (strength, trackId) =>
      run("denoise", trackId === undefined ? { strength } : { strength, trackId }),
    toggleAb: () => toggleAb(toolHost(core)),
    abState: () => abState(core.doc.peek(), current()),
    voiceBalance: (strength, trackId) => applyVoiceBalance(toolHost(core), trackId ?? current(), strength),
    remaster: (trackId, clipId) => remasterClip(liveRemasterHost(core), trackId, clipId),
    restoreOriginal: (trackId, clipId) => restoreOriginal(toolHost(core), trackId, clipId),
    spectralResult: (trackId, clipId, source, close) =>
      placeSpectralResult(toolHost(core), trackId, clipId, source, close),
  };
}

/**
 * For the end-to-end journeys, only in a window driven by automation: puts an imported source
 * on the first track as one clip (the import flow's part until it exists) and offers the rack's
 * actions.
 */
function installToolTestHooks(core: PageCore, actions: ToolActions): () => void {
  if (typeof navigator === "undefined" || !navigator.webdriver) return () => {};
  const w = window as unknown as { __MORVANE_TOOLS__?: unknown };
  w.__MORVANE_TOOLS__ = {
    actions,
    place(source: SourceInfo) {
      const name = (source.path.split("/").pop() ?? "").replace(/\.[^.]+$/, "");
      core.edit((d) => withImportedClip(d, source, clipForSource(source, name)), { label: "history.import" });
    },
  };
  return () => delete w.__MORVANE_TOOLS__;
}

/** Registers the menu command "one-click-podcast" (auto-fix of the chosen tracks). */
export function registerToolCommands(core: PageCore): () => void {
  const actions = toolActions(core);
  const stops = [
    registerCommand("one-click-podcast", () => actions.autoFix()),
    installToolTestHooks(core, actions),
  ];
  return () => stops.forEach((stop) => stop());
}
