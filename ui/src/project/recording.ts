// Recording on the page: where a take goes is planned before recording starts (track, start,
// take group and number, punch range); the core records on its own thread; the page polls its
// status for the banner and a lost device, and places the take as a clip when it stops. A take
// the core could not write is held until the user retries or discards it; a take that finished
// while the page was away is placed once when the page loads.

import { batch, signal } from "@preact/signals";
import { newId, type Clip, type Doc, type SourceInfo } from "../document/model";
import { errorText, t, tr } from "../platform/i18n";
import { readMicDevice } from "../platform/settings";
import { projectEnv } from "./env";

export const ERR_NO_TRACK = "err.noTrack";
export const ERR_TAKE_NOT_SAVED = "err.takeNotSaved";
const MIN_PUNCH = 1 / 48000;
/**
 * The fades a punched take gets at both edges: the clip below fades out under them (the engine
 * lets a covered clip through where the clip over it fades), so the joins make no step.
 */
export const PUNCH_FADE_SEC = 0.005;
/**
 * A punch ends once the transport has played this far past its end, so the capture holds what
 * was heard up to it (the output and input latencies lie between the two) even when the
 * transport started late; a transport that does not get there ends it this much later.
 */
export const PUNCH_TAIL_SEC = 0.25;
export const PUNCH_LATE_SEC = 2;

/** Whether a punch has captured its whole range: `elapsed` since it started, at `playhead`. */
export function punchDone(
  p: { start: number; punchEnd: number },
  elapsed: number,
  playhead: number,
): boolean {
  const len = p.punchEnd - p.start;
  return elapsed >= len && (playhead >= p.punchEnd + PUNCH_TAIL_SEC || elapsed >= len + PUNCH_LATE_SEC);
}

export interface TakePlan {
  trackId: string;
  start: number;
  punchEnd?: number;
  takeGroupId: string;
  takeNumber: number;
  takeBaseIds: string[];
}

export interface RecordingStatus {
  active: boolean;
  deviceLost: boolean;
  durationSec: number;
  peak: number;
  overview: number[];
}

export const recording = signal(false);
export const elapsedSec = signal(0);
export const punchMode = signal(false);
export const recStatus = signal<RecordingStatus | null>(null);
export const deviceName = signal<string | null>(null);

let starting = false;
let stopping: Promise<void> | null = null;
let plan: TakePlan | null = null;
let deviceLostHandled = false;
let lastPlacedTake: string | null = null;
let elapsedOffset = 0;
let startedAt = 0;
let timers: unknown[] = [];

/** What the recording reads of the timeline: the playhead, selections, the transport. */
export interface RecordingView {
  playhead(): number;
  timeSelection(): { from: number; to: number } | null;
  lastClickedTrackId(): string | null;
  primaryClipId(): string | null;
  play(at: number): void;
  pause(): void;
  setTimer(f: () => void, ms: number): unknown;
  clearTimer(h: unknown): void;
}

let view: RecordingView | null = null;
export function setRecordingView(v: RecordingView | null): void {
  view = v;
}

function clipTrack(doc: Doc, clipId: string | null): string | null {
  if (!clipId) return null;
  return doc.tracks.find((tr) => tr.clips.some((c) => c.id === clipId))?.id ?? null;
}

/** The armed track, else the last clicked, else the primary selected clip's, else the first. */
export function targetTrack(doc: Doc, lastClicked: string | null, primaryClip: string | null): string {
  const has = (id: string | null) => !!id && doc.tracks.some((tr) => tr.id === id);
  const armed = doc.tracks.find((tr) => tr.recordArmed)?.id ?? null;
  for (const id of [armed, lastClicked, clipTrack(doc, primaryClip)]) if (has(id)) return id!;
  if (doc.tracks.length === 0) throw new Error(ERR_NO_TRACK);
  return doc.tracks[0]!.id;
}

/** Where the take goes and which take of which group it is. */
export function planTake(
  doc: Doc,
  trackId: string,
  start: number,
  punchEnd: number | undefined,
  newGroupId: () => string,
): TakePlan {
  const track = doc.tracks.find((tr) => tr.id === trackId)!;
  const until = punchEnd ?? start + 0.02;
  const over = track.clips.filter((c) => c.start < until && c.start + c.dur > start);
  const group = over.find((c) => c.takeGroupId)?.takeGroupId ?? over[0]?.takeGroupId;
  const p: TakePlan = {
    trackId,
    start,
    takeGroupId: over[0]?.takeGroupId ?? group ?? newGroupId(),
    takeNumber: over.length > 0 ? 1 + Math.max(...over.map((c) => c.takeNumber ?? 1)) : 1,
    takeBaseIds: over.filter((c) => !c.takeGroupId).map((c) => c.id),
  };
  if (punchEnd !== undefined) p.punchEnd = punchEnd;
  return p;
}

