// The project file: one JSON text (".morvn", older ".morv") built from the document and read
// back into a new one. The reader is forgiving with values (it clamps and repairs) and strict
// with shape: a member of a wrong type it cannot repair makes the whole apply fail before the
// caller has replaced anything, so a failed open leaves the open document as it was.

import {
  DJ_BEATS_MAX,
  DJ_BEATS_MIN,
  DJ_FX_KINDS,
  DJ_SPAN_MIN_DUR,
  SEND_GAIN_MAX,
  TRACK_HEIGHT_MAX,
  TRACK_HEIGHT_MIN,
  clamp,
  defaultTempo,
  emptyLineage,
  isFiniteNumber,
  newId,
  newTrack,
  reserveId,
  type AbChoice,
  type Bus,
  type Clip,
  type CueMark,
  type DjFxKind,
  type DjFxSpan,
  type Doc,
  type GainPoint,
  type Lineage,
  type Marker,
  type PanPoint,
  type Send,
  type SourceEntry,
  type SourceMeta,
  type StretchOrigin,
  type Tempo,
  type Track,
  type TrackPoint,
} from "../document/model";
import {
  readComp,
  readDeEsser,
  readDelay,
  readEq,
  readGate,
  readMasterRecord,
  readPluginSlots,
  readReverb,
} from "./effectRecords";
import { isAbsolutePath, joinPath, dirName, projectStem } from "./paths";

export const PROJECT_VERSION = 5;
export const ERR_NOT_A_PROJECT = "err.notAProject";
export const ERR_PROJECT_TOO_NEW = "err.projectTooNew";

type Json = unknown;
type Obj = Record<string, Json>;

/** The project object as parsed: checked only for what `checkProject` checks. */
export interface ProjectObject extends Obj {
  version: number;
  tracks: Json[];
}

export type DerivedKind = "original" | "repair" | "fix";
export interface DerivedEntry {
  path: string;
  from: string;
  kind: DerivedKind;
  fromMeta?: SourceMeta;
  matchVol?: number;
}

function isObj(v: Json): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function metaOf(s: SourceEntry): SourceMeta | undefined {
  if (s.offline) return s.offlineExpected ? { ...s.offlineExpected } : undefined;
  return { durationSec: s.durationSec, channels: s.channels, sampleRate: s.sampleRate };
}

// ---------------------------------------------------------------------------------------------
// Writing.

export interface BuildOptions {
  /** Path to write per source id (Collect passes the new relative paths). */
  pathFor?: Record<string, string>;
  /** Remembered security bookmarks by absolute path. */
  bookmarks?: Record<string, string>;
  /**
   * Folder the file is being saved into. A source's project-relative path is written only when
   * it is relative to this folder; without one (autosave, Save As elsewhere) absolute paths are
   * written, so the file resolves wherever it is read from.
   */
  saveDir?: string | null;
}

export interface BuiltProject {
  project: Obj;
  dropped: number;
}

type DocParts = Pick<
  Doc,
  "name" | "tracks" | "sources" | "markers" | "buses" | "master" | "masterGain" | "tempo" | "kept"
> &
  Lineage;

/** The members of a project file this build reads and writes. */
const KNOWN_MEMBERS = new Set([
  "version",
  "name",
  "master",
  "masterGain",
  "tempo",
  "buses",
  "tracks",
  "markers",
  "derived",
  "securityBookmarks",
]);

/** The members of a track this build reads and writes (`fx` only read, from older files). */
const KNOWN_TRACK_MEMBERS = new Set([
  "name",
  "kind",
  "tag",
  "color",
  "mute",
  "solo",
  "vol",
  "pan",
  "volPoints",
  "panPoints",
  "height",
  "eq",
  "comp",
  "deesser",
  "gate",
  "delay",
  "reverb",
  "recordArmed",
  "inputMonitor",
  "outputBusId",
  "sends",
  "pluginSlots",
  "clips",
  "fx",
]);

/** The members of a clip this build reads and writes. */
const KNOWN_CLIP_MEMBERS = new Set([
  "name",
  "note",
  "color",
  "sourcePath",
  "sourceMeta",
  "src",
  "start",
  "off",
  "dur",
  "gain",
  "eqLowDb",
  "eqHighDb",
  "fadeIn",
  "fadeOut",
  "fadeInCurve",
  "fadeOutCurve",
  "fadeInFamily",
  "fadeOutFamily",
  "loop",
  "muted",
  "gainPoints",
  "pan",
  "panPoints",
  "autoFadeIn",
  "autoFadeOut",
  "locked",
  "groupId",
  "marks",
  "fx",
  "detectedBpm",
  "stretchRatio",
  "stretchOrigin",
  "takeGroupId",
  "takeNumber",
]);

/**
 * The members of an object of a file of this version (the project, a track, a clip) that this
 * build does not know, to be saved again.
 */
function unknownMembers(
  o: Obj,
  version: Json | undefined,
  known: Set<string>,
): Record<string, unknown> | undefined {
  if (version !== PROJECT_VERSION) return undefined;
  const out: Record<string, unknown> = {};
  let any = false;
  for (const [k, v] of Object.entries(o)) {
    if (known.has(k) || k === "__proto__") continue;
    out[k] = v;
    any = true;
  }
  return any ? out : undefined;
}

