// The level tools joined to the live page: the menu commands, the two dialogs in the overlays
// slot, and a host over the document core, the bridge, the toasts and the tools' clip selection.

import { signal } from "@preact/signals";
import { registerCommand } from "../../platform/commandRegistry";
import type { PageCore } from "../../document/store";
import { Channel, invoke } from "../../platform/bridge";
import { lazyView } from "../../platform/lazy";
import { registerSlot } from "../../platform/slots";
import { showToast } from "../../platform/toast";
import { tr } from "../../platform/i18n";
import { findClip } from "../../document/clipEdit";
import { selectToolClips, toolSelection } from "../../platform/toolContext";
import {
  autoMaster,
  canDuck,
  matchClipLevels,
  matchTrackLevels,
  runDuck,
  runStripSilence,
  type DuckSettings,
  type LevelsHost,
  type StripSettings,
} from "./flows";
import type { LevelsDialogsProps } from "./LevelsDialogs";

/** The dialog on show, if any. */
export const levelsDialog = signal<"strip" | "duck" | null>(null);

let host: LevelsHost | null = null;

export function levelsHost(core: PageCore): LevelsHost {
  return {
    doc: () => core.doc.peek(),
    edit: (op, label) => core.edit(op, { label }),
    invoke,
    toast: showToast,
    selection: toolSelection,
    select: selectToolClips,
    channel: (onProgress) =>
      new Channel<{ progress?: unknown }>((m) =>
        onProgress(typeof m?.progress === "number" ? m.progress : -1),
      ),
    settleGraph: () => core.sender.settle(),
  };
}

export function runStripFromDialog(s: StripSettings): void {
  if (host) void runStripSilence(host, s);
}

export function runDuckFromDialog(s: DuckSettings): void {
  if (host) void runDuck(host, s);
}

const Dialogs = lazyView<LevelsDialogsProps>(() => import("./LevelsDialogs"), "modal");

function LevelsOverlay() {
  const which = levelsDialog.value;
  return which === null ? null : (
    <Dialogs
      which={which}
      onClose={() => (levelsDialog.value = null)}
      onStrip={runStripFromDialog}
      onDuck={runDuckFromDialog}
    />
  );
}

/** Registers the level tools' commands and their dialogs; answers the function that removes them. */
export function registerLevelCommands(core: PageCore): () => void {
  const h = levelsHost(core);
  host = h;
  const hasClip = () => {
    const sel = h.selection();
    const id = sel[sel.length - 1];
    return id !== undefined && findClip(h.doc(), id) !== undefined;
  };
  const stops = [
    registerCommand("match-clip-levels", () => matchClipLevels(h, null)),
    registerCommand("match-clip-levels-14", () => matchClipLevels(h, -14)),
    registerCommand("match-clip-levels-16", () => matchClipLevels(h, -16)),
    registerCommand("match-clip-levels-9", () => matchClipLevels(h, -9)),
    registerCommand("match-levels", () => matchTrackLevels(h)),
    registerCommand("strip-silence", () => {
      if (!hasClip()) h.toast(tr("app.selectClipFirst"));
      else levelsDialog.value = "strip";
    }),
    registerCommand("duck", () => {
      if (canDuck(h)) levelsDialog.value = "duck";
    }),
    registerCommand("auto-master", () => autoMaster(h), { active: () => core.doc.value.master !== null }),
    registerSlot("overlays", LevelsOverlay),
  ];
  return () => {
    stops.forEach((stop) => stop());
    if (host === h) host = null;
    levelsDialog.value = null;
  };
}
