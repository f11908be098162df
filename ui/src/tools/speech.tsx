// The speech tools joined to the live page: the transcript panel in the frame's transcript
// region, the commands "transcribe", "auto-align" and "match-stretch", and the transcript's
// source following a clip that another tool switched to a new source.

import type { PageCore } from "../document/store";
import { registerCommand } from "../platform/commandRegistry";
import { invoke } from "../platform/bridge";
import { lazyView } from "../platform/lazy";
import { prefs } from "../platform/prefs";
import { registerSlot } from "../platform/slots";
import { loadSpeechModels, speechModels } from "../platform/speechModels";
import { useCore } from "../document/appCore";
import { timelineOf } from "../commands/services";
import { setTranscriptAccess } from "../platform/toolContext";
import { autoAlign, matchStretch } from "./align/flow";
import { coreAlignHost, hasStretchStep } from "./align/host";
import { playheadAccess, setPlayheadAccess } from "./transcript/access";
import { exportTranscript, type TranscriptHost } from "./transcript/flow";
import { chooseModel } from "./transcript/logic";
import { keepTranscriptWhileReachable, transcript, transcriptOpen } from "./transcript/state";

const TranscriptPanel = lazyView(() => import("./transcript/TranscriptPanel"), "panel");

/** The speech model the settings choose from the listed ones. */
export function chosenModel(): string {
  return chooseModel(speechModels.value, prefs.transcribeLang.value, prefs.transcribeTier.value);
}

/** The timeline's clip selection; read in a view it follows the selection. */
function selectionOf(core: PageCore): () => readonly string[] {
  return () => timelineOf(core).interaction.selection.value;
}

export function transcriptHost(core: PageCore): TranscriptHost {
  return {
    doc: () => core.doc.peek(),
    selection: selectionOf(core),
    seek(time, clipId) {
      const access = playheadAccess();
      access.select([clipId]);
      access.seek(time);
    },
    modelId: chosenModel,
    reloadModels: () => loadSpeechModels(invoke),
  };
}

function TranscriptSlot() {
  const core = useCore();
  return transcriptOpen.value ? <TranscriptPanel host={transcriptHost(core)} /> : null;
}

/**
 * For the end-to-end journeys, only in a window driven by automation: the transcript, and an
 * export to a given path in place of the native save dialog.
 */
function installSpeechTestHooks(core: PageCore): () => void {
  if (typeof navigator === "undefined" || !navigator.webdriver) return () => {};
  const w = window as unknown as { __MORVANE_SPEECH__?: unknown };
  w.__MORVANE_SPEECH__ = {
    transcript: () => transcript.peek(),
    exportTo: (path: string) => exportTranscript(core.doc.peek().name, async () => path),
  };
  return () => {
    delete w.__MORVANE_SPEECH__;
  };
}

export function registerSpeechTools(core: PageCore): () => void {
  const tl = timelineOf(core);
  const selection = selectionOf(core);
  const stops = [
    installSpeechTestHooks(core),
    keepTranscriptWhileReachable(core),
    setPlayheadAccess({
      playhead: tl.transport.playhead,
      seek: (time) => tl.transport.seekTo(time),
      select: (ids) => (tl.interaction.selection.value = [...ids]),
    }),
    registerSlot("transcript", TranscriptSlot),
    registerCommand("transcribe", () => (transcriptOpen.value = true), {
      active: () => transcriptOpen.value,
    }),
    registerCommand("auto-align", () => autoAlign(coreAlignHost(core, selection))),
    registerCommand("match-stretch", () => matchStretch(coreAlignHost(core, selection)), {
      enabled: hasStretchStep,
    }),
    setTranscriptAccess({
      get: () => transcript.peek()?.sourceId ?? null,
      set: (id) => {
        const t = transcript.peek();
        if (t) transcript.value = { ...t, sourceId: id };
      },
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