/** Adds the kept members to a written object, never over a member this build writes. */
function addKept(o: Obj, kept: Record<string, unknown> | undefined, known: Set<string>): void {
  if (!kept) return;
  for (const [k, v] of Object.entries(kept)) {
    if (!known.has(k) && k !== "__proto__") o[k] = v;
  }
}

export function writtenPathOf(source: SourceEntry, opts: BuildOptions): string {
  const mapped = opts.pathFor?.[source.id];
  if (mapped !== undefined) return mapped;
  if (source.projectPath) {
    if (!isAbsolutePath(source.path)) return source.projectPath;
    if (opts.saveDir && joinPath(opts.saveDir, source.projectPath) === source.path) {
      return source.projectPath;
    }
  }
  return source.path;
}

function writeSpan(s: DjFxSpan): Obj {
  const o: Obj = { kind: s.kind, start: s.start, dur: s.dur, amount: s.amount };
  if (s.beats !== undefined) o.beats = s.beats;
  if (s.roll !== undefined) o.roll = s.roll;
  if (s.up !== undefined) o.up = s.up;
  if (s.entry !== undefined) o.entry = s.entry;
  return o;
}

/**
 * A clip as the file writes it. One object literal in the file's member order: members the clip
 * lacks are undefined, which JSON leaves out, so every clip object has the same shape and is
 * cheap to build (the first autosave after a load writes every clip).
 */
function writeClip(
  c: Clip,
  sourcePath: string,
  meta: SourceMeta | undefined,
  stretchOrigin: Obj | undefined,
): Obj {
  const o = {
    name: c.name,
    note: c.note ?? "",
    color: c.color ?? "",
    sourcePath,
    sourceMeta: meta,
    src: c.src,
    start: c.start,
    off: c.off,
    dur: c.dur,
    gain: c.gain,
    eqLowDb: c.eq?.lowDb ?? 0,
    eqHighDb: c.eq?.highDb ?? 0,
    fadeIn: c.fadeIn,
    fadeOut: c.fadeOut,
    fadeInCurve: c.fadeInCurve ?? 0,
    fadeOutCurve: c.fadeOutCurve ?? 0,
    fadeInFamily: c.fadeInFamily ?? "cosine",
    fadeOutFamily: c.fadeOutFamily ?? "cosine",
    loop: !!c.loop,
    muted: !!c.muted,
    gainPoints: c.gainPoints ?? [],
    pan: c.pan ?? 0,
    panPoints: c.panPoints ?? [],
    autoFadeIn: !!c.autoFadeIn,
    autoFadeOut: !!c.autoFadeOut,
    locked: !!c.locked,
    groupId: c.groupId,
    marks: c.marks ?? [],
    fx: c.fx && c.fx.length > 0 ? c.fx.map(writeSpan) : undefined,
    detectedBpm: c.detectedBpm,
    stretchRatio: c.stretchRatio,
    stretchOrigin,
    takeGroupId: c.takeGroupId,
    takeNumber: c.takeNumber,
  };
  addKept(o as Obj, c.kept, KNOWN_CLIP_MEMBERS);
  return o as Obj;
}

interface WrittenSource {
  path: string;
  meta: SourceMeta | undefined;
  /** What a written clip depends on besides the clip: its source's written path and fingerprint. */
  key: string;
}

/**
 * Clips are never changed in place: an unchanged clip with an unchanged source writes the same
 * object as last time (the autosave builds the file over and over).
 */
const writtenClips = new WeakMap<Clip, { key: string; obj: Obj }>();

function writtenPaths(doc: Pick<DocParts, "sources">, opts: BuildOptions) {
  // Paths and fingerprints are worked out once per source, not once per clip.
  const writtenCache = new Map<string, string | undefined>();
  const written = (id: string): string | undefined => {
    if (writtenCache.has(id)) return writtenCache.get(id);
    const s = doc.sources[id];
    const w = s ? writtenPathOf(s, opts) : undefined;
    writtenCache.set(id, w);
    return w;
  };
  const sourceCache = new Map<string, WrittenSource>();
  const writtenSource = (s: SourceEntry): WrittenSource => {
    let w = sourceCache.get(s.id);
    if (w === undefined) {
      const path = written(s.id)!;
      const meta = metaOf(s);
      const key = meta ? `${path}\n${meta.durationSec}\n${meta.channels}\n${meta.sampleRate}` : path;
      w = { path, meta, key };
      sourceCache.set(s.id, w);
    }
    return w;
  };
  return { written, writtenSource };
}

/** The clip's written object, from the reuse cache when the clip and its source are as then. */
function cachedClip(c: Clip, ws: WrittenSource): Obj {
  const cached = writtenClips.get(c);
  if (cached && cached.key === ws.key) return cached.obj;
  const o = writeClip(c, ws.path, ws.meta, undefined);
  writtenClips.set(c, { key: ws.key, obj: o });
  return o;
}

/**
 * Writes the clips of a document into the reuse cache as `buildProjectFile` with the same
 * options would, yielding after every `slice` clips so that a caller can spread the work over
 * idle moments (after a load, so that the first autosave costs what later ones do).
 */
