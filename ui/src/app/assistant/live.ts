// The assistant tools joined to the live page: the host over the document core, the history,
// the edit-graph sender, the repair tools and the bridge, started once the page runs.
//
// The import flow and the timeline's transport belong to views of their own; they hand their
// parts in through parts.ts. Until an import flow is there, `import_audio` answers that
// importing is not available.

import type { PageCore } from "../../document/store";
import { toolActions } from "../../tools/wiring";
import { Channel, invoke, listen } from "../../platform/bridge";
import { t } from "../../platform/i18n";
import { startAssistant, type CallPayload } from "./calls";
import { coreAssistantHost } from "./coreHost";
import type { AssistantHost, ExportAnswer } from "./host";
import { assistantImport, assistantPlayhead } from "../../platform/assistantParts";

export function liveAssistantHost(core: PageCore): AssistantHost {
  const actions = toolActions(core);
  return coreAssistantHost(core, {
    playhead: assistantPlayhead,
    importFiles(paths, trackId, start) {
      const place = assistantImport();
      if (!place) return Promise.reject(new Error("importing files is not available in this window yet"));
      return place(paths, trackId, start);
    },
    removeNoise: (trackId, strength) => actions.removeNoise(strength, trackId),
    exportMix: (request) => invoke<ExportAnswer>("export_audio", { request, channel: new Channel() }),
    invoke: (command, args) => invoke(command, args ?? {}),
    text: (key) => t(key),
    trackName: (n) => t("track.newTrack", { n }),
    now: () => new Date(),
  });
}

/** Registers the tools with the core and answers the assistant's calls; stops with the page. */
export function startAssistantTools(core: PageCore): () => void {
  return startAssistant(
    {
      invoke: (command, args) => invoke(command, args ?? {}),
      listen: (event, handler) => listen<CallPayload>(event, handler),
    },
    liveAssistantHost(core),
  );
}
