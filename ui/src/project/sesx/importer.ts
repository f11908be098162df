// A multitrack session of the other editor (".sesx", XML) as a version-3 project object plus a
// report of what carried over. The project goes through the ordinary project loader, so the
// version-3 migrations make its curves relative to the faders and the clip envelopes relative
// to the clip gains; here every value is absolute, as the session holds it.
//
// Sample positions are read at the session's own rate. Every number that reaches the project
// is finite: texts that are not plain decimals take their defaults, and results of arithmetic
// on extreme positions are checked again before they are written.

import { outsidePaths } from "../sessionFolder";
import { parseXml, type XmlMap } from "./xml";
import {
  component,
  flag,
  isMap,
  keyframes,
  many,
  maps,
  name,
  num,
  one,
  oneMap,
  paramValue,
  parameter,
} from "./read";

export const ERR_INVALID_SESX = "err.invalidSesx";
export const SESX_VERSION = 3;

export interface SesxReport {
  sessionVersion: string;
  sampleRate: number;
  tracks: number;
  clips: number;
  sources: number;
  fades: number;
  volumePoints: number;
  panPoints: number;
  groups: number;
  markers: number;
  mutedClips: number;
  lockedClips: number;
  loopedClips: number;
  unsupportedEffects: number;
  unsupportedClipPan: number;
  unsupportedStretch: number;
  unsupportedVideo: number;
  missingFileReferences: number;
  /** Files outside the session's folder that its clips name (absolute, normalised). */
  outsideFiles: string[];
}

export interface SesxPluginSlot {
  id: string;
  name: string;
  kind: "session";
  enabled: true;
  missing: true;
  componentType: string;
  componentSubType: string;
  manufacturer: string;
  parameters: Record<string, number>;
}

export interface SesxClip {
  sourcePath: string;
  sourceAlternates: string[];
  name: string;
  start: number;
  off: number;
  dur: number;
  src: number;
  gain: number;
  fadeIn: number;
  fadeOut: number;
  fadeInCurve: number;
  fadeOutCurve: number;
  fadeInFamily: "cosine" | "linear";
  fadeOutFamily: "cosine" | "linear";
  autoFadeIn: boolean;
  autoFadeOut: boolean;
  loop: boolean;
  muted: boolean;
  locked: boolean;
  groupId?: string;
  gainPoints?: { t: number; g: number }[];
  panPoints?: { t: number; p: number }[];
  pan: number;
}

export interface SesxTrack {
  name: string;
  kind: "music";
  tag: string;
  color: string;
  mute: boolean;
  solo: boolean;
  vol: number;
  pan: number;
  volPoints?: { t: number; v: number }[];
  panPoints?: { t: number; v: number }[];
  height: number;
  pluginSlots: SesxPluginSlot[];
  clips: SesxClip[];
}

export interface SesxProject {
  version: number;
  name: string;
  masterGain: number;
  tracks: SesxTrack[];
  markers: { t: number; name: string }[];
}

export interface SesxImport {
  project: SesxProject;
  report: SesxReport;
}

export interface SessionFile {
  primary: string;
  alternates: string[];
  name: string;
}

const MIXER_COMPONENTS = new Set(["trackFader", "trackMute", "trackPan", "trackEQ"]);

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
// A last check for results of arithmetic on extreme (but finite) positions.
const finite = (v: number, fallback: number) => (Number.isFinite(v) ? v : fallback);

/** A session pan value: 0..1 spans left to right; anything else is taken as -1..1 already. */
export function panMapping(v: number): number {
  return v >= 0 && v <= 1 ? 2 * v - 1 : clamp(v, -1, 1);
}

/** "hsl(H 58% 58%)" with the hue rounded and brought into 0..359. */
export function trackColor(hue: number): string {
  const h = ((Math.round(hue) % 360) + 360) % 360;
  return `hsl(${h} 58% 58%)`;
}

/** A "file://" location loses its prefix and is percent-decoded (only the prefix goes when decoding fails). */
export function fileUrlPath(p: string): string {
  if (!p.startsWith("file://")) return p;
  const rest = p.slice("file://".length);
  try {
    return decodeURIComponent(rest);
  } catch {
    return rest;
  }
}

/** The last component of a path split at "/" or "\". */
export function lastComponent(p: string): string {
  return p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
}