export function* prewriteClips(doc: DocParts, opts: BuildOptions = {}, slice = 256): Generator<void, void> {
  const { writtenSource } = writtenPaths(doc, opts);
  let n = 0;
  for (const t of doc.tracks) {
    for (const c of t.clips) {
      const source = doc.sources[c.sourceId];
      if (!source || c.stretchOrigin) continue;
      cachedClip(c, writtenSource(source));
      if (++n % slice === 0) yield;
    }
  }
}

export function buildProjectFile(doc: DocParts, opts: BuildOptions = {}): BuiltProject {
  const { written, writtenSource } = writtenPaths(doc, opts);
  let dropped = 0;
  const usedSourceIds = new Set<string>();
  const bookmarkPaths = new Set<string>();

  const tracks = doc.tracks.map((t) => {
    const clips: Obj[] = [];
    for (const c of t.clips) {
      const source = doc.sources[c.sourceId];
      if (!source) {
        dropped += 1;
        continue;
      }
      usedSourceIds.add(c.sourceId);
      const ws = writtenSource(source);
      bookmarkPaths.add(source.path).add(ws.path);
      if (!c.stretchOrigin) {
        clips.push(cachedClip(c, ws));
        continue;
      }
      const so = c.stretchOrigin;
      const originSource = so.sourceId ? doc.sources[so.sourceId] : undefined;
      const path = originSource ? written(originSource.id)! : so.path;
      let origin: Obj | undefined;
      if (path) {
        origin = { path, off: so.off, dur: so.dur };
        const m = originSource ? metaOf(originSource) : undefined;
        if (m) origin.meta = m;
        if (originSource) bookmarkPaths.add(originSource.path).add(path);
        else bookmarkPaths.add(path);
      }
      clips.push(writeClip(c, ws.path, ws.meta, origin));
    }
    const o: Obj = {
      name: t.name,
      kind: t.kind,
      tag: t.tag,
      color: t.color,
      mute: t.mute,
      solo: t.solo,
      vol: t.vol,
      pan: t.pan,
      volPoints: t.volPoints ?? [],
      panPoints: t.panPoints ?? [],
    };
    if (t.height !== undefined) o.height = t.height;
    Object.assign(o, {
      eq: t.eq ?? null,
      comp: t.comp ?? null,
      deesser: t.deesser ?? null,
      gate: t.gate ?? null,
      delay: t.delay ?? null,
      reverb: t.reverb ?? null,
      recordArmed: !!t.recordArmed,
      inputMonitor: !!t.inputMonitor,
    });
    if (t.outputBusId !== undefined) o.outputBusId = t.outputBusId;
    o.sends = t.sends ?? [];
    o.pluginSlots = t.pluginSlots ?? [];
    o.clips = clips;
    addKept(o, t.kept, KNOWN_TRACK_MEMBERS);
    return o;
  });

  const derived = buildDerived(doc, [...usedSourceIds], written);
  for (const d of derived) {
    for (const s of Object.values(doc.sources)) {
      if (written(s.id) === d.from) bookmarkPaths.add(s.path).add(d.from);
    }
  }

  const securityBookmarks: Record<string, string> = {};
  for (const p of bookmarkPaths) {
    if (!isAbsolutePath(p)) continue;
    const b = opts.bookmarks?.[p];
    if (typeof b === "string") securityBookmarks[p] = b;
  }

  const tempo: Obj = {
    bpm: doc.tempo.bpm,
    numerator: doc.tempo.numerator,
    denominator: doc.tempo.denominator,
    subdivision: doc.tempo.subdivision,
    enabled: doc.tempo.enabled,
    autoDetected: doc.tempo.autoDetected,
  };
  if (doc.tempo.gridChosen) tempo.gridChosen = true;

  const project: Obj = {
    version: PROJECT_VERSION,
    name: doc.name,
    master: doc.master,
    masterGain: doc.masterGain,
    tempo,
    buses: doc.buses,
    tracks,
    markers: doc.markers.map((m) => ({ t: m.t, name: m.name })),
  };
  if (derived.length > 0) project.derived = derived;
  project.securityBookmarks = securityBookmarks;
  addKept(project, doc.kept, KNOWN_MEMBERS);
  return { project, dropped };
}

function buildDerived(
  doc: DocParts,
  used: string[],
  written: (id: string) => string | undefined,
): DerivedEntry[] {
  const out: DerivedEntry[] = [];
  const queue = [...used];
  let head = 0;
  const seen = new Set<string>();
  const maps: [DerivedKind, Record<string, string>][] = [
    ["original", doc.originalOf],
    ["repair", doc.repairedOf],
    ["fix", doc.fixedOf],
  ];
  while (head < queue.length) {
    const id = queue[head++]!;
    if (seen.has(id)) continue;
    seen.add(id);
    const path = written(id);
    if (!path) continue;
    for (const [kind, map] of maps) {
      const input = map[id];
      if (input === undefined) continue;
      const from = written(input);
      if (!from || from === path) continue;
      const e: DerivedEntry = { path, from, kind };
      const inputSource = doc.sources[input];
      const fm = inputSource ? metaOf(inputSource) : undefined;
      if (fm) e.fromMeta = fm;
      if (kind === "fix" && isFiniteNumber(doc.fixMatchVol[input])) e.matchVol = doc.fixMatchVol[input];
      out.push(e);
      queue.push(input);
    }
  }
  return out;
}

