// Editing operations on the document model that no single view owns. Each one is pure: it takes
// the document and its arguments and returns a new document, sharing every record it did not
// change. Pushing the undo step is the caller's part.

import {
  autoMasterSettings,
  changesMakeDirty,
  clamp,
  clampBpm,
  newBus,
  newId,
  newTrack,
  type Doc,
  type Tempo,
} from "./model";
import { t } from "../platform/i18n";

/** Replaces the document and raises the dirty flag when the change is one that counts. */
export function commit(before: Doc, after: Doc): Doc {
  if (after.dirty || !changesMakeDirty(before, after)) return after;
  return { ...after, dirty: true };
}

/** A new track, named from the current language's text unless a name or text is given. */
export function addTrack(doc: Doc, args: { name?: string; nameText?: (n: number) => string } = {}): Doc {
  const nameText = args.nameText ?? ((n: number) => t("track.newTrack", { n }));
  const track = newTrack(doc.tracks.length, args.name, nameText);
  return commit(doc, { ...doc, tracks: [...doc.tracks, track] });
}

/** A new bus, named from the current language's text unless a text is given. */
export function addBus(doc: Doc, args: { nameText?: (n: number) => string } = {}): Doc {
  const nameText = args.nameText ?? ((n: number) => t("mixer.busName", { n }));
  return commit(doc, { ...doc, buses: [...doc.buses, newBus(doc.buses.length, nameText)] });
}

/** Removing a bus also unroutes every track that fed it and drops every send to it. */
export function removeBus(doc: Doc, args: { busId: string }): Doc {
  if (!doc.buses.some((b) => b.id === args.busId)) return doc;
  const tracks = doc.tracks.map((t) => {
    const routed = t.outputBusId === args.busId;
    const sends = t.sends?.some((s) => s.busId === args.busId);
    if (!routed && !sends) return t;
    const next = { ...t };
    if (routed) delete next.outputBusId;
    if (sends) next.sends = t.sends!.filter((s) => s.busId !== args.busId);
    return next;
  });
  return commit(doc, { ...doc, buses: doc.buses.filter((b) => b.id !== args.busId), tracks });
}

export function setAutoMaster(doc: Doc, args: { on: boolean }): Doc {
  return commit(doc, { ...doc, master: args.on ? autoMasterSettings() : null });
}

export function setMasterGain(doc: Doc, args: { gain: number }): Doc {
  const gain = Number.isFinite(args.gain) ? clamp(args.gain, 0, 2) : doc.masterGain;
  if (gain === doc.masterGain) return doc;
  return commit(doc, { ...doc, masterGain: gain });
}

/** Changes from the tempo bar: also switch the grid on and mark it as chosen by the user. */
export function setTempo(doc: Doc, args: { change: Partial<Tempo>; fromUser?: boolean }): Doc {
  const tempo: Tempo = { ...doc.tempo, ...args.change };
  tempo.bpm = clampBpm(tempo.bpm);
  if (args.fromUser) {
    tempo.enabled = true;
    tempo.gridChosen = true;
  }
  return commit(doc, { ...doc, tempo });
}

/** A marker at the playhead, named with the number of markers after adding it. */
export function addMarkerAt(doc: Doc, args: { t: number }): Doc {
  const markers = [...doc.markers, { id: newId("m"), t: args.t, name: String(doc.markers.length + 1) }];
  markers.sort((a, b) => a.t - b.t);
  return commit(doc, { ...doc, markers });
}
