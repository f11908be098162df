// Which entries the clip menu offers for a clip, decided from the document and the selection
// alone, so the menu's shape can be checked without a page.

import { findClip } from "../document/clipEdit";
import { overlapsAnother, showsPartOfFile } from "../document/clipOps";
import type { Doc } from "../document/model";
import { canRestoreOriginal, canRevertTempo } from "../document/clipOps";

export interface ClipMenuShape {
  /** More than one clip is selected and this clip is one of them. */
  multi: boolean;
  /** The source is an offline placeholder: "Locate the file…" and "Search automatically" lead. */
  offline: boolean;
  /** Exactly two clips are selected: the "Two clips" submenu. */
  twoClips: boolean;
  /** Sound submenu: remaster (source loaded and online). */
  remaster: boolean;
  /** Sound submenu: reveal the whole file. */
  expand: boolean;
  /** Sound submenu: revert to the original tempo. */
  revert: boolean;
  /** Sound submenu: restore the original source. */
  restore: boolean;
  /** Sound submenu: split a source of two or more channels. */
  splitStereo: boolean;
  /** Arrange submenu: ungroup. */
  ungroup: boolean;
  /** Arrange submenu: the stacking-order entries. */
  restack: boolean;
  /** "Reveal in Finder": the source has a path. */
  reveal: boolean;
}

/**
 * The clip menu's shape for `clipId` with `selection` as it is once the menu opens (the clicked
 * clip already made the only selected one when it was not selected); null for a clip now gone.
 */
export function clipMenuShape(doc: Doc, clipId: string, selection: readonly string[]): ClipMenuShape | null {
  const place = findClip(doc, clipId);
  if (!place) return null;
  const c = place.clip;
  const src = doc.sources[c.sourceId];
  const multi = selection.length > 1 && selection.includes(clipId);
  const online = src !== undefined && !src.offline;
  return {
    multi,
    offline: src?.offline === true,
    twoClips: selection.length === 2,
    remaster: online,
    expand: showsPartOfFile(c),
    revert: canRevertTempo(c),
    restore: canRestoreOriginal(doc, c.sourceId),
    splitStereo: (src?.channels ?? 0) >= 2,
    ungroup: multi ? selection.some((id) => !!findClip(doc, id)?.clip.groupId) : !!c.groupId,
    restack: overlapsAnother(doc, clipId),
    reveal: !!src?.path,
  };
}