/**
 * Where a take stands on the play clock, as `stop_recording` answers it beside the take:
 * `captureStartSec` is the play position heard when its first sample was captured (null when
 * the transport did not play during the take); the latencies the audio server reported went
 * into it and are shown for what they are.
 */
export interface TakeSync {
  captureStartSec: number | null;
  inputLatencySec: number;
  outputLatencySec: number;
}

/**
 * Where the take goes: a take recorded while the transport played is placed where its first
 * sample stands on the play clock; a punched take keeps its punch range and starts its source
 * where the punch-in point was captured. Without a clock reading the plan stands.
 */
export function syncedPlacement(
  plan: Pick<TakePlan, "start" | "punchEnd">,
  sync: TakeSync | null | undefined,
  takeLen: number,
): { start: number; offset: number } {
  const at = sync?.captureStartSec;
  if (typeof at !== "number" || !Number.isFinite(at)) return { start: plan.start, offset: 0 };
  if (plan.punchEnd !== undefined) {
    const offset = plan.start - at;
    return offset >= 0 && offset < takeLen ? { start: plan.start, offset } : { start: plan.start, offset: 0 };
  }
  return at >= 0 ? { start: at, offset: 0 } : { start: 0, offset: Math.min(-at, takeLen) };
}

export interface ClipPlacement {
  trackId?: string;
  start?: number;
  /** Where in the source the clip starts (seconds). */
  offset?: number;
  maxDuration?: number;
  /** Linear fades of this length at both edges (a punched take), at most half the clip each. */
  edgeFadeSec?: number;
  takeGroupId?: string;
  takeNumber?: number;
  takeBaseIds?: readonly string[];
}

/** The document with a new clip of `source` placed as the placement says. Pure. */
export function withClipFromSource(
  doc: Doc,
  source: SourceInfo,
  name: string,
  placement: ClipPlacement,
): { doc: Doc; clipId: string } {
  let index = doc.tracks.findIndex((tr) => tr.id === placement.trackId);
  if (index < 0) index = 0;
  const track = doc.tracks[index];
  if (!track) throw new Error(ERR_NO_TRACK);
  const end = track.clips.reduce((e, c) => Math.max(e, c.start + c.dur), 0);
  const len = source.durationSec;
  const off = Math.min(Math.max(placement.offset ?? 0, 0), len);
  const dur = placement.maxDuration !== undefined ? Math.min(len - off, placement.maxDuration) : len - off;
  const edge =
    placement.edgeFadeSec !== undefined && dur > 0 ? Math.min(0.5, placement.edgeFadeSec / dur) : 0;
  const clip: Clip = {
    id: newId("c"),
    name,
    sourceId: source.id,
    start: placement.start ?? end,
    off,
    dur,
    src: len,
    gain: 1,
    fadeIn: edge,
    fadeOut: edge,
  };
  if (edge > 0) {
    clip.fadeInFamily = "linear";
    clip.fadeOutFamily = "linear";
  }
  if (placement.takeGroupId !== undefined) clip.takeGroupId = placement.takeGroupId;
  if (placement.takeNumber !== undefined) clip.takeNumber = placement.takeNumber;
  const base = new Set(placement.takeBaseIds ?? []);
  const tracks = doc.tracks.map((tr, i) => {
    const clips = tr.clips.map((c) =>
      base.has(c.id) ? { ...c, takeGroupId: placement.takeGroupId!, takeNumber: c.takeNumber ?? 1 } : c,
    );
    return i === index ? { ...tr, clips: [...clips, clip] } : base.size > 0 ? { ...tr, clips } : tr;
  });
  return {
    doc: { ...doc, tracks, sources: { ...doc.sources, [source.id]: { ...source } } },
    clipId: clip.id,
  };
}

/** One undo step: the clip of a take or any source, selected alone. */
export function addClipFromSource(source: SourceInfo, name: string, placement: ClipPlacement): void {
  const env = projectEnv();
  let id = "";
  env.core.edit(
    (d) => {
      const r = withClipFromSource(d, source, name, placement);
      id = r.clipId;
      return r.doc;
    },
    { label: "history.addClip" },
  );
  if (id) env.selectOnly?.(id);
}

function clearTimers(): void {
  for (const h of timers.splice(0)) view?.clearTimer(h);
}

