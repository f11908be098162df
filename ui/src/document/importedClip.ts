// A file's source added to the document with one clip of the whole file on a track: what a
// processing result and the journeys' import place.

import { t } from "../platform/i18n";
import { commit } from "./ops";
import { newId, type Clip, type Doc, type SourceEntry, type SourceInfo } from "./model";

/** The clip of an imported source, as the import flow will make it. */
export function clipForSource(info: SourceInfo, name: string, start = 0): Clip {
  return {
    id: newId("c"),
    name: name || t("app.untitledClip"),
    sourceId: info.id,
    start,
    off: 0,
    dur: info.durationSec,
    src: info.durationSec,
    gain: 1,
    fadeIn: 0,
    fadeOut: 0,
  };
}

/** The document with a source added and its clip placed on a track. */
export function withImportedClip(doc: Doc, info: SourceInfo, clip: Clip, track = 0): Doc {
  const source: SourceEntry = { ...info };
  const tracks = doc.tracks.map((tr, i) => (i === track ? { ...tr, clips: [...tr.clips, clip] } : tr));
  return commit(doc, { ...doc, sources: { ...doc.sources, [info.id]: source }, tracks });
}