export function serializeProject(project: Obj): string {
  return JSON.stringify(project, null, 2);
}

/** The autosave payload, compact. */
/** The autosave payload; `path` is where the project was last saved, when it was. */
export function autosavePayloadText(project: Obj, savedAt: number, path: string | null = null): string {
  return JSON.stringify(path ? { savedAt, project, path } : { savedAt, project });
}

/** File name for a collected project. */
export function saveName(name: string): string {
  const cleaned = name.replace(/[^\p{L}\p{N}_-]+/gu, "_").replace(/^_+|_+$/g, "");
  return (cleaned === "" ? "Morvane" : cleaned) + ".morvn";
}

// ---------------------------------------------------------------------------------------------
// Reading.

export function checkProject(value: Json): ProjectObject {
  if (!isObj(value)) throw new Error(ERR_NOT_A_PROJECT);
  if (typeof value.version !== "number" || !Array.isArray(value.tracks)) {
    throw new Error(ERR_NOT_A_PROJECT);
  }
  if (value.version > PROJECT_VERSION) throw new Error(ERR_PROJECT_TOO_NEW);
  return value as ProjectObject;
}

export function parseProject(text: string): ProjectObject {
  let value: Json;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(ERR_NOT_A_PROJECT);
  }
  return checkProject(value);
}

export interface ProjectSummary {
  tracks: number;
  clips: number;
  durationSec: number;
  markers: number;
}

export function projectSummary(project: Obj): ProjectSummary {
  const tracks = Array.isArray(project.tracks) ? project.tracks : [];
  let clips = 0;
  let durationSec = 0;
  for (const t of tracks) {
    const list = isObj(t) && Array.isArray(t.clips) ? t.clips : [];
    for (const c of list) {
      clips += 1;
      if (isObj(c) && typeof c.start === "number" && typeof c.dur === "number") {
        const end = c.start + c.dur;
        if (Number.isFinite(end) && end > durationSec) durationSec = end;
      }
    }
  }
  const markers = Array.isArray(project.markers) ? project.markers.length : 0;
  return { tracks: tracks.length, clips, durationSec, markers };
}

function readMeta(v: Json): SourceMeta | undefined {
  if (!isObj(v)) return undefined;
  const { durationSec, channels, sampleRate } = v;
  if (isFiniteNumber(durationSec) && isFiniteNumber(channels) && isFiniteNumber(sampleRate)) {
    return { durationSec, channels, sampleRate };
  }
  return undefined;
}

/** One path the open flow must load, with what the file promised about it. */
export interface SourceRequest {
  path: string;
  expected?: SourceMeta;
  /** Paths to try in order: the written path, then legacy alternates. */
  candidates: string[];
}

/** The paths a project needs loaded, in order of first appearance. */
export function sourceRequests(project: ProjectObject): SourceRequest[] {
  const byPath = new Map<string, SourceRequest>();
  const fromClip = new Set<string>();
  const add = (path: Json, expected: SourceMeta | undefined, alternates: Json, clip: boolean) => {
    if (typeof path !== "string" || path === "") return;
    let r = byPath.get(path);
    if (!r) {
      r = { path, candidates: [path] };
      if (expected) r.expected = expected;
      byPath.set(path, r);
    } else if (clip && !fromClip.has(path)) {
      // A path used as a clip's source takes that clip's fingerprint.
      if (expected) r.expected = expected;
      else delete r.expected;
    }
    if (clip) fromClip.add(path);
    if (Array.isArray(alternates)) {
      for (const a of alternates) {
        if (typeof a === "string" && a !== "" && !r.candidates.includes(a)) r.candidates.push(a);
      }
    }
  };
  for (const t of project.tracks) {
    if (!isObj(t) || !Array.isArray(t.clips)) continue;
    for (const c of t.clips) {
      if (!isObj(c)) continue;
      add(c.sourcePath, readMeta(c.sourceMeta), c.sourceAlternates, true);
      const so = c.stretchOrigin;
      if (isObj(so)) add(so.path, readMeta(so.meta), undefined, false);
    }
  }
  for (const d of readDerived(project.derived)) add(d.from, d.fromMeta, undefined, false);
  return [...byPath.values()];
}

function readDerived(v: Json): DerivedEntry[] {
  if (!Array.isArray(v)) return [];
  const out: DerivedEntry[] = [];
  for (const e of v) {
    if (!isObj(e)) continue;
    const { path, from, kind } = e;
    if (typeof path !== "string" || typeof from !== "string" || path === "" || from === "") continue;
    if (path === from) continue;
    if (kind !== "original" && kind !== "repair" && kind !== "fix") continue;
    const d: DerivedEntry = { path, from, kind };
    const fm = readMeta(e.fromMeta);
    if (fm) d.fromMeta = fm;
    if (isFiniteNumber(e.matchVol)) d.matchVol = clamp(e.matchVol, 0.05, 2);
    out.push(d);
  }
  return out;
}

// -- DJ spans and cue marks.

const LEADS_IN = (kind: DjFxKind, roll: boolean) =>
  kind === "filter" || kind === "tapeStop" || (kind === "loop" && roll);