function startTicking(): void {
  clearTimers();
  const v = view;
  if (!v) return;
  const env = projectEnv();
  const tick = () => {
    elapsedSec.value = elapsedOffset + (env.now() - startedAt) / 1000;
    const p = plan;
    if (
      p?.punchEnd !== undefined &&
      punchDone({ start: p.start, punchEnd: p.punchEnd }, elapsedSec.peek(), v.playhead())
    )
      void toggleRecording();
    if (recording.peek()) timers[0] = v.setTimer(tick, 200);
  };
  const poll = () => {
    env.invoke("recording_status").then(
      (st) => {
        if (!recording.peek()) return;
        const s = st as RecordingStatus;
        recStatus.value = s;
        if (s?.deviceLost && !deviceLostHandled) {
          deviceLostHandled = true;
          void toggleRecording();
        }
      },
      () => undefined,
    );
    if (recording.peek()) timers[1] = v.setTimer(poll, 60);
  };
  timers = [v.setTimer(tick, 200), v.setTimer(poll, 60)];
}

/** Starts when idle, stops when recording; does nothing while a start or stop is under way. */
export async function toggleRecording(): Promise<void> {
  if (stopping) return;
  if (starting && !recording.peek()) return;
  if (recording.peek()) await stopRecording();
  else await startRecording();
}

export async function startRecording(): Promise<void> {
  const env = projectEnv();
  const doc = env.core.doc.peek();
  starting = true;
  try {
    const v = view;
    const trackId = targetTrack(doc, v?.lastClickedTrackId() ?? null, v?.primaryClipId() ?? null);
    const sel = v?.timeSelection() ?? null;
    const punch = punchMode.peek() && !!sel && sel.to - sel.from >= MIN_PUNCH;
    const start = punch ? sel!.from : (v?.playhead() ?? 0);
    plan = planTake(doc, trackId, start, punch ? sel!.to : undefined, () => newId("take"));
    const track = doc.tracks.find((tr) => tr.id === trackId)!;
    if (!track.recordArmed) {
      env.core.replace({
        ...doc,
        tracks: doc.tracks.map((tr) =>
          tr.id === trackId
            ? { ...tr, recordArmed: true }
            : tr.recordArmed
              ? { ...tr, recordArmed: false }
              : tr,
        ),
      });
    }
    const monitor = !!track.inputMonitor;
    let name: unknown;
    try {
      name = await env.invoke("start_recording", { device: readMicDevice(), monitor });
    } catch (e) {
      if (errorText(e) !== t("err.micMissing") && String(e) !== "err.micMissing") throw e;
      let fallback = false;
      try {
        fallback = await env.confirm(t("app.micMissing", { name: readMicDevice() ?? "" }), {
          title: t("app.micMissingTitle"),
          kind: "warning",
          okLabel: t("app.recordWithDefault"),
          cancelLabel: t("common.cancel"),
        });
      } catch {
        fallback = false;
      }
      if (!fallback) {
        plan = null;
        return;
      }
      name = await env.invoke("start_recording", { device: null, monitor });
    }
    deviceLostHandled = false;
    deviceName.value = typeof name === "string" ? name : null;
    env.invoke("list_input_devices").catch(() => undefined);
    if (punch) v?.play(start);
    batch(() => {
      recording.value = true;
      elapsedSec.value = 0;
    });
    elapsedOffset = 0;
    startedAt = env.now();
    startTicking();
    env.toast(tr(punch ? "app.punchStarted" : "app.recordingStarted"));
  } catch (e) {
    plan = null;
    env.toast(tr("app.recordingStartFailed", { e: errorText(e) }));
  } finally {
    starting = false;
  }
}

/** The held-take dialog, until the take is saved or discarded (null). */
export async function resolveHeldTake(): Promise<SourceInfo | null> {
  const env = projectEnv();
  for (;;) {
    let retry: boolean;
    try {
      retry = await env.confirm(t(ERR_TAKE_NOT_SAVED), {
        title: t("app.takeNotSavedTitle"),
        kind: "warning",
        okLabel: t("app.tryAgain"),
        cancelLabel: t("app.discardTake"),
      });
    } catch {
      throw new Error(ERR_TAKE_NOT_SAVED);
    }
    if (retry) {
      try {
        return (await env.invoke("retry_held_take")) as SourceInfo;
      } catch (e) {
        if (String(e).includes(ERR_TAKE_NOT_SAVED)) continue;
        throw e;
      }
    }
    let discard = false;
    try {
      discard = await env.confirm(t("app.confirmDiscardTake"), {
        title: t("app.takeNotSavedTitle"),
        kind: "warning",
        okLabel: t("app.discardTake"),
        cancelLabel: t("app.keepTake"),
      });
    } catch {
      discard = false;
    }
    if (discard) {
      await env.invoke("discard_held_take").catch(() => undefined);
      return null;
    }
  }
}

