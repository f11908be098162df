// The tempo tools joined to the live page: the music bar in its region, the clip-tempo dialog in
// the overlays, the command "detect-bpm", the stretch step the alignment tools call, the stretch
// by dragging a clip's edge, the spectral view, the transition lens, and the actions the clip menus call (change tempo, revert).

import { signal } from "@preact/signals";
import { registerCommand } from "../../platform/commandRegistry";
import { findClip } from "../../document/clipEdit";
import type { PageCore } from "../../document/store";
import { invoke } from "../../platform/bridge";
import { lazyView } from "../../platform/lazy";
import { registerSlot } from "../../platform/slots";
import { showToast } from "../../platform/toast";
import { provideService, timelineOf } from "../../commands/services";
import { registerStretchStep } from "../align/host";
import { registerSpectralView } from "../spectral/wiring";
import { registerTransitionLens } from "../lens/wiring";
import { canRevertTempo, readBpm, revertTempo, stretchByDrag, stretchStep, type MusicHost } from "./flows";
import { coreMusicHost } from "./host";
import { MusicBar } from "./MusicBar";

/** The clip the tempo dialog is open for. */
export const clipTempoFor = signal<string | null>(null);

let live: MusicHost | null = null;

export function musicHost(): MusicHost | null {
  return live;
}

/** The clip menu's "cliptempo.menu": the dialog for that clip. */
export function openClipTempo(clipId: string): void {
  clipTempoFor.value = clipId;
}

/** The clip menu's "stretch.revert". */
export function revertClipTempo(clipId: string): boolean {
  return live ? revertTempo(live, clipId) : false;
}

/** Whether the clip menu offers "stretch.revert" for a clip. */
export function offersRevert(clipId: string): boolean {
  const clip = live ? findClip(live.doc(), clipId)?.clip : undefined;
  return clip !== undefined && canRevertTempo(clip);
}

const ClipTempoDialog = lazyView(() => import("./ClipTempoDialog"), "modal");

function ClipTempoSlot() {
  const id = clipTempoFor.value;
  const host = live;
  if (id === null || host === null) return null;
  return <ClipTempoDialog host={host} clipId={id} onClose={() => (clipTempoFor.value = null)} />;
}

/**
 * For the end-to-end journeys, only in a window driven by automation: the clip menu's entries
 * while the clip menus do not carry them.
 */
function installMusicTestHooks(): () => void {
  if (typeof navigator === "undefined" || !navigator.webdriver) return () => {};
  const w = window as unknown as { __MORVANE_MUSIC__?: unknown };
  w.__MORVANE_MUSIC__ = { openClipTempo, revertClipTempo };
  return () => delete w.__MORVANE_MUSIC__;
}

export function registerMusicTools(core: PageCore): () => void {
  const tl = timelineOf(core);
  const host = coreMusicHost(core, {
    selection: () => tl.interaction.selection.peek(),
    invoke: (command, args) => invoke(command, args),
    toast: showToast,
  });
  live = host;
  const stops = [
    registerSlot("musicBar", () => <MusicBar core={core} host={host} />),
    registerSlot("overlays", ClipTempoSlot),
    registerCommand("detect-bpm", () => readBpm(host)),
    registerStretchStep((_trackId, clipId, ratio) => stretchStep(host, clipId, ratio)),
    provideService("stretchByDrag", (clipId, ratio) => void stretchByDrag(host, clipId, ratio)),
    registerSpectralView(core),
    registerTransitionLens(core, host),
    installMusicTestHooks(),
  ];
  return () => {
    stops.forEach((stop) => stop());
    if (live === host) live = null;
    clipTempoFor.value = null;
  };
}
