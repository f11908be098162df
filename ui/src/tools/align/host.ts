// The alignment tools' host over the page's document core: edits with their undo steps, the
// automatic crossfade rule of a track whose clip moved, the deferred step of a drift stretch,
// and the stretch step once the tempo tools offer one.

import { crossfadeRule } from "../../document/fades";
import { commit } from "../../document/ops";
import type { PageCore } from "../../document/store";
import type { AlignHost } from "./flow";

type StretchStep = NonNullable<AlignHost["stretch"]>;

let stretchStep: StretchStep | null = null;

/**
 * The tempo tools hand in their common stretch step (the clip's window rendered at a ratio into
 * a new source that replaces the clip's audio); answers the function that takes it away.
 */
export function registerStretchStep(step: StretchStep): () => void {
  stretchStep = step;
  return () => {
    if (stretchStep === step) stretchStep = null;
  };
}

export function hasStretchStep(): boolean {
  return stretchStep !== null;
}

export function coreAlignHost(core: PageCore, selection: () => readonly string[]): AlignHost {
  const host: AlignHost = {
    doc: () => core.doc.peek(),
    selection,
    edit: (op, label) => core.edit(op, { label }),
    autoCrossfade: (doc, trackId) => crossfadeRule(doc, [trackId]),
    replace: (op) => {
      const before = core.doc.peek();
      const after = op(before);
      if (after !== before) core.replace(commit(before, after));
    },
    deferHistory: (label) => {
      const entry = core.history.pushDeferredHistory(label);
      return { discard: () => void core.history.discardDeferredHistory(entry) };
    },
  };
  if (stretchStep) {
    const step = stretchStep;
    host.stretch = (trackId, clipId, ratio) => step(trackId, clipId, ratio);
  }
  return host;
}