function readSpan(e: Json): DjFxSpan | undefined {
  if (!isObj(e)) return undefined;
  const kind = e.kind as DjFxKind;
  if (!DJ_FX_KINDS.includes(kind)) return undefined;
  if (!isFiniteNumber(e.start) || !isFiniteNumber(e.dur) || e.dur <= 0) return undefined;
  let id: string;
  if (typeof e.id === "string" && e.id !== "") {
    id = e.id;
    reserveId(id);
  } else {
    id = newId("fx");
  }
  const span: DjFxSpan = {
    id,
    kind,
    start: Math.max(0, e.start),
    dur: Math.max(DJ_SPAN_MIN_DUR, e.dur),
    amount: isFiniteNumber(e.amount) ? clamp(e.amount, 0, 1) : 1,
  };
  if ((kind === "loop" || kind === "echo" || kind === "gate") && isFiniteNumber(e.beats) && e.beats > 0) {
    span.beats = clamp(e.beats, DJ_BEATS_MIN, DJ_BEATS_MAX);
  }
  const roll = kind === "loop" && e.roll === true;
  if (kind === "loop") span.roll = roll;
  if (kind === "filter") span.up = e.up !== false;
  if (LEADS_IN(kind, roll)) span.entry = e.entry === true;
  return span;
}

export function sortSpans(spans: DjFxSpan[]): DjFxSpan[] {
  return spans.sort((a, b) => a.start - b.start || a.dur - b.dur);
}

function readSpans(v: Json): DjFxSpan[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const spans: DjFxSpan[] = [];
  for (const e of v) {
    const s = readSpan(e);
    if (s) spans.push(s);
  }
  return spans.length > 0 ? sortSpans(spans) : undefined;
}

function readMarks(v: Json): CueMark[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const marks: CueMark[] = [];
  for (const e of v) {
    if (isFiniteNumber(e)) marks.push({ t: e });
    else if (isObj(e) && isFiniteNumber(e.t)) {
      const m: CueMark = { t: e.t };
      if (typeof e.note === "string" && e.note !== "") m.note = e.note;
      marks.push(m);
    }
  }
  marks.sort((a, b) => a.t - b.t);
  return marks.length > 0 ? marks : undefined;
}

// -- Small readers.

function num(v: Json, fallback: number): number {
  return isFiniteNumber(v) ? v : fallback;
}
function str(v: Json, fallback: string): string {
  return typeof v === "string" ? v : fallback;
}
function optStr(v: Json): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}
function setIf<T extends object, K extends keyof T>(o: T, k: K, v: T[K] | undefined): void {
  if (v !== undefined) o[k] = v;
}

function readTrackPoints(v: Json, lo: number, hi: number): TrackPoint[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const pts: TrackPoint[] = [];
  for (const p of v) {
    if (isObj(p) && isFiniteNumber(p.t) && isFiniteNumber(p.v)) pts.push({ t: p.t, v: clamp(p.v, lo, hi) });
  }
  return pts.length > 0 ? pts : undefined;
}

function readSends(v: Json): Send[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const sends: Send[] = [];
  for (const s of v) {
    if (!isObj(s) || typeof s.busId !== "string") continue;
    if (sends.some((x) => x.busId === s.busId)) continue;
    sends.push({
      busId: s.busId,
      gain: clamp(num(s.gain, 1), 0, SEND_GAIN_MAX),
      enabled: s.enabled !== false,
    });
  }
  return sends.length > 0 ? sends : undefined;
}

function readTempo(v: Json): Tempo {
  const tempo = defaultTempo();
  if (!isObj(v)) return tempo;
  tempo.bpm = clamp(num(v.bpm, 120), 40, 240);
  const intIn = (x: Json, lo: number, hi: number, d: number) =>
    Number.isInteger(x) && (x as number) >= lo && (x as number) <= hi ? (x as number) : d;
  tempo.numerator = intIn(v.numerator, 1, 32, tempo.numerator);
  tempo.denominator = [1, 2, 4, 8, 16, 32].includes(v.denominator as number)
    ? (v.denominator as number)
    : tempo.denominator;
  tempo.subdivision = intIn(v.subdivision, 1, 16, tempo.subdivision);
  tempo.enabled = v.enabled === true;
  tempo.autoDetected = v.autoDetected === true;
  if (v.gridChosen === true) tempo.gridChosen = true;
  return tempo;
}

function readBuses(v: Json): Bus[] {
  if (!Array.isArray(v)) return [];
  const buses: Bus[] = [];
  for (const b of v) {
    if (!isObj(b) || typeof b.id !== "string" || b.id === "") continue;
    if (buses.some((x) => x.id === b.id)) continue;
    reserveId(b.id);
    const bus: Bus = {
      id: b.id,
      name: str(b.name, b.id),
      color: str(b.color, "#6fd6c7"),
      mute: b.mute === true,
      vol: clamp(num(b.vol, 1), 0, 2),
      pan: clamp(num(b.pan, 0), -1, 1),
    };
    setIf(bus, "reverb", readReverb(b.reverb, "bus reverb"));
    setIf(bus, "delay", readDelay(b.delay, "bus delay"));
    buses.push(bus);
  }
  return buses;
}

// -- Apply.