/** A `file` element's paths, or undefined when it names neither an absolute nor a relative path. */
export function sessionFile(f: XmlMap): SessionFile | undefined {
  const abs = fileUrlPath(name(f.absolutePath) ?? "");
  const rel = fileUrlPath(name(f.relativePath) ?? "");
  const primary = abs !== "" ? abs : rel;
  if (primary === "") return undefined;
  const base = lastComponent(primary);
  const alternates: string[] = [];
  const candidates = [rel, base];
  if (base !== "") candidates.push(`Imported Files/${base}`, `Conformed Files/${base}`);
  for (const c of candidates) {
    if (c !== "" && c !== primary && !alternates.includes(c)) alternates.push(c);
  }
  return { primary, alternates, name: base };
}

/** The project name of a session path: its file name without ".sesx" (any case), else "Session". */
export function sessionName(path: string): string {
  const stem = lastComponent(path).replace(/\.sesx$/i, "");
  return stem === "" ? "Session" : stem;
}

function emptyReport(sessionVersion: string, sampleRate: number): SesxReport {
  return {
    sessionVersion,
    sampleRate,
    tracks: 0,
    clips: 0,
    sources: 0,
    fades: 0,
    volumePoints: 0,
    panPoints: 0,
    groups: 0,
    markers: 0,
    mutedClips: 0,
    lockedClips: 0,
    loopedClips: 0,
    unsupportedEffects: 0,
    unsupportedClipPan: 0,
    unsupportedStretch: 0,
    unsupportedVideo: 0,
    missingFileReferences: 0,
    outsideFiles: [],
  };
}

interface Context {
  rate: number;
  files: Map<string, SessionFile>;
  groups: Map<string, string>;
  report: SesxReport;
  sources: Set<string>;
}

/** Parses a session's text into a version-3 project and its report, or throws "err.invalidSesx". */
export function importSesx(text: string, sessionPath: string): SesxImport {
  const doc = parseXml(text);
  if (!doc || doc.name !== "sesx" || typeof doc.root !== "object" || Array.isArray(doc.root)) {
    throw new Error(ERR_INVALID_SESX);
  }
  const root = doc.root;
  const session = oneMap(root.session);
  if (!session || Object.keys(session).length === 0) throw new Error(ERR_INVALID_SESX);

  const rate = Math.max(1, num(one(session.sampleRate), 48000));
  const sessionVersion = name(root.version) ?? name(session.appVersion) ?? "unknown";
  const ctx: Context = {
    rate,
    files: new Map(),
    groups: new Map(),
    report: emptyReport(sessionVersion, rate),
    sources: new Set(),
  };

  for (const files of maps(root.files)) {
    for (const f of maps(files.file)) {
      const file = sessionFile(f);
      if (file) ctx.files.set(name(f.id) ?? "", file);
    }
  }

  for (const holder of maps(session.clipGroups)) {
    for (const g of maps(holder.clipGroup)) {
      ctx.report.groups += 1;
      const id = `sesx-group-${name(g.id) ?? String(ctx.groups.size)}`;
      for (const item of maps(g.item)) {
        ctx.groups.set(`${name(item.trackID) ?? ""}:${name(item.clipID) ?? ""}`, id);
      }
    }
  }

  const trackHolder = oneMap(session.tracks);
  // Every audio track element is a track, an empty one (no attributes, no children) too.
  const tracks = many(trackHolder?.audioTrack).map((t, i) =>
    readTrack(isMap(t) ? t : (Object.create(null) as XmlMap), i + 1, ctx),
  );
  ctx.report.tracks = tracks.length;
  ctx.report.sources = ctx.sources.size;
  ctx.report.outsideFiles = outsidePaths(
    tracks.flatMap((t) => t.clips.flatMap((c) => [c.sourcePath, ...c.sourceAlternates])),
    sessionPath,
  );
  if (trackHolder) {
    ctx.report.unsupportedVideo = many(trackHolder.videoTrack).length + many(trackHolder.videoClip).length;
  }

  const markers: SesxProject["markers"] = [];
  for (const key of ["markers", "markerList", "cueList"]) {
    for (const holder of maps(session[key])) {
      for (const m of maps(holder.marker)) {
        const at = num(one(m.startPoint), num(one(m.sampleOffset), num(one(m.position), 0)));
        markers.push({
          t: finite(Math.max(0, at / rate), 0),
          name: name(m.name) ?? name(m.label) ?? "Marker",
        });
      }
    }
  }
  ctx.report.markers = markers.length;

  const master = oneMap(trackHolder?.masterTrack);
  const masterGain = master
    ? clamp(paramValue(parameter(component(mixerHolder(master), "trackFader"), "volume", 0), 1), 0, 2)
    : 1;

  return {
    project: { version: SESX_VERSION, name: sessionName(sessionPath), masterGain, tracks, markers },
    report: ctx.report,
  };
}

