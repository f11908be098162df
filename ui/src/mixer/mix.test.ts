// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import {
  automationWrite,
  setAutomationWrite,
  takeFirstWrite,
  toggleAutomationWrite,
} from "../audio/automationWrite";
import { PageCore } from "../document/store";
import { newProject, parsePan, resetIdCounterForTests, type Doc } from "../document/model";
import { makeTrack } from "../document/testDocs";
import { mixerActions, type MixerHost } from "./actions";
import {
  faderDragValue,
  faderKeyValue,
  masterMeterLevel,
  meterShape,
  panDragValue,
  sendValue,
  toggledBusReverb,
  trackMeterLevel,
  typedGain,
  withOutput,
  withSend,
  writtenVolume,
} from "./mix";
import { textOf } from "../platform/i18n";

const track = makeTrack;

describe("fader and pan gestures", () => {
  it.each<[string, number, number, boolean, number]>([
    ["75 px up from unity ends at the maximum", 1, -75, false, 2],
    ["with Shift, 75 px up gives 1.25", 1, -75, true, 1.25],
    ["down past the bottom stops at 0", 1, 400, false, 0],
    ["no movement keeps the value", 0.7, 0, false, 0.7],
  ])("%s", (_n, start, dy, fine, want) => {
    expect(faderDragValue(start, dy, 2, fine)).toBeCloseTo(want, 9);
  });

  it.each<[string, boolean, number, number | undefined]>([
    ["ArrowUp", false, 0.5, 0.51],
    ["ArrowRight", true, 0.5, 0.6],
    ["ArrowDown", false, 0.5, 0.49],
    ["ArrowLeft", true, 0.05, 0],
    ["Home", false, 0.5, 0],
    ["End", false, 0.5, 1],
    ["ArrowUp", false, 2, 2],
    ["a", false, 0.5, undefined],
  ])("key %s (Shift %s) from %f", (key, shift, from, want) => {
    const got = faderKeyValue(from, key, shift, 2);
    if (want === undefined) expect(got).toBeUndefined();
    else expect(got).toBeCloseTo(want, 9);
  });

  it("pans right when moving right or up, slower with Shift, within [-1, 1]", () => {
    expect(panDragValue(0, 60, 0, false)).toBeCloseTo(0.5, 9);
    expect(panDragValue(0, 0, -60, false)).toBeCloseTo(0.5, 9);
    expect(panDragValue(0, 60, 0, true)).toBeCloseTo(0.125, 9);
    expect(panDragValue(0.9, 500, 0, false)).toBe(1);
    expect(panDragValue(-0.9, -500, 0, false)).toBe(-1);
  });
});

describe("typed fields", () => {
  it.each<[string, number | undefined]>([
    ["-6", 0.501],
    ["−6 dB", 0.501],
    ["-70", 0],
    ["-inf", 0],
    ["+12", 2],
    ["0", 1],
    ["abc", undefined],
    ["", undefined],
  ])("gain %j", (text, want) => {
    const got = typedGain(text, 2);
    if (want === undefined) expect(got).toBeUndefined();
    else expect(got).toBeCloseTo(want, 3);
  });

  it.each<[string, number | undefined]>([
    ["L30", -0.3],
    ["30L", -0.3],
    ["-30", -0.3],
    ["R 150", 1],
    ["c", 0],
    ["r12,5%", 0.125],
    ["L30R", undefined],
    ["left", undefined],
  ])("pan %j", (text, want) => {
    const got = parsePan(text);
    if (want === undefined) expect(got).toBeUndefined();
    else expect(got).toBeCloseTo(want, 9);
  });
});

describe("meters", () => {
  const order = ["t1", "t2", "t3"];
  const meters = [0.4, 0.5, 0.995];
  it("shows a track's entry at its place in the order, while playing and audible", () => {
    expect(trackMeterLevel(track("t2"), false, meters, order, true)).toBe(0.5);
    expect(trackMeterLevel(track("t2"), false, meters, order, false)).toBe(0);
    expect(trackMeterLevel(track("t2", { mute: true }), false, meters, order, true)).toBe(0);
    expect(trackMeterLevel(track("t9"), false, meters, order, true)).toBe(0);
  });
  it("with a soloed track, the other tracks stay at 0", () => {
    expect(trackMeterLevel(track("t1"), true, meters, order, true)).toBe(0);
    expect(trackMeterLevel(track("t3", { solo: true }), true, meters, order, true)).toBe(0.995);
  });
  it("the master shows the louder side while playing; red from 0.99, an over above full scale", () => {
    expect(masterMeterLevel({ l: 0.2, r: 0.6 }, true)).toBe(0.6);
    expect(masterMeterLevel({ l: 0.2, r: 0.6 }, false)).toBe(0);
    expect(meterShape(0.995)).toEqual({ pct: 99.5, clip: true, over: false });
    expect(meterShape(1)).toEqual({ pct: 100, clip: true, over: false });
    // A mix driven to +6 dBFS reads about 2 before the output's clamp.
    expect(meterShape(1.995)).toEqual({ pct: 100, clip: true, over: true });
    expect(meterShape(0.5)).toEqual({ pct: 50, clip: false, over: false });
  });
});