export interface ApplyOptions {
  /** Loaded sources by the path written in the file. */
  loaded: Map<string, SourceEntry>;
  /** Path of the file being opened, or none for a restored autosave or an imported session. */
  filePath: string | null;
  /** Text for the name when neither the file nor its path give one. */
  fallbackName: string;
  /** Default track name for position n, when a track carries no name. */
  trackName?: (n: number) => string;
}

export interface AppliedProject {
  doc: Doc;
  /** Clips that were given an offline placeholder. */
  offlineClips: number;
  /** Ids of the loaded sources the new document keeps (for `retain_sources`). */
  retainIds: string[];
}

interface PlaceholderNeed {
  meta?: SourceMeta;
  longest: number;
}

/**
 * Builds the document a project object describes. Pure apart from minting ids: it throws on a
 * member it cannot repair, and the caller swaps the document in only when it returns.
 */
export function applyProject(project: ProjectObject, opts: ApplyOptions): AppliedProject {
  const version = project.version;
  const dir = opts.filePath ? dirName(opts.filePath) : null;
  const sources: Record<string, SourceEntry> = {};
  const pathToId = new Map<string, string>();

  for (const [written, s] of opts.loaded) {
    const entry: SourceEntry = { ...s };
    if (!isAbsolutePath(written)) entry.projectPath = written;
    sources[entry.id] = entry;
    pathToId.set(written, entry.id);
  }

  const rawTracks = project.tracks;
  for (const t of rawTracks) {
    if (!isObj(t)) throw new Error("project track is not an object");
    if (!Array.isArray(t.clips)) throw new Error("project track clips is not a list");
    for (const c of t.clips) {
      if (!isObj(c)) throw new Error("project clip is not an object");
      if (typeof c.sourcePath !== "string" || c.sourcePath === "") {
        throw new Error("project clip has no source path");
      }
    }
  }

  // Offline placeholders: one per clip path without a loaded source.
  const needs = new Map<string, PlaceholderNeed>();
  for (const t of rawTracks as Obj[]) {
    for (const c of t.clips as Obj[]) {
      const path = c.sourcePath as string;
      if (pathToId.has(path)) continue;
      const meta = readMeta(c.sourceMeta);
      const need = needs.get(path) ?? { meta, longest: 0 };
      if (!need.meta && meta) need.meta = meta;
      need.longest = Math.max(
        need.longest,
        num(c.src, 0),
        num(c.off, 0) + num(c.dur, 0),
        meta ? meta.durationSec : 0,
      );
      needs.set(path, need);
    }
  }
  for (const [path, need] of needs) {
    const relative = !isAbsolutePath(path);
    const entry: SourceEntry = {
      id: newId("s"),
      path: relative && dir ? joinPath(dir, path) : path,
      durationSec: Math.max(0.01, need.longest),
      channels: need.meta?.channels ?? 2,
      sampleRate: need.meta?.sampleRate ?? 48000,
      peaks: [],
      offline: true,
    };
    if (relative && dir) entry.projectPath = path;
    if (need.meta) entry.offlineExpected = need.meta;
    sources[entry.id] = entry;
    pathToId.set(path, entry.id);
  }

  let offlineClips = 0;
  const tracks: Track[] = (rawTracks as Obj[]).map((t, index) => {
    const base = newTrack(index, undefined, opts.trackName);
    const vol = clamp(num(t.vol, 1), 0, 2);
    const pan = clamp(num(t.pan, 0), -1, 1);
    const track: Track = {
      id: base.id,
      name: str(t.name, base.name),
      kind: str(t.kind, base.kind),
      tag: str(t.tag, base.tag),
      color: str(t.color, base.color),
      mute: !!t.mute,
      solo: !!t.solo,
      vol,
      pan,
      clips: [],
    };
    let volPoints = readTrackPoints(t.volPoints, -Infinity, Infinity);
    let panPoints = readTrackPoints(t.panPoints, -Infinity, Infinity);
    if (version < 4) {
      // Older files kept absolute curve values; they are now relative to the fader.
      const r = vol > 0.000001 ? vol : 0;
      volPoints = volPoints?.map((p) => ({ t: p.t, v: r === 0 ? p.v : clamp(p.v / r, 0, 2) }));
      panPoints = panPoints?.map((p) => ({ t: p.t, v: clamp(p.v - pan, -1, 1) }));
    } else {
      volPoints = volPoints?.map((p) => ({ t: p.t, v: clamp(p.v, 0, 2) }));
      panPoints = panPoints?.map((p) => ({ t: p.t, v: clamp(p.v, -1, 1) }));
    }
    setIf(track, "volPoints", volPoints);
    setIf(track, "panPoints", panPoints);
    if (isFiniteNumber(t.height)) track.height = clamp(t.height, TRACK_HEIGHT_MIN, TRACK_HEIGHT_MAX);
    setIf(track, "eq", readEq(t.eq));
    setIf(track, "comp", readComp(t.comp));
    setIf(track, "deesser", readDeEsser(t.deesser));
    setIf(track, "gate", readGate(t.gate));
    setIf(track, "delay", readDelay(t.delay));
    setIf(track, "reverb", readReverb(t.reverb));
    if (t.recordArmed) track.recordArmed = true;
    if (t.inputMonitor) track.inputMonitor = true;
    setIf(track, "outputBusId", optStr(t.outputBusId));
    setIf(track, "sends", readSends(t.sends));
    setIf(track, "pluginSlots", readPluginSlots(t.pluginSlots));

    track.clips = (t.clips as Obj[]).map((c) => {
      const sourceId = pathToId.get(c.sourcePath as string)!;
      const source = sources[sourceId]!;
      if (source.offline) offlineClips += 1;
      return readClip(c, source, version, pathToId);
    });

    const legacy = readSpans(t.fx);
    if (legacy && track.clips.length > 0) track.clips = placeLegacySpans(track.clips, legacy);
    setIf(track, "kept", unknownMembers(t, version, KNOWN_TRACK_MEMBERS));
    return track;
  });

  const markers: Marker[] = [];
  if (Array.isArray(project.markers)) {
    for (const m of project.markers) {
      if (!isObj(m) || !isFiniteNumber(m.t) || m.t < 0) continue;
      markers.push({ id: newId("m"), t: m.t, name: str(m.name, "") });
    }
  }

  const lineage = emptyLineage();
  for (const d of readDerived(project.derived)) {
    const derivedId = pathToId.get(d.path);
    const inputId = pathToId.get(d.from);
    if (!derivedId || !inputId || derivedId === inputId) continue;
    if (sources[derivedId]!.offline || sources[inputId]!.offline) continue;
    if (d.kind === "original") lineage.originalOf[derivedId] = inputId;
    else if (d.kind === "repair") lineage.repairedOf[derivedId] = inputId;
    else {
      lineage.fixedOf[derivedId] = inputId;
      lineage.currentFix[inputId] = derivedId;
      if (d.matchVol !== undefined) lineage.fixMatchVol[inputId] = d.matchVol;
    }
  }
  const abByTrack: Record<string, AbChoice> = {};
  for (const t of tracks) {
    if (t.clips.some((c) => lineage.fixedOf[c.sourceId] !== undefined)) abByTrack[t.id] = "fixed";
  }

  const name =
    optStr(project.name) ??
    (opts.filePath && projectStem(opts.filePath) !== "" ? projectStem(opts.filePath) : opts.fallbackName);

  const doc: Doc = {
    name,
    path: opts.filePath,
    dirty: false,
    tracks,
    sources,
    markers,
    buses: readBuses(project.buses),
    master: readMasterRecord(project.master),
    masterGain: clamp(num(project.masterGain, 1), 0, 2),
    tempo: readTempo(project.tempo),
    abByTrack,
    ...lineage,
  };
  const kept = unknownMembers(project, version, KNOWN_MEMBERS);
  if (kept) doc.kept = kept;
  const retainIds = Object.values(sources)
    .filter((s) => !s.offline)
    .map((s) => s.id);
  return { doc, offlineClips, retainIds };
}

