// What the mixer's controls call: each commit is one undo step through the document core, and
// the live previews go to the engine through the transport. Kept apart from the view so the
// rules (coalescing, automation write, bus removal in one step) are tested without a DOM.

import type { PageCore } from "../document/store";
import { setMasterGain } from "../document/ops";
import type { Bus, Track } from "../document/model";
import {
  BUS_SETTINGS_LABEL,
  TRACK_SETTINGS_LABEL,
  addMixerBus,
  busSettingsKey,
  removeBus,
  trackSettingsKey,
  withBus,
  withTrack,
  writtenVolume,
} from "./mix";
import type { ShownText } from "../platform/i18n";

export interface MixerHost {
  core: PageCore;
  /** Text of a key in the current language. */
  text(key: string, values?: Record<string, string | number>): string;
  toast(text: ShownText): void;
  playing(): boolean;
  playhead(): number;
  /** Whether automation write is on. */
  writing(): boolean;
  /** True once for the first write after the switch was turned on. */
  firstWrite(): boolean;
  previewTrackMix(index: number, value: { gain?: number; pan?: number }): void;
  clearTrackMixPreview(index: number): void;
  /** Sets the engine's master gain directly (a preview, or putting the document's value back). */
  setEngineMasterGain(gain: number): void;
}

export interface MixerActions {
  onTrack(next: Track): void;
  onBus(next: Bus): void;
  onAddBus(): void;
  onRemoveBus(busId: string): void;
  onMasterGain(gain: number): void;
  onPreviewTrackMix(index: number, value: { gain?: number; pan?: number }): void;
  onCancelTrackMixPreview(index: number): void;
  onPreviewMasterGain(gain: number): void;
  onCancelMasterGainPreview(): void;
}

export function mixerActions(host: MixerHost): MixerActions {
  const core = host.core;
  return {
    onTrack(next) {
      const before = core.doc.peek().tracks.find((tr) => tr.id === next.id);
      if (!before) return;
      let rec = next;
      if (host.writing() && host.playing() && next.vol !== before.vol) {
        rec = writtenVolume({ ...next, vol: before.vol }, next.vol, host.playhead());
        if (host.firstWrite()) host.toast(host.text("transport.writeWritten"));
      }
      core.edit((d) => withTrack(d, rec), {
        label: TRACK_SETTINGS_LABEL,
        coalesceKey: trackSettingsKey(next.id),
      });
    },
    onBus(next) {
      core.edit((d) => withBus(d, next), { label: BUS_SETTINGS_LABEL, coalesceKey: busSettingsKey(next.id) });
    },
    onAddBus() {
      core.edit((d) => addMixerBus(d, (n) => host.text("mixer.busName", { n })), { label: "history.addBus" });
    },
    onRemoveBus(busId) {
      core.edit((d) => removeBus(d, { busId }), { label: "history.removeBus" });
    },
    onMasterGain(gain) {
      core.edit((d) => setMasterGain(d, { gain }), {
        label: "history.masterGain",
        coalesceKey: "history.masterGain",
      });
      // An unchanged value leaves the document as it is; the engine still drops a preview.
      host.setEngineMasterGain(core.doc.peek().masterGain);
    },
    onPreviewTrackMix: (index, value) => host.previewTrackMix(index, value),
    onCancelTrackMixPreview: (index) => host.clearTrackMixPreview(index),
    onPreviewMasterGain: (gain) => host.setEngineMasterGain(gain),
    onCancelMasterGainPreview: () => host.setEngineMasterGain(core.doc.peek().masterGain),
  };
}
