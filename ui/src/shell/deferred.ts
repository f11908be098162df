// The parts of the page that the first frame does not need: the repair and level tools, the
// export, the speech tools and the assistant's tools. Their command ids are registered at once
// (menus list them, keys and the palette run them from the first press on); their code loads
// right after the first frame, or earlier when one of the ids runs before that.

import { registerLazyCommands } from "../commands/registry";
import type { PageCore } from "../document/store";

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

/**
 * Registers the deferred ids for `core`. `importParts` loads the module that starts the parts
 * (its function answers their teardown); the page passes the dynamic import.
 */
export function deferParts(
  core: PageCore,
  importParts: () => Promise<{ startDeferredParts(core: PageCore): () => void }>,
): DeferredParts {
  let stopped = false;
  let stopParts: (() => void) | null = null;
  let pending: Promise<void> | null = null;
  const load = () =>
    (pending ??= importParts().then(
      (m) => {
        if (!stopped) stopParts = m.startDeferredParts(core);
      },
      (e: unknown) => {
        pending = null;
        throw e;
      },
    ));
  const stopIds = registerLazyCommands(DEFERRED_COMMANDS, load);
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
