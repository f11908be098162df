// The one timeline of a document core, made on first use and kept while the page runs: the
// timeline's own views and every area that acts on the timeline share it.

import type { PageCore } from "../document/store";
import { invoke } from "../platform/bridge";
import { showToast } from "../platform/toast";
import { mixerOpen } from "../platform/ui";
import { Timeline } from "./timeline";

const timelines = new WeakMap<PageCore, Timeline>();

/** The timeline of a document core, made on first use. */
export function timelineFor(core: PageCore): Timeline {
  let tl = timelines.get(core);
  if (!tl) {
    tl = new Timeline(core, {
      invoke: (cmd, args) => invoke(cmd, args),
      toast: showToast,
      mixerOpen: () => mixerOpen.peek(),
    });
    timelines.set(core, tl);
  }
  return tl;
}
