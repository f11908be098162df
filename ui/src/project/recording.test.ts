import { beforeEach, describe, expect, it } from "vitest";
import { newProject, resetIdCounterForTests, type Clip, type Doc } from "../document/model";
import { setCurrentLang } from "../platform/i18n";
import {
  elapsedSec,
  joinRunningRecording,
  placePendingTake,
  planTake,
  punchDone,
  punchMode,
  recording,
  resetRecordingForTests,
  setRecordingView,
  syncedPlacement,
  toggleRecording,
  withClipFromSource,
  type RecordingView,
} from "./recording";
import { makeRig, type Rig } from "./testRig";

const take = (id: string, durationSec: number, peak = 0.5) => ({
  id,
  path: `/rec/${id}.wav`,
  durationSec,
  channels: 1,
  sampleRate: 48000,
  peaks: [peak],
});

function clip(id: string, start: number, dur: number, extra: Partial<Clip> = {}): Clip {
  return {
    id,
    name: id,
    sourceId: "s",
    start,
    off: 0,
    dur,
    src: dur,
    gain: 1,
    fadeIn: 0,
    fadeOut: 0,
    ...extra,
  };
}

let rig: Rig;
let now = 0;
let timers: { f: () => void; at: number }[] = [];
let played: number[] = [];
let paused = 0;
let sel: { from: number; to: number } | null = null;
let playhead = 0;

function fakeView(): RecordingView {
  return {
    playhead: () => playhead,
    timeSelection: () => sel,
    lastClickedTrackId: () => null,
    primaryClipId: () => null,
    play: (at) => void played.push(at),
    pause: () => void paused++,
    setTimer: (f, ms) => {
      const h = { f, at: now + ms };
      timers.push(h);
      return h;
    },
    clearTimer: (h) => void (timers = timers.filter((x) => x !== h)),
  };
}

async function advance(ms: number): Promise<void> {
  const end = now + ms;
  for (;;) {
    timers.sort((a, b) => a.at - b.at);
    const next = timers[0];
    if (!next || next.at > end) break;
    timers.shift();
    now = next.at;
    next.f();
    await new Promise((r) => setTimeout(r, 0));
  }
  now = end;
}

function start(doc: Doc): void {
  rig = makeRig(doc);
  rig.env.now = () => now;
  setRecordingView(fakeView());
}

beforeEach(() => {
  setCurrentLang("en");
  resetIdCounterForTests();
  resetRecordingForTests();
  now = 0;
  timers = [];
  played = [];
  paused = 0;
  sel = null;
  playhead = 0;
});

const clipsOn = (i: number) => rig.core.doc.peek().tracks[i]!.clips;

describe("planTake", () => {
  const d = newProject("p");
  const doc: Doc = {
    ...d,
    tracks: d.tracks.map((tr, i) =>
      i === 0
        ? { ...tr, clips: [clip("a", 0, 10), clip("g2", 20, 5, { takeGroupId: "takeG", takeNumber: 2 })] }
        : tr,
    ),
  };
  const t0 = doc.tracks[0]!.id;
  it.each([
    {
      what: "over a clip without a group: it becomes take 1",
      start: 4,
      want: { takeGroupId: "takeNEW", takeNumber: 2, takeBaseIds: ["a"] },
    },
    {
      what: "over take 2 of a group: take 3 there",
      start: 21,
      want: { takeGroupId: "takeG", takeNumber: 3, takeBaseIds: [] },
    },
    {
      what: "in a gap: take 1 of a new group",
      start: 12,
      want: { takeGroupId: "takeNEW", takeNumber: 1, takeBaseIds: [] },
    },
  ])("$what", ({ start, want }) => {
    expect(planTake(doc, t0, start, undefined, () => "takeNEW")).toEqual({ trackId: t0, start, ...want });
  });

  it("a clip starting within 20 ms after the start counts as overlapping", () => {
    expect(planTake(doc, t0, 19.99, undefined, () => "n").takeGroupId).toBe("takeG");
  });
});

