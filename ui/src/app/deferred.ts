// The parts of the page that the first frame does not need. The first frame draws the shell
// (title bar, toolbar, the empty editor) with its keys and menu live; then the editor's areas
// load (editorParts.ts: timeline, project flows and views, mixer, rack, DJ effects, session
// import, music tools), and after them the rest (deferredParts.ts: the repair and level tools,
// the export, the speech tools and the assistant's tools). The command ids of both are
// registered at once (menus list them, keys and the palette run them from the first press on);
// running one before its code is there loads it first.

import { registerLazyCommands } from "../platform/commandRegistry";
import type { PageCore } from "../document/store";

/** Every command id the editor's areas register when they start. */
export const EDITOR_COMMANDS: readonly string[] = [
  "new",
  "open",
  "save",
  "save-as",
  "collect-project",
  "import",
  "restore-autosave",
  "record",
  "media",
  "markers",
  "mixer",
  "rack",
  "dj-fx",
  "detect-bpm",
  "spectral",
  "transition-lens",
];

/** Every command id the deferred parts register. */
export const DEFERRED_COMMANDS: readonly string[] = [
  "one-click-podcast",
  "match-clip-levels",
  "match-clip-levels-14",
  "match-clip-levels-16",
  "match-clip-levels-9",
  "match-levels",
  "strip-silence",
  "duck",
  "auto-master",
  "export",
  "export-selection",
  "export-stems",
  "transcribe",
  "auto-align",
  "match-stretch",
];

export interface DeferredParts {
  /** Loads and starts the parts once; later calls answer the same promise. */
  load(): Promise<void>;
  stop(): void;
}

/** Starts loaded parts for a core; answers their teardown. */
export type StartParts = (core: PageCore) => () => void;

/**
 * Registers `ids` for `core`. `importParts` loads the code that starts the parts and answers
 * its start function; the page passes a dynamic import.
 */
export function deferParts(
  core: PageCore,
  ids: readonly string[],
  importParts: () => Promise<StartParts>,
): DeferredParts {
  let stopped = false;
  let stopParts: (() => void) | null = null;
  let pending: Promise<void> | null = null;
  const load = () =>
    (pending ??= importParts().then(
      (start) => {
        if (!stopped) stopParts = start(core);
      },
      (e: unknown) => {
        pending = null;
        throw e;
      },
    ));
  const stopIds = registerLazyCommands(ids, load);
  return {
    load,
    stop() {
      stopped = true;
      stopIds();
      stopParts?.();
      stopParts = null;
    },
  };
}
