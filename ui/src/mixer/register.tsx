// Puts the mixer into the frame's "mixer" region and registers the "mixer" command that opens
// and closes it. The view itself loads the first time it opens.

import { computed } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { registerCommand } from "../platform/commandRegistry";
import type { PageCore } from "../document/store";
import { useCore } from "../document/appCore";
import { t } from "../platform/i18n";
import { lazyView } from "../platform/lazy";
import { registerSlot } from "../platform/slots";
import { showToast } from "../platform/toast";
import { timelineOf, type TimelineService } from "../commands/services";
import { mixerActions, type MixerActions } from "./actions";
import { masterMeterLevel, trackMeterLevel } from "./mix";
import type { MeterSource, MixerViewProps } from "./MixerView";
import { automationWrite, mixerOpen } from "./state";
import { takeFirstWrite } from "../audio/automationWrite";

const MixerView = lazyView<MixerViewProps>(() => import("./MixerView"), "none");

export function liveMixerActions(core: PageCore, tl: TimelineService): MixerActions {
  const tr = tl.transport;
  return mixerActions({
    core,
    text: (key, values) => t(key, values),
    toast: showToast,
    playing: () => tr.playing.peek(),
    playhead: () => tr.playhead.peek(),
    writing: () => automationWrite.peek(),
    firstWrite: takeFirstWrite,
    previewTrackMix: (index, value) => tr.previewTrackMix(index, value),
    clearTrackMixPreview: (index) => tr.clearTrackMixPreview(index),
    setEngineMasterGain: (gain) => tr.setMasterGain(gain),
  });
}

function liveMeters(core: PageCore, tl: TimelineService): MeterSource {
  const tr = tl.transport;
  const tracks = computed(() => core.doc.value.tracks);
  const anySolo = computed(() => tracks.value.some((x) => x.solo));
  const cache = new Map<string, ReturnType<typeof computed<number>>>();
  return {
    trackLevel(id) {
      let s = cache.get(id);
      if (!s) {
        s = computed(() => {
          const track = tracks.value.find((x) => x.id === id);
          if (!track) return 0;
          return trackMeterLevel(
            track,
            anySolo.value,
            tr.trackMeters.value,
            core.sender.meterOrder,
            tr.playing.value,
          );
        });
        cache.set(id, s);
      }
      return s;
    },
    master: computed(() => masterMeterLevel(tr.meter.value, tr.playing.value)),
  };
}

function MixerSlot() {
  const core = useCore();
  const tl = timelineOf(core);
  const open = mixerOpen.value;
  useEffect(() => tl.transport.syncMeterPoll(), [tl, open]);
  const actions = useMemo(() => liveMixerActions(core, tl), [core, tl]);
  const meters = useMemo(() => liveMeters(core, tl), [core, tl]);
  if (!open) return null;
  const doc = core.doc.value;
  return (
    <MixerView
      tracks={doc.tracks}
      buses={doc.buses}
      masterGain={doc.masterGain}
      meters={meters}
      actions={actions}
      onClose={() => (mixerOpen.value = false)}
    />
  );
}

export function registerMixerViews(): () => void {
  const stops = [
    registerSlot("mixer", MixerSlot),
    registerCommand("mixer", () => (mixerOpen.value = !mixerOpen.peek()), { active: () => mixerOpen.value }),
  ];
  return () => stops.forEach((stop) => stop());
}
