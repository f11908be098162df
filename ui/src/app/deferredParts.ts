// The deferred parts themselves (see deferred.ts), loaded after the first frame.

import type { PageCore } from "../document/store";
import { startAssistantTools } from "./assistant/live";
import { installTestHooks } from "./testHooks";
import { registerExportCommands } from "../tools/export/wiring";
import { registerLevelCommands } from "../tools/levels/wiring";
import { registerSpeechTools } from "../tools/speech";
import { registerToolCommands } from "../tools/wiring";

export function startDeferredParts(core: PageCore): () => void {
  const stops = [
    registerToolCommands(core),
    registerLevelCommands(core),
    startAssistantTools(core),
    registerSpeechTools(core),
    registerExportCommands(core),
  ];
  // The journeys' hooks come last: a driven window is ready once they are there.
  installTestHooks();
  return () => stops.forEach((stop) => stop());
}
