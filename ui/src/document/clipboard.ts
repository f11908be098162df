// The page's clip clipboard: copies of whole clips or of the part of them a time selection covers,
// with a manifest of their sources so that a paste into another project opened later in the same
// page can reuse, import again or stand in for the audio. It lives in page memory only.

import {
  EDGE_EPSILON,
  clipEnd,
  newId,
  type Clip,
  type Doc,
  type SourceEntry,
  type SourceMeta,
} from "./model";
import { commit } from "./ops";
import { placesInOrder, rewindowCurves, type EditOutcome } from "./clipEdit";

export interface ManifestEntry {
  path: string;
  meta: SourceMeta;
  offline: boolean;
}

export interface Clipboard {
  clips: Clip[];
  trackIdx: number[];
  baseStart: number;
  baseTrack: number;
  sourceManifest: Record<string, ManifestEntry>;
}

function manifestFor(doc: Doc, clips: readonly Clip[]): Record<string, ManifestEntry> {
  const out: Record<string, ManifestEntry> = {};
  for (const c of clips) {
    const s = doc.sources[c.sourceId];
    if (!s || out[c.sourceId]) continue;
    const meta =
      s.offline && s.offlineExpected
        ? { ...s.offlineExpected }
        : { durationSec: s.durationSec, channels: s.channels, sampleRate: s.sampleRate };
    out[c.sourceId] = { path: s.path, meta, offline: !!s.offline };
  }
  return out;
}

function make(doc: Doc, items: { clip: Clip; track: number }[], baseStart: number): Clipboard {
  const clips = items.map((i) => i.clip);
  return {
    clips,
    trackIdx: items.map((i) => i.track),
    baseStart,
    baseTrack: Math.min(...items.map((i) => i.track)),
    sourceManifest: manifestFor(doc, clips),
  };
}

/** Clip mode: the selected clips, in track order and list order, copied unchanged. */
export function copySelectedClips(doc: Doc, selection: readonly string[]): Clipboard | null {
  const items = placesInOrder(doc, selection).map((p) => ({ clip: structuredClone(p.clip), track: p.track }));
  if (items.length === 0) return null;
  return make(doc, items, Math.min(...items.map((i) => i.clip.start)));
}

/** The clips a range copy looks at: the selection, else the range track, else every track. */
export function rangeScope(
  doc: Doc,
  selection: readonly string[],
  rangeTrack: string | null,
): Set<string> | null {
  if (selection.length > 0) return new Set(selection);
  const t = rangeTrack ? doc.tracks.find((x) => x.id === rangeTrack) : undefined;
  return t ? new Set(t.clips.map((c) => c.id)) : null;
}

/** Range mode: the parts of the considered clips inside [from, to], without fades. */
export function copyRange(
  doc: Doc,
  args: { from: number; to: number; scope: ReadonlySet<string> | null },
): Clipboard | null {
  const items: { clip: Clip; track: number }[] = [];
  doc.tracks.forEach((t, ti) =>
    t.clips.forEach((c) => {
      if (args.scope && !args.scope.has(c.id)) return;
      const a = Math.max(c.start, args.from);
      const b = Math.min(clipEnd(c), args.to);
      if (b - a < EDGE_EPSILON) return;
      const srcA = c.off + (a - c.start);
      const srcB = c.off + (b - c.start);
      const fromStart = a === c.start;
      const toEnd = b === clipEnd(c);
      let piece: Clip = {
        ...structuredClone(c),
        off: srcA,
        start: a,
        dur: b - a,
        fadeIn: 0,
        fadeOut: 0,
        autoFadeIn: false,
        autoFadeOut: false,
      };
      piece = rewindowCurves(piece, c.dur, a - c.start, b - a);
      const fx = (piece.fx ?? []).filter((s) => (fromStart || s.start >= srcA) && (toEnd || s.start < srcB));
      if (fx.length > 0) piece.fx = fx;
      else delete piece.fx;
      items.push({ clip: piece, track: ti });
    }),
  );
  if (items.length === 0) return null;
  return make(doc, items, args.from);
}

export function copyToast(
  board: Clipboard,
  range: boolean,
): { key: string; values?: Record<string, number> } {
  if (!range) return { key: "app.copiedClips", values: { n: board.clips.length } };
  const n = new Set(board.trackIdx).size;
  return n === 1 ? { key: "app.copiedRangeOne" } : { key: "app.copiedRangeTracks", values: { n } };
}