describe("records the controls build", () => {
  it("a send slider replaces the send after the others, enabled while above 0", () => {
    const t = track("t1", {
      sends: [
        { busId: "b1", gain: 0.5, enabled: true },
        { busId: "b2", gain: 1, enabled: true },
      ],
    });
    const moved = withSend(t, "b1", 0.8);
    expect(moved.sends).toEqual([
      { busId: "b2", gain: 1, enabled: true },
      { busId: "b1", gain: 0.8, enabled: true },
    ]);
    expect(withSend(t, "b1", 0).sends![1]).toEqual({ busId: "b1", gain: 0, enabled: false });
    expect(withSend(t, "b1", 0.0005, true).sends![1]!.enabled).toBe(false);
    expect(withSend(t, "b1", 9, true).sends![1]!.gain).toBe(1.5);
    expect(sendValue(withSend(t, "b1", 0), "b1")).toBe(0);
    expect(t.sends![0]!.gain).toBe(0.5);
  });
  it("routing to the master drops outputBusId", () => {
    expect(withOutput(track("t1"), "b1").outputBusId).toBe("b1");
    expect("outputBusId" in withOutput(track("t1", { outputBusId: "b1" }), "")).toBe(false);
  });
  it("re-enabling the bus reverb brings back room size 0.6", () => {
    const bus = { id: "b", name: "B", color: "#000", mute: false, vol: 1, pan: 0 };
    const on = toggledBusReverb(bus);
    const tweaked = { ...on, reverb: { ...on.reverb!, roomsize: 0.9 } };
    const off = toggledBusReverb(tweaked);
    expect(off.reverb).toEqual({ enabled: false, roomsize: 0.9, damp: 0.4, mix: 0.25 });
    expect(toggledBusReverb(off).reverb).toEqual({ enabled: true, roomsize: 0.6, damp: 0.4, mix: 0.25 });
  });
  it("a written volume replaces the points near the playhead and keeps vol", () => {
    const t = track("t1", {
      vol: 0.5,
      volPoints: [
        { t: 1, v: 1 },
        { t: 2.03, v: 1.2 },
        { t: 3, v: 0.8 },
      ],
    });
    const w = writtenVolume(t, 0.75, 2);
    expect(w.vol).toBe(0.5);
    expect(w.volPoints).toEqual([
      { t: 1, v: 1 },
      { t: 2, v: 1.5 },
      { t: 3, v: 0.8 },
    ]);
    expect(writtenVolume(track("t", { vol: 0 }), 1, 0).volPoints).toEqual([{ t: 0, v: 1 }]);
    expect(writtenVolume(track("t", { vol: 0.25 }), 2, 0).volPoints).toEqual([{ t: 0, v: 2 }]);
  });
});

