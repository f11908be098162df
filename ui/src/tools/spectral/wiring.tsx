// The spectral view joined to the live page: the command "spectral" opens it for the last
// selected clip whose source is loaded, and a finished attenuation goes to the repair tools'
// placement, which switches the clip to the new source and closes the view.

import { signal } from "@preact/signals";
import { registerCommand } from "../../platform/commandRegistry";
import { findClip } from "../../document/clipEdit";
import type { PageCore } from "../../document/store";
import { invoke } from "../../platform/bridge";
import { tr } from "../../platform/i18n";
import { lazyView } from "../../platform/lazy";
import { registerSlot } from "../../platform/slots";
import { showToast } from "../../platform/toast";
import { timelineOf } from "../../commands/services";
import { toolActions } from "../wiring";
import type { SpectralDeps, SpectralTarget } from "./session";

/** The clip the view is open on. */
export const spectralTarget = signal<SpectralTarget | null>(null);

const SpectralView = lazyView(() => import("./SpectralView"), "modal");

/** The target for the last selected clip with a loaded source; null when there is none. */
export function spectralTargetOf(core: PageCore, selection: readonly string[]): SpectralTarget | null {
  const id = selection[selection.length - 1];
  if (id === undefined) return null;
  const doc = core.doc.peek();
  const found = findClip(doc, id);
  if (!found) return null;
  const source = doc.sources[found.clip.sourceId];
  if (!source || source.offline) return null;
  const c = found.clip;
  return {
    trackId: doc.tracks[found.track]!.id,
    clipId: c.id,
    sourceId: c.sourceId,
    from: c.off,
    to: c.off + c.dur,
    name: c.name,
  };
}

export function registerSpectralView(core: PageCore): () => void {
  const tl = timelineOf(core);
  const close = () => (spectralTarget.value = null);
  const deps: SpectralDeps = {
    invoke: (command, args) => invoke(command, args),
    place: (source) => {
      const target = spectralTarget.peek();
      if (target) toolActions(core).spectralResult(target.trackId, target.clipId, source, close);
    },
  };
  function SpectralSlot() {
    const target = spectralTarget.value;
    return target ? <SpectralView key={target.clipId} target={target} deps={deps} onClose={close} /> : null;
  }
  const stops = [
    registerSlot("overlays", SpectralSlot),
    registerCommand("spectral", () => {
      const target = spectralTargetOf(core, tl.interaction.selection.peek());
      if (!target) showToast(tr("app.selectClipForSpectral"));
      else spectralTarget.value = target;
    }),
  ];
  return () => {
    stops.forEach((stop) => stop());
    close();
  };
}