describe("recording", () => {
  it("places Take 1 on the armed track at the playhead, then Take 2 of the same group there", async () => {
    start(newProject("p"));
    playhead = 3;
    rig.on.set("stop_recording", () => take("t1", 3.04));
    await toggleRecording();
    expect(recording.peek()).toBe(true);
    expect(rig.core.doc.peek().tracks[0]!.recordArmed).toBe(true);
    await advance(3000);
    expect(elapsedSec.peek()).toBeCloseTo(3, 5);
    await toggleRecording();
    expect(clipsOn(0)).toMatchObject([{ name: "Take 1", start: 3, dur: 3.04, takeNumber: 1 }]);
    expect(rig.toasts.at(-1)).toBe("Recording done — 3.0s");
    expect(rig.called("ack_take")).toEqual([{ id: "t1" }]);
    rig.on.set("stop_recording", () => take("t2", 2));
    await toggleRecording();
    await toggleRecording();
    const [a, b] = clipsOn(0);
    expect(b).toMatchObject({ name: "Take 2", start: 3, takeNumber: 2, takeGroupId: a!.takeGroupId });
    expect(rig.core.histView.peek().rows.map((r) => r.k)).toEqual(["history.addClip", "history.addClip"]);
  });

  it("punch 4–9 s plays from 4, stops by itself once played past 9 s and keeps a 5 s clip", async () => {
    start(newProject("p"));
    sel = { from: 4, to: 9 };
    punchMode.value = true;
    rig.on.set("stop_recording", () => take("p1", 5.3));
    await toggleRecording();
    expect(played).toEqual([4]);
    expect(rig.toasts.at(-1)).toBe("Punch-in started — stops automatically at the end of the selection");
    // The transport started late: after 5 s it has not passed the punch's end yet.
    playhead = 8.9;
    await advance(5100);
    expect(recording.peek()).toBe(true);
    playhead = 9.3;
    await advance(200);
    await new Promise((r) => setTimeout(r, 0));
    expect(recording.peek()).toBe(false);
    // 5 ms linear fades at both edges: the clip below fades out under them, so the joins make
    // no step.
    expect(clipsOn(0)).toMatchObject([
      {
        start: 4,
        dur: 5,
        src: 5.3,
        fadeIn: 0.001,
        fadeOut: 0.001,
        fadeInFamily: "linear",
        fadeOutFamily: "linear",
      },
    ]);
    expect(paused).toBe(1);
  });

  it("a punched take starts its source where the punch-in point was captured", async () => {
    start(newProject("p"));
    sel = { from: 4, to: 9 };
    punchMode.value = true;
    // The capture began 0.3 s of the play clock before the punch-in point (the transport
    // started after the device opened, and the latencies moved it further).
    rig.on.set("stop_recording", () => ({
      ...take("p2", 5.6),
      sync: { captureStartSec: 3.7, inputLatencySec: 0.02, outputLatencySec: 0.03 },
    }));
    await toggleRecording();
    playhead = 9.3;
    await advance(5100);
    await new Promise((r) => setTimeout(r, 0));
    const [c] = clipsOn(0);
    expect(c).toMatchObject({ start: 4, dur: 5, src: 5.6 });
    expect(c!.off).toBeCloseTo(0.3, 9);
    // The clock reading is not kept with the source.
    expect(Object.keys(rig.core.doc.peek().sources["p2"]!)).not.toContain("sync");
  });

  it.each<[string, number | undefined, number | null, { start: number; offset: number }]>([
    ["played while recording", undefined, 2.48, { start: 2.48, offset: 0 }],
    ["began before the timeline's start", undefined, -0.1, { start: 0, offset: 0.1 }],
    ["the transport did not play", undefined, null, { start: 2, offset: 0 }],
    ["punched", 5, 1.75, { start: 2, offset: 0.25 }],
    ["punched, the clock after the punch-in point", 5, 2.2, { start: 2, offset: 0 }],
  ])("a take %s", (_what, punchEnd, at, want) => {
    const sync = { captureStartSec: at, inputLatencySec: 0.01, outputLatencySec: 0.02 };
    const plan = punchEnd === undefined ? { start: 2 } : { start: 2, punchEnd };
    const got = syncedPlacement(plan, sync, 10);
    expect(got.start).toBeCloseTo(want.start, 9);
    expect(got.offset).toBeCloseTo(want.offset, 9);
  });

  it.each<[string, number, number, boolean]>([
    ["played past the end by the tail", 5.0, 9.25, true],
    ["the time gone, the transport short of the end", 5.5, 9.1, false],
    ["the transport there, the time not gone (a seek)", 4.0, 9.5, false],
    ["a transport that never got there, long after", 7.0, 4, true],
  ])("a punch of 4–9 s: %s", (_what, elapsed, at, done) => {
    expect(punchDone({ start: 4, punchEnd: 9 }, elapsed, at)).toBe(done);
  });

  it("no track: the start fails with its reason", async () => {
    start({ ...newProject("p"), tracks: [] });
    await toggleRecording();
    expect(recording.peek()).toBe(false);
    expect(rig.toasts).toEqual(["Could not start recording: Add a track to record on first."]);
  });

  it("a silent take says so", async () => {
    start(newProject("p"));
    rig.on.set("stop_recording", () => take("s1", 2, 0));
    await toggleRecording();
    await toggleRecording();
    expect(rig.toasts.at(-1)).toMatch(/^The take is silent/);
  });

  it("a held take: Try again places it after a second failure; Discard then Keep asks again", async () => {
    start(newProject("p"));
    rig.on.set("stop_recording", () => {
      throw "err.takeNotSaved";
    });
    let retries = 0;
    rig.on.set("retry_held_take", () => {
      retries += 1;
      if (retries === 1) throw "err.takeNotSaved";
      return take("h1", 4);
    });
    // Discard → Keep it → Try again (fails) → Try again (works).
    rig.confirms.push(false, false, true, true);
    await toggleRecording();
    await toggleRecording();
    expect(rig.confirmTexts).toEqual([
      expect.stringMatching(/^The take couldn't be written to disk/),
      "Discard the take? It can't be brought back.",
      expect.stringMatching(/^The take couldn't be written to disk/),
      expect.stringMatching(/^The take couldn't be written to disk/),
    ]);
    expect(rig.called("discard_held_take")).toHaveLength(0);
    expect(clipsOn(0)).toMatchObject([{ name: "Take 1", dur: 4 }]);
  });

  it("a held take discarded leaves no clip", async () => {
    start(newProject("p"));
    rig.on.set("stop_recording", () => {
      throw "err.takeNotSaved";
    });
    rig.confirms.push(false, true);
    await toggleRecording();
    await toggleRecording();
    expect(rig.called("discard_held_take")).toHaveLength(1);
    expect(clipsOn(0)).toEqual([]);
  });

  it("a reloaded page joins a running recording and places its take on stop", async () => {
    start(newProject("p"));
    rig.on.set("recording_status", () => ({
      active: true,
      deviceLost: false,
      durationSec: 7,
      peak: 0.2,
      overview: [],
    }));
    await joinRunningRecording();
    expect(recording.peek()).toBe(true);
    expect(elapsedSec.peek()).toBe(7);
    rig.on.set("stop_recording", () => take("j1", 9));
    await toggleRecording();
    expect(clipsOn(0)).toMatchObject([{ name: "Take 1", start: 0, dur: 9 }]);
  });

  it("a pending take is placed once, after the last clip of the armed track", async () => {
    const d = newProject("p");
    start({
      ...d,
      tracks: d.tracks.map((tr, i) =>
        i === 1 ? { ...tr, recordArmed: true, clips: [clip("x", 0, 6)] } : tr,
      ),
    });
    rig.on.set("pending_take", () => take("pt", 2));
    await placePendingTake();
    await placePendingTake();
    expect(clipsOn(1).map((c) => [c.name, c.start])).toEqual([
      ["x", 0],
      ["Take 1", 6],
    ]);
    expect(rig.called("ack_take")).toEqual([{ id: "pt" }]);
  });
});

it("withClipFromSource makes the overlapped clips take 1 of the group", () => {
  const d = newProject("p");
  const doc = {
    ...d,
    tracks: d.tracks.map((tr, i) => (i === 0 ? { ...tr, clips: [clip("a", 0, 10)] } : tr)),
  };
  const r = withClipFromSource(doc, take("n", 3), "Take 2", {
    trackId: doc.tracks[0]!.id,
    start: 4,
    takeGroupId: "take9",
    takeNumber: 2,
    takeBaseIds: ["a"],
  });
  expect(
    r.doc.tracks[0]!.clips.map((c) => [c.id === "a" ? "a" : "new", c.takeGroupId, c.takeNumber]),
  ).toEqual([
    ["a", "take9", 1],
    ["new", "take9", 2],
  ]);
  expect(doc.tracks[0]!.clips[0]!.takeGroupId).toBeUndefined();
});