describe("mixer actions on the document", () => {
  let state: { playing: boolean; engineGain: number[]; toasts: string[] };
  function harness(doc: Doc) {
    const core = new PageCore({
      initial: doc,
      invoke: async () => null,
      requestFrame: () => 0,
      cancelFrame: () => {},
    });
    const host: MixerHost = {
      core,
      text: (key, values) => (key === "mixer.busName" ? `Bus ${values?.n}` : key),
      toast: (s) => state.toasts.push(textOf(s)),
      playing: () => state.playing,
      playhead: () => 4,
      writing: () => automationWrite.peek(),
      firstWrite: takeFirstWrite,
      previewTrackMix: () => {},
      clearTrackMixPreview: () => {},
      setEngineMasterGain: (g) => state.engineGain.push(g),
    };
    return { core, actions: mixerActions(host), labels: () => core.histView.value.rows.map((r) => r.k) };
  }
  beforeEach(() => {
    resetIdCounterForTests(0);
    state = { playing: false, engineGain: [], toasts: [] };
    setAutomationWrite(false);
  });

  it("two buses added in a row are Bus 1 (#6fd6c7) and Bus 2 (#9a8ed0)", () => {
    const h = harness(newProject("p"));
    h.actions.onAddBus();
    h.actions.onAddBus();
    const buses = h.core.doc.value.buses;
    expect(buses.map((b) => [b.name, b.color])).toEqual([
      ["Bus 1", "#6fd6c7"],
      ["Bus 2", "#9a8ed0"],
    ]);
    expect(buses.every((b) => /^bus\d+$/.test(b.id) && b.vol === 1 && b.pan === 0 && !b.mute)).toBe(true);
    expect(h.labels()).toEqual(["history.addBus", "history.addBus"]);
  });

  it("removing a bus a track outputs and sends to leaves it on the master; one undo restores all", () => {
    const doc = newProject("p");
    doc.buses = [{ id: "bus1", name: "Bus 1", color: "#6fd6c7", mute: false, vol: 1, pan: 0 }];
    doc.tracks = [
      track("t1", { outputBusId: "bus1", sends: [{ busId: "bus1", gain: 0.7, enabled: true }] }),
      track("t2"),
    ];
    const h = harness(doc);
    h.actions.onRemoveBus("bus1");
    const after = h.core.doc.value;
    expect(after.buses).toEqual([]);
    expect(after.tracks[0]!.outputBusId).toBeUndefined();
    expect(after.tracks[0]!.sends).toEqual([]);
    expect(h.labels()).toEqual(["history.removeBus"]);
    h.core.undo();
    expect(h.core.doc.value.buses.map((b) => b.id)).toEqual(["bus1"]);
    expect(h.core.doc.value.tracks[0]!.outputBusId).toBe("bus1");
    expect(h.core.doc.value.tracks[0]!.sends).toEqual([{ busId: "bus1", gain: 0.7, enabled: true }]);
  });

  it("track changes coalesce per track under the track-setting label", () => {
    const doc = newProject("p");
    doc.tracks = [track("t1"), track("t2")];
    const h = harness(doc);
    h.actions.onTrack({ ...h.core.doc.value.tracks[0]!, vol: 0.8 });
    h.actions.onTrack({ ...h.core.doc.value.tracks[0]!, pan: 0.3 });
    h.actions.onTrack({ ...h.core.doc.value.tracks[1]!, mute: true });
    expect(h.labels()).toEqual(["history.trackSettings", "history.trackSettings"]);
    h.core.undo();
    expect(h.core.doc.value.tracks[1]!.mute).toBe(false);
    expect(h.core.doc.value.tracks[0]!).toMatchObject({ vol: 0.8, pan: 0.3 });
  });

  it("automation write while playing writes the curve and tells once; stopped, vol changes", () => {
    const doc = newProject("p");
    doc.tracks = [track("t1", { vol: 0.5 })];
    const h = harness(doc);
    toggleAutomationWrite((key) => state.toasts.push(key));
    h.actions.onTrack({ ...h.core.doc.value.tracks[0]!, vol: 0.25 });
    expect(h.core.doc.value.tracks[0]!).toMatchObject({ vol: 0.25 });
    h.actions.onTrack({ ...h.core.doc.value.tracks[0]!, vol: 0.5 });
    state.playing = true;
    h.actions.onTrack({ ...h.core.doc.value.tracks[0]!, vol: 1 });
    h.actions.onTrack({ ...h.core.doc.value.tracks[0]!, vol: 0.25 });
    const tr = h.core.doc.value.tracks[0]!;
    expect(tr.vol).toBe(0.5);
    expect(tr.volPoints).toEqual([{ t: 4, v: 0.5 }]);
    expect(state.toasts).toEqual(["transport.writeOn", "transport.writeWritten"]);
    // Off writes the level again; on again announces the next write once more.
    toggleAutomationWrite((key) => state.toasts.push(key));
    h.actions.onTrack({ ...h.core.doc.value.tracks[0]!, vol: 0.75 });
    expect(h.core.doc.value.tracks[0]!).toMatchObject({ vol: 0.75, volPoints: [{ t: 4, v: 0.5 }] });
    toggleAutomationWrite((key) => state.toasts.push(key));
    h.actions.onTrack({ ...h.core.doc.value.tracks[0]!, vol: 1.5 });
    expect(h.core.doc.value.tracks[0]!.volPoints).toEqual([{ t: 4, v: 2 }]);
    expect(state.toasts).toEqual([
      "transport.writeOn",
      "transport.writeWritten",
      "transport.writeOff",
      "transport.writeOn",
      "transport.writeWritten",
    ]);
  });

  it("master gain is clamped, coalesced, and a cancelled preview puts the document's value back", () => {
    const h = harness(newProject("p"));
    h.actions.onPreviewMasterGain(1.7);
    h.actions.onCancelMasterGainPreview();
    h.actions.onMasterGain(5);
    h.actions.onMasterGain(1.5);
    expect(h.core.doc.value.masterGain).toBe(1.5);
    expect(h.labels()).toEqual(["history.masterGain"]);
    expect(state.engineGain).toEqual([1.7, 1, 2, 1.5]);
  });
});