// A track keeps its mixer components in `trackAudioParameters`.
function mixerHolder(track: XmlMap): XmlMap | undefined {
  return oneMap(track.trackAudioParameters) ?? track;
}

function readTrack(t: XmlMap, i: number, ctx: Context): SesxTrack {
  const params = oneMap(t.trackParameters);
  const audio = oneMap(t.trackAudioParameters);
  const rate = ctx.rate;

  const fader = parameter(component(audio, "trackFader"), "volume", 0);
  const volPoints = keyframes(fader, 1)
    .map((k) => ({ t: finite(Math.max(0, k.sampleOffset / rate), 0), v: clamp(k.value, 0, 2) }))
    .sort((a, b) => a.t - b.t);
  const panParam = parameter(component(audio, "trackPan"), "Pan", 0);
  const panPoints = keyframes(panParam, 0.5)
    .map((k) => ({ t: finite(Math.max(0, k.sampleOffset / rate), 0), v: panMapping(k.value) }))
    .sort((a, b) => a.t - b.t);
  ctx.report.volumePoints += volPoints.length;
  ctx.report.panPoints += panPoints.length;

  const trackId = name(t.id);
  const slots: SesxPluginSlot[] = [];
  const powered = maps(audio?.component).filter((c) => flag(one(c.powered)));
  const ordered = [
    ...powered.filter((c) => !MIXER_COMPONENTS.has(name(c.id) ?? "")),
    ...powered.filter((c) => name(c.id) === "trackEQ").slice(0, 1),
  ];
  for (const c of ordered) {
    const pos = slots.length;
    slots.push({
      id: `sesx-fx-${trackId ?? String(i - 1)}-${pos}`,
      name: name(c.name) ?? name(c.displayName) ?? name(c.id) ?? `Session effect ${pos + 1}`,
      kind: "session",
      enabled: true,
      missing: true,
      componentType: "",
      componentSubType: name(c.id) ?? "",
      manufacturer: "",
      parameters: {},
    });
  }
  ctx.report.unsupportedEffects += slots.length;

  const track: SesxTrack = {
    name: name(params?.name) ?? `Music ${i}`,
    kind: "music",
    tag: `M${i}`,
    color: trackColor(num(one(params?.trackHue), 47 * (i - 1))),
    mute: paramValue(parameter(component(audio, "trackMute"), "mute", 1), 0) >= 0.5,
    solo: flag(one(audio?.solo)),
    vol: clamp(paramValue(fader, 1), 0, 2),
    pan: clamp(paramValue(panParam, 0), -1, 1),
    height: clamp(num(one(params?.trackHeight), 96), 58, 180),
    pluginSlots: slots,
    clips: [],
  };
  if (volPoints.length > 0) track.volPoints = volPoints;
  if (panPoints.length > 0) track.panPoints = panPoints;

  const clips: { clip: SesxClip; z: number }[] = [];
  for (const c of maps(t.audioClip)) {
    const clip = readClip(c, trackId ?? "", ctx);
    if (clip) clips.push({ clip, z: num(one(c.zOrder), 0) });
  }
  // Array.prototype.sort is stable: ties keep the session's order.
  track.clips = clips.sort((a, b) => a.z - b.z).map((c) => c.clip);
  return track;
}

interface Fade {
  fraction: number;
  curve: number;
  family: "cosine" | "linear";
}

function readFade(f: XmlMap | undefined, dur: number, rate: number): Fade {
  if (!f) return { fraction: 0, curve: 0, family: "linear" };
  const len = Math.max(0, num(one(f.endPoint), 0) - num(one(f.startPoint), 0)) / rate;
  return {
    fraction: finite(clamp(len / dur, 0, 1), 0),
    curve: clamp((num(one(f.shape), 0) / 100) * 3, -3, 3),
    family: (name(f.type) ?? "").toLowerCase() === "cosine" ? "cosine" : "linear",
  };
}

