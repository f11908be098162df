// The one dispatcher of command ids, and the page's subscriptions to the native menu and to
// the system's open requests.
//
// `runCommand(id)` is what the native menu, the palette and the toolbar call: "settings" is
// ignored while a modal overlay shows, the busy-refused ids and those that replace the document
// are refused while the busy or the export overlay shows, "recent::<path>" opens that path, and
// every other id runs its registered action (an id nobody registered does nothing).

import { listen, invoke } from "../platform/bridge";
import { tr } from "../platform/i18n";
import { busyOverlay, exportOverlay } from "../platform/jobs";
import { modalOpen } from "../platform/overlays";
import { showToast } from "../platform/toast";
import { openProjectPath, runRegistered, whenOpenFlowRegistered } from "../platform/commandRegistry";
import { BUSY_REFUSED, REPLACES_DOCUMENT } from "./vocabulary";

const RECENT_PREFIX = "recent::";

export function runCommand(id: string): void {
  if (id === "settings" && modalOpen.peek()) return;
  const replaces = REPLACES_DOCUMENT.has(id) || id.startsWith(RECENT_PREFIX);
  // The export's overlay blocks as the busy overlay does: a load must not start under it.
  const blocked = busyOverlay.peek() !== null || exportOverlay.peek().pct !== null;
  if (blocked && (BUSY_REFUSED.has(id) || replaces)) {
    showToast(tr("app.waitForJob"));
    return;
  }
  if (id.startsWith(RECENT_PREFIX)) {
    openProjectPath(id.slice(RECENT_PREFIX.length));
    return;
  }
  runRegistered(id);
}

/**
 * Subscribes to "menu" and "open-project-file" and, once a project-open flow exists, fetches
 * the file the system asked to open before the page listened. Answers the teardown.
 */
export function subscribeCommandSources(run: (id: string) => void = runCommand): () => void {
  const owned: (() => void)[] = [];
  let live = true;
  // The core keeps each path it announces for a page that is not listening yet, so a path heard
  // here is the same request take_pending_open answers later, not a second one.
  const heard = new Set<string>();
  const quietly = (p: Promise<() => void>, list: (() => void)[]) =>
    p.then(
      (stop) => (live ? list.push(stop) : stop()),
      () => undefined,
    );
  try {
    quietly(
      listen<unknown>("menu", (e) => {
        if (typeof e.payload === "string") run(e.payload);
      }),
      owned,
    );
    quietly(
      listen<unknown>("open-project-file", (e) => {
        if (typeof e.payload !== "string" || e.payload === "") return;
        heard.add(e.payload);
        openProjectPath(e.payload);
      }),
      owned,
    );
  } catch {
    // Without the events the page still works from its own controls.
  }
  // The start-up file is taken only when something can open it, so it is never lost.
  owned.push(
    whenOpenFlowRegistered(() => {
      if (!live) return;
      invoke<unknown>("take_pending_open").then(
        (path) => {
          if (typeof path === "string" && path !== "" && !heard.has(path)) openProjectPath(path);
        },
        () => undefined,
      );
    }),
  );
  return () => {
    live = false;
    for (const stop of owned.splice(0)) {
      try {
        stop();
      } catch {
        // Unlisten failures are ignored.
      }
    }
  };
}
