// The services the areas offer each other (see commands/services.ts), each taken from the area
// that owns it. The editor provides them before it starts its areas.

import { provideService } from "../commands/services";
import { deleteSelectedSpan } from "../djfx/flow";
import { djfxMenuEntries } from "../djfx/register";
import { relinkOffline, replaceSource } from "../project/openFlow";
import { importWithDialog } from "../project/wiring";
import { timelineFor } from "../timeline/timelineFor";
import { openClipTempo, revertClipTempo } from "../tools/music/wiring";
import { sendTrackToVelquist, velquistInstalled } from "../tools/velquist";
import { toolActions } from "../tools/wiring";
import { invoke } from "../platform/bridge";
import { showToast } from "../platform/toast";

/** Provides every area's services; answers the function that takes them away. */
export function provideAreaServices(): () => void {
  const stops = [
    provideService("timeline", timelineFor),
    provideService("tools", toolActions),
    provideService("velquistInstalled", () => velquistInstalled.value),
    provideService("sendToVelquist", (core, trackId) => {
      void sendTrackToVelquist({ doc: () => core.doc.peek(), invoke, toast: showToast }, trackId);
    }),
    provideService("openClipTempo", openClipTempo),
    provideService("revertClipTempo", revertClipTempo),
    provideService("replaceSource", replaceSource),
    provideService("relinkOffline", relinkOffline),
    provideService("importWithDialog", importWithDialog),
    provideService("djfxMenuEntries", djfxMenuEntries),
    provideService("deleteSelectedSpan", (core) => deleteSelectedSpan({ core })),
  ];
  return () => stops.forEach((stop) => stop());
}