function readClip(c: XmlMap, trackId: string, ctx: Context): SesxClip | undefined {
  const { rate, report } = ctx;
  const file = ctx.files.get(name(c.fileID) ?? "");
  if (!file) {
    report.missingFileReferences += 1;
    return undefined;
  }
  const s0 = num(one(c.startPoint), 0);
  const s1 = num(one(c.endPoint), s0);
  const i0 = num(one(c.sourceInPoint), 0);
  const i1 = num(one(c.sourceOutPoint), i0 + Math.max(0, s1 - s0));
  const dur = finite(Math.max(0.001, (s1 - s0) / rate), 0.001);
  const span = finite(Math.max(0.001, (i1 - i0) / rate), dur);
  const loop = flag(one(c.looped));
  if (Math.abs(span - dur) > 0.02 && !loop) report.unsupportedStretch += 1;

  // Envelope keyframes sit in source samples; one sample of slack either side of the clip's
  // window keeps points written exactly at its edges.
  const width = Math.max(1, i1 - i0);
  const inWindow = (k: { sampleOffset: number }) => k.sampleOffset >= i0 - 1 && k.sampleOffset <= i1 + 1;
  const at = (k: { sampleOffset: number }) => finite(clamp((k.sampleOffset - i0) / width, 0, 1), 0);
  const gainParam = parameter(component(c, "clipGain"), "volume", 0);
  const gainPoints = keyframes(gainParam, 1)
    .filter(inWindow)
    .map((k) => ({ t: at(k), g: clamp(k.value, 0, 2) }))
    .sort((a, b) => a.t - b.t);
  const panParam = parameter(component(c, "clipPan"), "Pan", 0);
  const panPoints = keyframes(panParam, 0.5)
    .filter(inWindow)
    .map((k) => ({ t: at(k), p: panMapping(k.value) }))
    .sort((a, b) => a.t - b.t);
  report.volumePoints += gainPoints.length;
  report.panPoints += panPoints.length;

  const fadeIn = readFade(oneMap(c.fadeIn), dur, rate);
  const fadeOut = readFade(oneMap(c.fadeOut), dur, rate);
  if (fadeIn.fraction > 0) report.fades += 1;
  if (fadeOut.fraction > 0) report.fades += 1;

  const muted = paramValue(parameter(component(c, "clipMute"), "mute", 1), 0) >= 0.5;
  const locked = flag(one(c.lockedInTime));
  if (muted) report.mutedClips += 1;
  if (locked) report.lockedClips += 1;
  if (loop) report.loopedClips += 1;
  const crossFade = (v: XmlMap[string] | undefined) => {
    const id = name(v);
    return id !== undefined && id !== "-1";
  };

  const clip: SesxClip = {
    sourcePath: file.primary,
    sourceAlternates: file.alternates,
    name: name(c.name) ?? (file.name !== "" ? file.name : "Clip"),
    start: finite(Math.max(0, s0 / rate), 0),
    off: finite(Math.max(0, i0 / rate), 0),
    dur,
    src: finite(Math.max(i1 / rate, span), span),
    gain: clamp(paramValue(gainParam, 1), 0, 2),
    fadeIn: fadeIn.fraction,
    fadeOut: fadeOut.fraction,
    fadeInCurve: fadeIn.curve,
    fadeOutCurve: fadeOut.curve,
    fadeInFamily: fadeIn.family,
    fadeOutFamily: fadeOut.family,
    autoFadeIn: crossFade(c.crossFadeHeadClipID),
    autoFadeOut: crossFade(c.crossFadeTailClipID),
    loop,
    muted,
    locked,
    pan: clamp(paramValue(panParam, 0), -1, 1),
  };
  const group = ctx.groups.get(`${trackId}:${name(c.id) ?? ""}`);
  if (group !== undefined) clip.groupId = group;
  if (gainPoints.length > 0) clip.gainPoints = gainPoints;
  if (panPoints.length > 0) clip.panPoints = panPoints;
  report.clips += 1;
  ctx.sources.add(file.primary);
  return clip;
}
