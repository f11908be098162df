// The editor's own areas (see deferred.ts): the timeline, the project flows and views, the
// mixer, the rack, the DJ effects, the session import and the music tools, after the services
// they offer each other. The first frame draws the shell without them; they load right after it.

import type { PageCore } from "../document/store";
import { registerDjfxViews } from "../djfx/register";
import { registerMixerViews } from "../mixer/register";
import { registerSessionImport } from "../project/sesx/wiring";
import { registerProjectViews } from "../project/views";
import { startProjectFlows } from "../project/wiring";
import { registerRackPanel } from "../rack/register";
import { registerTimelineViews } from "../timeline/views";
import { registerMusicTools } from "../tools/music/wiring";
import { provideAreaServices } from "./services";

export function startEditorParts(core: PageCore): () => void {
  const stops = [
    provideAreaServices(),
    registerTimelineViews(),
    registerProjectViews(),
    registerMixerViews(),
    registerRackPanel(),
    registerDjfxViews(),
    startProjectFlows(core),
    registerSessionImport(core),
    registerMusicTools(core),
  ];
  return () => stops.reverse().forEach((stop) => stop());
}
