// Registers the rack as the side panel's "rack" tab (which also gives the "rack" command, Ctrl+E
// and the toolbar button their toggle). The tab works on the track of the primary selected clip,
// else the first track; the rack itself loads the first time the tab shows.

import { useMemo } from "preact/hooks";
import type { Track } from "../document/model";
import type { PageCore } from "../document/store";
import { useCore } from "../document/appCore";
import { invoke } from "../platform/bridge";
import { lazyView } from "../platform/lazy";
import { registerPanelTab } from "../platform/sidePanel";
import { service, timelineOf } from "../commands/services";
import { TRACK_SETTINGS_LABEL, currentTrack, trackSettingsKey, withTrack } from "../document/trackOps";
import type { InstalledUnit, UnitParameter } from "./rack";
import type { RackProps, UnitService } from "./ProcessingRack";

const ProcessingRack = lazyView<RackProps>(() => import("./ProcessingRack"), "panel");

const liveUnits: UnitService = {
  list: () => invoke("list_audio_units") as Promise<InstalledUnit[]>,
  parameters: (spec) => invoke("audio_unit_parameters", { spec }) as Promise<UnitParameter[]>,
};

export function changeTrack(core: PageCore, next: Track): void {
  core.edit((d) => withTrack(d, next), {
    label: TRACK_SETTINGS_LABEL,
    coalesceKey: trackSettingsKey(next.id),
  });
}

/** Changes a track as the document holds it now; nothing when the track is gone. */
export function updateTrack(core: PageCore, trackId: string, update: (current: Track) => Track): void {
  if (!core.doc.peek().tracks.some((t) => t.id === trackId)) return;
  core.edit(
    (d) => {
      const current = d.tracks.find((t) => t.id === trackId);
      return current ? withTrack(d, update(current)) : d;
    },
    { label: TRACK_SETTINGS_LABEL, coalesceKey: trackSettingsKey(trackId) },
  );
}

function RackTab() {
  const core = useCore();
  const tl = timelineOf(core);
  const actions = useMemo(() => service("tools")(core), [core]);
  const doc = core.doc.value;
  const track = currentTrack(doc, tl.interaction.selection.value);
  const ab = actions.abState();
  const trackId = track?.id;
  return (
    <ProcessingRack
      track={track}
      onChangeTrack={(next) => changeTrack(core, next)}
      onUpdateTrack={(id, update) => updateTrack(core, id, update)}
      units={liveUnits}
      tools={{
        onAutoFix: () => void actions.autoFix(),
        onAB: () => actions.toggleAb(),
        abAvailable: ab.available,
        abShowingOriginal: ab.showingOriginal,
        onDenoise: (strength) => void actions.removeNoise(strength, trackId),
        onRepair: (sensitivity) => void actions.repair(sensitivity),
        onVoiceStrength: (strength) => void actions.voiceBalance(strength, trackId),
        velquistInstalled: service("velquistInstalled")(),
        onSendVoice: () => {
          if (trackId !== undefined) service("sendToVelquist")(core, trackId);
        },
      }}
    />
  );
}

export function registerRackPanel(): () => void {
  return registerPanelTab({ id: "rack", icon: "fx", labelKey: "rack.title", view: RackTab });
}
