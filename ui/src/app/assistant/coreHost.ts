// The assistant host over the page's document core: snapshots with the history's counts, edits
// as labelled undo steps, undo and redo, and the edit-graph sender's settle. The page's flows
// and the bridge come in as parts, so tests can give their own.

import { newTrack } from "../../document/model";
import type { PageCore } from "../../document/store";
import type { AssistantHost } from "./host";

export type HostParts = Pick<
  AssistantHost,
  "importFiles" | "removeNoise" | "exportMix" | "invoke" | "text" | "now"
> & {
  playhead(): number;
  /** The default name of the n-th track (from 1). */
  trackName(n: number): string;
};

export function coreAssistantHost(core: PageCore, parts: HostParts): AssistantHost {
  return {
    snapshot() {
      const view = core.histView.peek();
      return {
        doc: core.doc.peek(),
        playhead: parts.playhead(),
        undoSteps: view.pos,
        redoSteps: view.rows.length - view.pos,
      };
    },
    edit(label, change) {
      core.edit((d) => ({ ...d, tracks: change(d.tracks) }), { label });
      return core.doc.peek().tracks;
    },
    undo: () => core.undo(),
    redo: () => core.redo(),
    settle: () => core.sender.settle(),
    newTrack: (index, name) => newTrack(index, name, parts.trackName),
    importFiles: (paths, trackId, start) => parts.importFiles(paths, trackId, start),
    removeNoise: (trackId, strength) => parts.removeNoise(trackId, strength),
    exportMix: (request) => parts.exportMix(request),
    invoke: (command, args) => parts.invoke(command, args),
    text: (key) => parts.text(key),
    now: () => parts.now(),
  };
}