export async function stopRecording(): Promise<void> {
  const env = projectEnv();
  const p = plan;
  plan = null;
  let settle: () => void = () => undefined;
  stopping = new Promise<void>((r) => (settle = r));
  recording.value = false;
  clearTimers();
  const lost = deviceLostHandled;
  try {
    let take: SourceInfo | null;
    let sync: TakeSync | null = null;
    try {
      const answer = (await env.invoke("stop_recording")) as SourceInfo & { sync?: TakeSync };
      const { sync: clock, ...info } = answer;
      take = info;
      sync = clock ?? null;
    } catch (e) {
      if (!String(e).includes(ERR_TAKE_NOT_SAVED)) throw e;
      take = await resolveHeldTake();
    }
    if (!take) return;
    lastPlacedTake = take.id;
    if (p?.punchEnd !== undefined) view?.pause();
    const doc = env.core.doc.peek();
    const armed = doc.tracks.find((tr) => tr.recordArmed)?.id;
    const placement: ClipPlacement = {};
    const trackId = p?.trackId ?? armed;
    if (trackId !== undefined) placement.trackId = trackId;
    if (p) {
      const at = syncedPlacement(p, sync, take.durationSec);
      placement.start = at.start;
      if (at.offset > 0) placement.offset = at.offset;
      placement.takeGroupId = p.takeGroupId;
      placement.takeNumber = p.takeNumber;
      placement.takeBaseIds = p.takeBaseIds;
      if (p.punchEnd !== undefined) {
        placement.maxDuration = p.punchEnd - p.start;
        placement.edgeFadeSec = PUNCH_FADE_SEC;
      }
    }
    addClipFromSource(take, t("app.recordingTake", { n: p?.takeNumber ?? 1 }), placement);
    env.invoke("ack_take", { id: take.id }).catch(() => undefined);
    const s = take.durationSec.toFixed(1);
    const peak = Math.max(0, ...(take.peaks ?? []));
    env.toast(
      lost
        ? tr("app.micLost", { s })
        : peak < 0.0001
          ? tr("app.recordingSilent")
          : tr("app.recordingDone", { s }),
    );
  } catch (e) {
    env.toast(tr("app.recordingFailed", { e: errorText(e) }));
  } finally {
    deviceLostHandled = false;
    deviceName.value = null;
    recStatus.value = null;
    stopping = null;
    settle();
  }
}

/** A recording the core runs while the page does not (a reload): the page joins it. */
export async function joinRunningRecording(): Promise<void> {
  const env = projectEnv();
  try {
    const st = (await env.invoke("recording_status")) as RecordingStatus | null;
    if (!st?.active || recording.peek()) return;
    elapsedOffset = st.durationSec;
    startedAt = env.now();
    recStatus.value = st;
    recording.value = true;
    elapsedSec.value = st.durationSec;
    startTicking();
  } catch {
    // Nothing to join.
  }
}

/** A take that finished but was never placed is placed once. */
export async function placePendingTake(): Promise<void> {
  const env = projectEnv();
  let take: SourceInfo | null = null;
  try {
    take = (await env.invoke("pending_take")) as SourceInfo | null;
  } catch {
    return;
  }
  if (!take || stopping || take.id === lastPlacedTake) return;
  lastPlacedTake = take.id;
  const doc = env.core.doc.peek();
  const armed = doc.tracks.find((tr) => tr.recordArmed)?.id ?? doc.tracks[0]?.id;
  const placement: ClipPlacement = { takeNumber: 1 };
  if (armed !== undefined) placement.trackId = armed;
  try {
    addClipFromSource(take, t("app.recordingTake", { n: 1 }), placement);
  } catch {
    return;
  }
  env.invoke("ack_take", { id: take.id }).catch(() => undefined);
  env.toast(tr("app.recordingDone", { s: take.durationSec.toFixed(1) }));
}

/** The stop-recording guard: while recording, ask whether to stop and keep the take. */
export async function recordingGuard(): Promise<"stop" | "go"> {
  if (stopping) {
    await stopping;
    return "stop";
  }
  if (!recording.peek()) return "go";
  const env = projectEnv();
  let stop = true;
  try {
    stop = await env.confirm(t("app.confirmStopRecording"), {
      title: t("app.recordingInProgress"),
      kind: "warning",
      okLabel: t("app.stopRecordingKeep"),
      cancelLabel: t("app.keepRecording"),
    });
  } catch {
    stop = true;
  }
  if (stop && recording.peek()) await stopRecording();
  return "stop";
}

/** The Punch button: needs a time selection to turn on. */
export function togglePunch(): void {
  const sel = view?.timeSelection() ?? null;
  if (!punchMode.peek() && !(sel && sel.to - sel.from >= MIN_PUNCH)) {
    projectEnv().toast(tr("app.punchNeedsRange"));
    return;
  }
  punchMode.value = !punchMode.peek();
}

export function resetRecordingForTests(): void {
  clearTimers();
  starting = false;
  stopping = null;
  plan = null;
  lastPlacedTake = null;
  deviceLostHandled = false;
  recording.value = false;
  punchMode.value = false;
  elapsedSec.value = 0;
  view = null;
}