function readClip(c: Obj, source: SourceEntry, version: number, pathToId: Map<string, string>): Clip {
  const src = source.durationSec;
  const off = Math.max(0, num(c.off, 0));
  const durRaw = num(c.dur, 0);
  const clip: Clip = {
    id: newId("c"),
    name: str(c.name, ""),
    sourceId: source.id,
    start: num(c.start, 0),
    off,
    dur: durRaw > 0 ? durRaw : Math.max(0.01, src - off),
    src,
    gain: Math.max(0, num(c.gain, 1)),
    fadeIn: clamp(num(c.fadeIn, 0), 0, 1),
    fadeOut: clamp(num(c.fadeOut, 0), 0, 1),
  };
  setIf(clip, "note", optStr(c.note));
  setIf(clip, "color", optStr(c.color));
  const low = c.eqLowDb;
  const high = c.eqHighDb;
  if ((isFiniteNumber(low) && low !== 0) || (isFiniteNumber(high) && high !== 0)) {
    clip.eq = { lowDb: clamp(num(low, 0), -24, 24), highDb: clamp(num(high, 0), -24, 24) };
  }
  const inCurve = clamp(num(c.fadeInCurve, 0), -3, 3);
  const outCurve = clamp(num(c.fadeOutCurve, 0), -3, 3);
  if (inCurve !== 0) clip.fadeInCurve = inCurve;
  if (outCurve !== 0) clip.fadeOutCurve = outCurve;
  if (c.fadeInFamily === "linear") clip.fadeInFamily = "linear";
  if (c.fadeOutFamily === "linear") clip.fadeOutFamily = "linear";
  if (c.autoFadeIn) clip.autoFadeIn = true;
  if (c.autoFadeOut) clip.autoFadeOut = true;
  if (c.loop) clip.loop = true;
  if (c.muted) clip.muted = true;
  if (c.locked) clip.locked = true;
  const groupId = optStr(c.groupId);
  if (groupId) {
    clip.groupId = groupId;
    reserveId(groupId);
  }

  let gainPoints: GainPoint[] | undefined;
  if (Array.isArray(c.gainPoints)) {
    gainPoints = [];
    for (const p of c.gainPoints) {
      if (isObj(p) && isFiniteNumber(p.t) && isFiniteNumber(p.g)) {
        gainPoints.push({ t: clamp(p.t, 0, 1), g: clamp(p.g, 0, 8) });
      }
    }
    gainPoints.sort((a, b) => a.t - b.t);
  }
  const pan = clamp(num(c.pan, 0), -1, 1);
  let panPoints: PanPoint[] | undefined;
  if (Array.isArray(c.panPoints)) {
    panPoints = [];
    for (const p of c.panPoints) {
      if (isObj(p) && isFiniteNumber(p.t) && isFiniteNumber(p.p)) {
        panPoints.push({ t: clamp(p.t, 0, 1), p: clamp(p.p, -2, 2) });
      }
    }
    panPoints.sort((a, b) => a.t - b.t);
  }
  if (version < 5) {
    // Older files kept absolute envelope values; they are now relative to the clip.
    const r = clip.gain > 0.000001 ? clip.gain : 0;
    gainPoints = gainPoints?.map((p) => ({ t: p.t, g: r === 0 ? p.g : clamp(p.g / r, 0, 8) }));
    panPoints = panPoints?.map((p) => ({ t: p.t, p: clamp(p.p - pan, -2, 2) }));
  }
  if (gainPoints && gainPoints.length > 0) clip.gainPoints = gainPoints;
  if (pan !== 0) clip.pan = pan;
  if (panPoints && panPoints.length > 0) clip.panPoints = panPoints;

  setIf(clip, "marks", readMarks(c.marks));
  setIf(clip, "fx", readSpans(c.fx));
  if (isFiniteNumber(c.detectedBpm)) clip.detectedBpm = clamp(c.detectedBpm, 40, 240);
  if (isFiniteNumber(c.stretchRatio)) clip.stretchRatio = clamp(c.stretchRatio, 0.5, 2);
  const so = c.stretchOrigin;
  if (isObj(so) && typeof so.path === "string" && so.path !== "") {
    const origin: StretchOrigin = {
      path: so.path,
      off: Math.max(0, num(so.off, 0)),
      dur: Math.max(0, num(so.dur, 0)),
    };
    const id = pathToId.get(so.path);
    if (id) origin.sourceId = id;
    clip.stretchOrigin = origin;
  }
  const takeGroupId = optStr(c.takeGroupId);
  if (takeGroupId) {
    clip.takeGroupId = takeGroupId;
    reserveId(takeGroupId);
  }
  if (isFiniteNumber(c.takeNumber)) clip.takeNumber = c.takeNumber;
  setIf(clip, "kept", unknownMembers(c, version, KNOWN_CLIP_MEMBERS));
  return clip;
}

