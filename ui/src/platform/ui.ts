// Page-wide view state of the shell that is not a preference: which of its own dialogs show,
// performance logging, the last autosave time, files dragged over the window and whether the
// mixer shows. Other parts set `autosavedAt` (autosave), `filesOver` (import by drag and drop)
// and `mixerOpen` (the mixer).

import { signal } from "@preact/signals";

export const paletteOpen = signal(false);
export const helpOpen = signal(false);
export const settingsOpen = signal(false);
/** Off at every start, not stored. */
export const perfLogging = signal(false);
/** Milliseconds of the last autosave of the open document, or null. */
export const autosavedAt = signal<number | null>(null);
/** True while files are dragged over the window. */
export const filesOver = signal(false);
/**
 * False until the frame's first paint is done: the title bar, toolbar and empty editor draw
 * first, the regions other parts fill (lanes, headers, transport, mixer, overlays…) right after.
 */
export const regionsShown = signal(false);
/** Whether the mixer view is open: the mixer sets it, the transport reads it. */
export const mixerOpen = signal(false);