/**
 * Finding a clipboard source in the current document: a source with the same path that is not
 * offline, else the import of the path (with its fingerprint checked; null when it fails or does
 * not match). Unless the entry is offline, the import is tried.
 */
export interface SourceResolver {
  importMatching(path: string, meta: SourceMeta): Promise<SourceEntry | null>;
}

/** The source table additions and the id each foreign clipboard source maps to. */
export async function resolveSources(
  doc: Doc,
  board: Clipboard,
  resolver: SourceResolver,
): Promise<{ added: Record<string, SourceEntry>; map: Record<string, string> }> {
  const added: Record<string, SourceEntry> = {};
  const map: Record<string, string> = {};
  const ids = [...new Set(board.clips.map((c) => c.sourceId))];
  for (const id of ids) {
    if (doc.sources[id]) continue;
    const entry = board.sourceManifest[id];
    if (!entry) continue;
    const same = Object.values(doc.sources).find((s) => s.path === entry.path && !s.offline);
    if (same) {
      map[id] = same.id;
      continue;
    }
    let imported: SourceEntry | null = null;
    if (!entry.offline) {
      try {
        imported = await resolver.importMatching(entry.path, entry.meta);
      } catch {
        imported = null;
      }
    }
    if (imported) {
      added[imported.id] = imported;
      map[id] = imported.id;
      continue;
    }
    const placeholder: SourceEntry = {
      id: newId("s"),
      path: entry.path,
      durationSec: Math.max(entry.meta.durationSec, 0.01),
      channels: entry.meta.channels,
      sampleRate: entry.meta.sampleRate,
      peaks: [],
      offline: true,
    };
    if (entry.offline) placeholder.offlineExpected = { ...entry.meta };
    added[placeholder.id] = placeholder;
    map[id] = placeholder.id;
  }
  return { added, map };
}

/**
 * Paste: each clip lands on its relative track from the base track (clamped, no track made), at
 * the target time plus its distance from the clipboard's base, with a new id and no group.
 */
export function pasteClips(
  doc: Doc,
  args: {
    board: Clipboard;
    at: number;
    baseTrack: number;
    added: Record<string, SourceEntry>;
    map: Record<string, string>;
  },
): EditOutcome {
  const sources = { ...doc.sources, ...args.added };
  const last = doc.tracks.length - 1;
  const tracks = [...doc.tracks];
  const selection: string[] = [];
  const touched: string[] = [];
  const landing = new Map<number, Clip[]>();
  let offline = 0;
  args.board.clips.forEach((c, i) => {
    const rel = args.board.trackIdx[i]! - args.board.baseTrack;
    const ti = Math.max(0, Math.min(last, args.baseTrack + rel));
    const copy: Clip = structuredClone(c);
    copy.id = newId("c");
    if (copy.fx) copy.fx = copy.fx.map((s) => ({ ...s, id: newId("fx") }));
    copy.start = Math.max(0, args.at + (c.start - args.board.baseStart));
    delete copy.groupId;
    const mapped = args.map[c.sourceId];
    if (mapped) {
      const p = sources[mapped]!;
      copy.sourceId = mapped;
      copy.off = Math.min(copy.off, Math.max(0, p.durationSec - 0.01));
      copy.src = p.durationSec;
      copy.dur = Math.min(copy.dur, Math.max(0.01, p.durationSec - copy.off));
      if (p.offline) offline += 1;
    }
    const list = landing.get(ti);
    if (list) list.push(copy);
    else landing.set(ti, [copy]);
    selection.push(copy.id);
    if (!touched.includes(tracks[ti]!.id)) touched.push(tracks[ti]!.id);
  });
  // Each receiving track's list is copied once, with its new clips at the end in clipboard order.
  for (const [ti, list] of landing) tracks[ti] = { ...tracks[ti]!, clips: tracks[ti]!.clips.concat(list) };
  const n = selection.length;
  return {
    doc: commit(doc, { ...doc, sources, tracks }),
    selection,
    touched,
    toast:
      offline > 0
        ? { key: "app.pastedClipsOffline", values: { n, m: offline } }
        : { key: "app.pastedClips", values: { n } },
  };
}