/** Moves track-level spans (timeline seconds) of old files onto the clips they belong to. */
function placeLegacySpans(clips: Clip[], spans: DjFxSpan[]): Clip[] {
  const added = new Map<number, DjFxSpan[]>();
  for (const span of spans) {
    let target = -1;
    for (let i = clips.length - 1; i >= 0; i--) {
      const c = clips[i]!;
      if (span.start >= c.start - 1e-9 && span.start <= c.start + c.dur + 1e-9) {
        target = i;
        break;
      }
    }
    if (target < 0) {
      let best = 0;
      clips.forEach((c, i) => {
        const overlap = Math.min(c.start + c.dur, span.start + span.dur) - Math.max(c.start, span.start);
        if (overlap > best) {
          best = overlap;
          target = i;
        }
      });
    }
    if (target < 0) {
      let best = Infinity;
      clips.forEach((c, i) => {
        const d = Math.min(Math.abs(c.start - span.start), Math.abs(c.start + c.dur - span.start));
        if (d < best) {
          best = d;
          target = i;
        }
      });
    }
    const c = clips[target]!;
    const s = c.off + (span.start - c.start);
    const placed: DjFxSpan =
      s >= 0 ? { ...span, start: s } : { ...span, start: 0, dur: Math.max(DJ_SPAN_MIN_DUR, span.dur + s) };
    added.set(target, [...(added.get(target) ?? []), placed]);
  }
  return clips.map((c, i) => {
    const extra = added.get(i);
    if (!extra) return c;
    return { ...c, fx: sortSpans([...(c.fx ?? []), ...extra]) };
  });
}

// ---------------------------------------------------------------------------------------------
// Recovery payloads.

export interface RecoverySummary {
  id: string;
  savedAt: number;
  name: string | null;
  clips: number;
}

/** A payload counts only when it parses, has a numeric `savedAt` and holds at least one clip. */
export function summarizeRecovery(id: string, text: string): RecoverySummary | undefined {
  let v: Json;
  try {
    v = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isObj(v) || typeof v.savedAt !== "number" || !isObj(v.project)) return undefined;
  const clips = projectSummary(v.project).clips;
  if (clips < 1) return undefined;
  const name = typeof v.project.name === "string" ? v.project.name : null;
  return { id, savedAt: v.savedAt, name, clips };
}

/** Newest first, one entry per `savedAt` (the first met wins, so pass the page's copy first). */
export function mergeRecoveryLists(entries: RecoverySummary[]): RecoverySummary[] {
  const seen = new Set<number>();
  const out: RecoverySummary[] = [];
  for (const e of entries) {
    if (seen.has(e.savedAt)) continue;
    seen.add(e.savedAt);
    out.push(e);
  }
  return out.sort((a, b) => b.savedAt - a.savedAt);
}
