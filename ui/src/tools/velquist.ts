// Handing a track or the whole mix to the maker's voice application. Whether it is installed is
// read once when the page starts (an error counts as not installed); the track menu, the rack and
// the export dialog offer their entries only while `velquistInstalled` is true. On this platform
// the core finds no such application, so the entries never show.

import { signal } from "@preact/signals";
import type { Doc } from "../document/model";
import type { Invoke } from "../platform/invokeType";
import { errorText, t, type ShownText, tr } from "../platform/i18n";

export const velquistInstalled = signal(false);

export async function readVelquistInstalled(invoke: Invoke): Promise<void> {
  try {
    velquistInstalled.value = (await invoke("velquist_installed")) === true;
  } catch {
    velquistInstalled.value = false;
  }
}

export interface HandoffHost {
  doc(): Doc;
  invoke: Invoke;
  toast(text: ShownText): void;
}

async function send(host: HandoffHost, trackIndex: number | null, label: string): Promise<void> {
  host.toast(tr("voice.sending"));
  try {
    await host.invoke("send_to_velquist", { req: { trackIndex, label } });
    host.toast(tr("voice.sent"));
  } catch (e) {
    host.toast(errorText(e));
  }
}

/** Sends one track; a track that is gone does nothing, one without clips says so. */
export function sendTrackToVelquist(host: HandoffHost, trackId: string): Promise<void> {
  const tracks = host.doc().tracks;
  const index = tracks.findIndex((tr) => tr.id === trackId);
  if (index < 0) return Promise.resolve();
  if (tracks[index]!.clips.length === 0) {
    host.toast(tr("voice.sendEmpty"));
    return Promise.resolve();
  }
  return send(host, index, tracks[index]!.name);
}

/** Sends the whole mix under the project's name. */
export function sendMixToVelquist(host: HandoffHost): Promise<void> {
  const doc = host.doc();
  if (!doc.tracks.some((tr) => tr.clips.length > 0)) {
    host.toast(tr("voice.sendEmpty"));
    return Promise.resolve();
  }
  return send(host, null, doc.name || t("voice.mixLabel"));
}
