// The transition lens joined to the live page: the command "transition-lens" opens it for the
// two selected clips (else says what it needs), B moves through the document core's undo history,
// and the loop drives the timeline's selection and the transport.

import { signal } from "@preact/signals";
import { registerCommand } from "../../platform/commandRegistry";
import { applyCrossfadeRule } from "../../document/clipEdit";
import type { PageCore } from "../../document/store";
import { invoke } from "../../platform/bridge";
import { tr } from "../../platform/i18n";
import { lazyView } from "../../platform/lazy";
import { registerSlot } from "../../platform/slots";
import { showToast } from "../../platform/toast";
import { timelineOf } from "../../commands/services";
import type { MusicHost } from "../music/flows";
import { lensPair, type LensHost, type LoopDeps } from "./lens";

export const lensOpen = signal(false);

const TransitionLens = lazyView(() => import("./TransitionLens"), "modal");

export function registerTransitionLens(core: PageCore, music: MusicHost): () => void {
  const tl = timelineOf(core);
  const lens: LensHost = {
    doc: () => core.doc.peek(),
    edit: (op, label, key, coalesce) => core.edit(op, coalesce ? { label, coalesceKey: key } : { label }),
    autoCrossfade: (doc, trackId) => applyCrossfadeRule(doc, [trackId]),
  };
  const loop: LoopDeps = {
    setTimeSel: (sel) => (tl.interaction.timeSel.value = sel),
    setLoop: (on) => (tl.transport.loopSelection.value = on),
    setSkip: (on) => (tl.transport.skipSelection.value = on),
    setPlayhead: (time) => {
      tl.transport.place(time);
      tl.transport.playing.value = true;
    },
    invoke: (command, args) => invoke(command, args),
  };
  const close = () => (lensOpen.value = false);
  function LensSlot() {
    return lensOpen.value ? (
      <TransitionLens core={core} music={music} lens={lens} loop={loop} onClose={close} />
    ) : null;
  }
  const stops = [
    registerSlot("overlays", LensSlot),
    registerCommand("transition-lens", () => {
      if (!lensPair(core.doc.peek(), tl.interaction.selection.peek())) showToast(tr("transition.needTwo"));
      else lensOpen.value = true;
    }),
  ];
  return () => {
    stops.forEach((stop) => stop());
    close();
  };
}
