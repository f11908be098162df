// @vitest-environment node
import { describe, expect, it } from "vitest";
import { peakText, Transport, transportTime, lufsText, type PositionAnswer } from "./transport";
import { setSettingsStoreForTests, type KeyValueStore } from "../platform/settings";
import type { TimeSel } from "../timeline/selection";

function memoryStore(): KeyValueStore & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

interface Opts {
  hasAudio?: boolean;
  output?: boolean | "fail";
  sel?: TimeSel | null;
}

function harness(opts: Opts = {}) {
  const store = memoryStore();
  setSettingsStoreForTests(store);
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const toasts: string[] = [];
  let clock = 0;
  let position: Partial<PositionAnswer> = {};
  let sel = opts.sel ?? null;
  let cleared = 0;
  const timers: { cb: () => void; ms: number; at: number }[] = [];
  const tr = new Transport({
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === "output_available") {
        if (opts.output === "fail") throw new Error("gone");
        return opts.output ?? true;
      }
      if (cmd === "playback_position") {
        return { position: 0, playing: true, peakL: 0, peakR: 0, lufsI: null, lufsS: null, ...position };
      }
      if (cmd === "track_meters") return [0.5, 0.25];
      return null;
    },
    hasAudio: () => opts.hasAudio ?? true,
    timeSel: () => sel,
    clearTimeSel: () => {
      sel = null;
      cleared += 1;
    },
    length: () => 60,
    toast: (k) => toasts.push(k),
    now: () => clock,
    setTimer: (cb, ms) => {
      const t = { cb, ms, at: clock + ms };
      timers.push(t);
      return t;
    },
    clearTimer: (h) => {
      const i = timers.indexOf(h as (typeof timers)[number]);
      if (i >= 0) timers.splice(i, 1);
    },
  });
  const names = () => calls.map((c) => c[0]);
  return {
    tr,
    calls,
    names,
    toasts,
    store,
    timers,
    cleared: () => cleared,
    /** Moves the clock on, running the timers that fall due (poll timers are left alone). */
    advance: (ms: number, runTimers = false) => {
      clock += ms;
      if (!runTimers) return;
      for (const t of timers.filter((x) => x.at <= clock)) {
        timers.splice(timers.indexOf(t), 1);
        t.cb();
      }
    },
    answer: (p: Partial<PositionAnswer>) => {
      position = p;
    },
  };
}

describe("play and stop", () => {
  it("does nothing without clips", async () => {
    const h = harness({ hasAudio: false });
    await h.tr.togglePlay();
    await h.tr.shuttle(1);
    expect(h.calls).toEqual([]);
  });

  it("without an output it says so and does not start", async () => {
    const h = harness({ output: false });
    await h.tr.togglePlay();
    expect(h.toasts).toEqual(["app.noSoundOutput"]);
    expect(h.names()).toEqual(["output_available"]);
    expect(h.tr.playing.value).toBe(false);
  });

  it("a failing output check counts as available", async () => {
    const h = harness({ output: "fail" });
    await h.tr.togglePlay();
    expect(h.tr.playing.value).toBe(true);
  });

  it("plays a selection of 2 to 5 s from 2 s in the documented order", async () => {
    const h = harness({ sel: { from: 2, to: 5 } });
    h.tr.playhead.value = 9;
    await h.tr.togglePlay();
    expect(h.calls).toEqual([
      ["output_available", undefined],
      ["set_play_rate", { rate: 1 }],
      ["seek", { sec: 2 }],
      ["transport_play", undefined],
    ]);
    expect(h.tr.playhead.value).toBe(2);
    expect(h.tr.playingSelectionOnce).toBe(true);
    await h.tr.togglePlay();
    expect(h.names().at(-1)).toBe("transport_pause");
    expect(h.tr.playing.value).toBe(false);
  });

  it.each([
    [true, 2],
    [false, 5],
  ])("a poll at 4.98 s ends a play of the selection (return on stop %s → %f)", async (ret, back) => {
    const h = harness({ sel: { from: 2, to: 5 } });
    if (!ret) h.store.data.set("mv.returnOnStop", "0");
    await h.tr.togglePlay();
    h.calls.length = 0;
    h.answer({ position: 4.98, playing: true });
    await h.tr.pollOnce();
    expect(h.calls.slice(1)).toEqual([
      ["transport_pause", undefined],
      ["seek", { sec: back }],
    ]);
    expect(h.tr.playing.value).toBe(false);
    expect(h.tr.playhead.value).toBe(back);
  });

  it("loop seeks back to the start, skip jumps over the selection", async () => {
    const h = harness({ sel: { from: 2, to: 5 } });
    h.tr.toggleLoop();
    h.answer({ position: 4.985, playing: true });
    await h.tr.pollOnce();
    expect(h.calls.at(-1)).toEqual(["seek", { sec: 2 }]);
    expect(h.tr.playhead.value).toBe(2);
    h.tr.toggleSkip();
    expect(h.tr.loopSelection.value).toBe(false);
    h.answer({ position: 1.995, playing: true });
    await h.tr.pollOnce();
    expect(h.calls.at(-1)).toEqual(["seek", { sec: 5 }]);
    expect(h.tr.playhead.value).toBe(5);
  });

  it("stop returns to where playing started, or stays with return on stop off", async () => {
    const h = harness();
    h.tr.playhead.value = 12;
    await h.tr.togglePlay();
    h.answer({ position: 15, playing: true });
    await h.tr.pollOnce();
    await h.tr.stop();
    expect(h.tr.playhead.value).toBe(12);
    expect(h.calls.slice(-2)).toEqual([
      ["transport_stop", undefined],
      ["seek", { sec: 12 }],
    ]);
    h.store.data.set("mv.returnOnStop", "0");
    await h.tr.togglePlay();
    await h.tr.pollOnce();
    await h.tr.stop();
    expect(h.tr.playhead.value).toBe(15);
  });
});

describe("master gain and mix previews", () => {
  it.each([
    ["master gain", (tr: Transport) => tr.setMasterGain(0.8), ["set_master_gain", { gain: 0.8 }]],
    ["master gain clamped to 2", (tr: Transport) => tr.setMasterGain(3), ["set_master_gain", { gain: 2 }]],
    ["master gain not a number", (tr: Transport) => tr.setMasterGain(NaN), ["set_master_gain", { gain: 1 }]],
    [
      "a fader moving",
      (tr: Transport) => tr.previewTrackMix(2, { gain: 0.5 }),
      ["preview_track_mix", { index: 2, gain: 0.5, pan: null }],
    ],
    [
      "a pan control moving",
      (tr: Transport) => tr.previewTrackMix(0, { pan: -0.25 }),
      ["preview_track_mix", { index: 0, gain: null, pan: -0.25 }],
    ],
    [
      "a move cancelled",
      (tr: Transport) => tr.clearTrackMixPreview(1),
      ["clear_track_mix_preview", { index: 1 }],
    ],
  ])("%s", (_name, act, call) => {
    const h = harness();
    act(h.tr);
    expect(h.calls).toEqual([call]);
  });
});

describe("shuttle", () => {
  it("L from rest steps 1, 1.5, 2, 4 and stays; J reverses; K pauses; L again starts at 1", async () => {
    const h = harness();
    const rates: number[] = [];
    for (let i = 0; i < 5; i++) {
      await h.tr.shuttle(1);
      rates.push(h.tr.shuttleRate);
    }
    expect(rates).toEqual([1, 1.5, 2, 4, 4]);
    expect(h.names().filter((n) => n === "transport_play")).toHaveLength(1);
    await h.tr.shuttle(-1);
    expect(h.tr.shuttleRate).toBe(-1);
    await h.tr.shuttle(-1);
    expect(h.tr.shuttleRate).toBe(-1.5);
    await h.tr.shuttleStop();
    expect(h.tr.playing.value).toBe(false);
    expect(h.names().at(-1)).toBe("transport_pause");
    await h.tr.shuttle(1);
    expect(h.calls.at(-2)).toEqual(["set_play_rate", { rate: 1 }]);
    h.calls.length = 0;
    h.tr.playing.value = false;
    await h.tr.shuttleStop(); // K while stopped does nothing
    expect(h.calls).toEqual([]);
  });
});

describe("meters and loudness", () => {
  it.each([
    [0.0009, "−∞"],
    [0.00101, "-59.9"],
    [0, "−∞"],
    [1, "0.0"],
    [0.5, "-6.0"],
  ])("peak %f reads %s", (p, text) => {
    expect(peakText({ pl: p, pr: 0 })).toBe(text);
  });

  it("holds peaks with a 0.92 decay per poll", async () => {
    const h = harness();
    h.answer({ position: 1, playing: true, peakL: 0.8, peakR: 0.4 });
    await h.tr.pollOnce();
    h.answer({ position: 1.1, playing: true, peakL: 0.1, peakR: 0.5 });
    await h.tr.pollOnce();
    const m = h.tr.meter.value;
    expect([m.l, m.r]).toEqual([0.1, 0.5]);
    expect(m.pl).toBeCloseTo(0.736, 9);
    expect(m.pr).toBe(0.5);
  });

  it("empties the loudness when playing starts and ignores changes under 0.05", async () => {
    const h = harness();
    h.answer({ position: 0, playing: false, lufsI: -20 });
    await h.tr.pollOnce();
    expect(h.tr.lufsI.value).toBe(-20);
    h.answer({ position: 0, playing: true, lufsI: null, lufsS: -18 });
    await h.tr.pollOnce();
    expect([h.tr.lufsI.value, h.tr.lufsS.value]).toEqual([null, -18]);
    h.answer({ position: 0, playing: true, lufsI: -16, lufsS: -18.04 });
    await h.tr.pollOnce();
    expect([h.tr.lufsI.value, h.tr.lufsS.value]).toEqual([-16, -18]);
    h.answer({ position: 0, playing: true, lufsI: null, lufsS: null });
    await h.tr.pollOnce();
    expect(h.tr.lufsI.value).toBe(-16);
  });

  it("polls track meters while playing and clears them when it stops", async () => {
    const h = harness();
    h.answer({ position: 1, playing: true });
    await h.tr.pollOnce();
    expect(h.timers.map((t) => t.ms)).toEqual([0]);
    h.timers.shift()!.cb();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.tr.trackMeters.value).toEqual([0.5, 0.25]);
    expect(h.tr.trackLevel(["t1", "t2"], "t2")).toBe(0.25);
    expect(h.tr.trackLevel(["t1", "t2"], "t9")).toBe(0);
    h.tr.takeTrackMeters([0.503, 0.25]);
    expect(h.tr.trackMeters.value).toEqual([0.5, 0.25]);
    h.answer({ position: 1, playing: false });
    await h.tr.pollOnce();
    expect(h.tr.trackMeters.value).toEqual([]);
    expect(h.tr.trackLevel(["t1"], "t1")).toBe(0);
  });

  it.each([
    [0, "0:00.00"],
    [62.999, "1:02.99"],
    [3601.5, "60:01.50"],
  ])("transport time %f → %s", (t, text) => {
    expect(transportTime(t)).toBe(text);
  });

  it("formats loudness", () => {
    expect(lufsText(null)).toBe("—");
    expect(lufsText(-16.04)).toBe("-16.0");
  });
});

describe("seeking and scrubbing", () => {
  it("arrows step by the visible span within the timeline", () => {
    const h = harness();
    h.tr.playhead.value = 10;
    h.tr.step(1, false, 100);
    expect(h.tr.playhead.value).toBeCloseTo(10.4, 9);
    h.tr.step(-1, true, 1);
    expect(h.tr.playhead.value).toBeCloseTo(10.3, 9);
    h.tr.step(1, false, 0.1);
    expect(h.tr.playhead.value).toBeCloseTo(10.305, 9);
    h.tr.playhead.value = 59.99;
    h.tr.step(1, true, 100);
    expect(h.tr.playhead.value).toBe(60);
  });

  it("a one-second scrub sends at most 23 grains, one scrub_end, and leaves the engine at the pointer", () => {
    const h = harness({ sel: { from: 1, to: 2 } });
    h.tr.scrubStart(1);
    expect(h.cleared()).toBe(1);
    for (let ms = 7; ms <= 1000; ms += 7) {
      h.advance(7, true);
      h.tr.scrubMove(1 + ms / 1000);
    }
    h.tr.scrubEnd();
    h.tr.scrubEnd();
    const scrubs = h.calls.filter((c) => c[0] === "scrub");
    expect(scrubs.length).toBeLessThanOrEqual(23);
    expect(scrubs.length).toBeGreaterThan(15);
    expect(scrubs[0]![1]).toEqual({ sec: 1, grainSec: 0.18 });
    expect(h.names().filter((n) => n === "scrub_end")).toHaveLength(1);
    expect(h.calls.at(-1)).toEqual(["seek", { sec: 1.994 }]);
  });

  it("a pointer that stops inside the interval still gets its grain; polls leave a scrubbed playhead alone", async () => {
    const h = harness();
    h.tr.scrubStart(3);
    h.advance(10, true);
    h.tr.scrubMove(3.5);
    expect(h.calls.filter((c) => c[0] === "scrub")).toHaveLength(1);
    h.answer({ position: 3.1, playing: false });
    await h.tr.pollOnce();
    expect(h.tr.playhead.value).toBe(3.5);
    h.advance(40, true);
    expect(h.calls.filter((c) => c[0] === "scrub").at(-1)![1]).toEqual({ sec: 3.5, grainSec: 0.18 });
  });

  it("seeks instead of scrubbing with scrub audio off", () => {
    const h = harness();
    h.store.data.set("mv.scrub", "0");
    h.tr.scrubStart(3);
    h.tr.scrubMove(3.1);
    expect(h.calls).toEqual([
      ["seek", { sec: 3 }],
      ["seek", { sec: 3.1 }],
    ]);
  });

  it("glides between polls at normal speed, capped at the length", async () => {
    const h = harness();
    h.answer({ position: 10, playing: true });
    await h.tr.pollOnce();
    h.advance(250);
    expect(h.tr.glide(60)).toBeCloseTo(10.25, 9);
    expect(h.tr.glide(10.1)).toBe(10.1);
  });
});

describe("a new or opened project", () => {
  it("starts at 0 with the engine told, the meters and loudness of the last one cleared", async () => {
    const h = harness();
    h.answer({ position: 1737, playing: true, peakL: 0.8, peakR: 0.7, lufsI: -14.2, lufsS: -12 });
    await h.tr.pollOnce();
    h.tr.takeTrackMeters([0.5, 0.4]);
    expect(h.tr.meter.value.l).toBe(0.8);
    h.tr.startOver();
    expect(h.tr.playhead.value).toBe(0);
    expect(h.calls.at(-1)).toEqual(["seek", { sec: 0 }]);
    expect(h.tr.meter.value).toEqual({ l: 0, r: 0, pl: 0, pr: 0 });
    expect([h.tr.lufsI.value, h.tr.lufsS.value, h.tr.trackMeters.value]).toEqual([null, null, []]);
    // The core still holds the last project's loudness while paused: it stays off screen until
    // the new project plays and the core measures afresh.
    h.answer({ position: 0, playing: false, peakL: 0, peakR: 0, lufsI: -14.2, lufsS: -12 });
    await h.tr.pollOnce();
    expect([h.tr.lufsI.value, h.tr.lufsS.value]).toEqual([null, null]);
    h.answer({ position: 0.5, playing: true, peakL: 0.3, peakR: 0.3, lufsI: -20.5, lufsS: -19 });
    await h.tr.pollOnce();
    expect([h.tr.lufsI.value, h.tr.lufsS.value]).toEqual([-20.5, -19]);
  });
});

describe("answers from a busy core", () => {
  /**
   * A core that handles calls in the order they are sent, as the real one does on its main
   * thread, and a bridge that hands the answers back only when the test lets it, in any order.
   */
  function lateBridge() {
    setSettingsStoreForTests(memoryStore());
    let position = 0;
    let playing = false;
    const held: { cmd: string; deliver: () => void }[] = [];
    const tr = new Transport({
      invoke: (cmd, args) => {
        if (cmd === "seek") position = (args as { sec: number }).sec;
        const answer =
          cmd === "playback_position"
            ? { position, playing, peakL: 0, peakR: 0, lufsI: null, lufsS: null }
            : null;
        return new Promise((resolve) => held.push({ cmd, deliver: () => resolve(answer) }));
      },
      hasAudio: () => true,
      timeSel: () => null,
      clearTimeSel: () => undefined,
      length: () => 60,
      toast: () => undefined,
      now: () => 0,
      setTimer: () => null,
      clearTimer: () => undefined,
      scrubAudio: () => false,
    });
    /** Hands back the answers to the polls asked so far, in the order given (0 = first asked). */
    const deliverPolls = async (order: number[]) => {
      const polls = held.filter((h) => h.cmd === "playback_position");
      for (const i of order) polls[i]!.deliver();
      await new Promise((r) => setTimeout(r, 0));
    };
    const lane = (t: number) => tr.seekTo(t);
    const ruler = (t: number) => {
      tr.scrubStart(t);
      tr.scrubEnd();
    };
    return {
      tr,
      deliverPolls,
      lane,
      ruler,
      play: () => (playing = true),
      setPosition: (p: number) => (position = p),
    };
  }

  it.each([
    [
      "a poll asked between the two clicks",
      [0],
      (b: ReturnType<typeof lateBridge>, poll: () => void) => {
        b.lane(35.38);
        poll();
        b.ruler(20);
      },
    ],
    [
      "a poll asked before both clicks",
      [0],
      (b: ReturnType<typeof lateBridge>, poll: () => void) => {
        poll();
        b.lane(35.38);
        b.ruler(20);
      },
    ],
    [
      "two polls answered in reverse order",
      [1, 0],
      (b: ReturnType<typeof lateBridge>, poll: () => void) => {
        b.lane(35.38);
        poll();
        b.ruler(20);
        poll();
      },
    ],
  ])("lane then ruler click with %s: the playhead stays where the ruler put it", async (_, order, clicks) => {
    const b = lateBridge();
    const polls: Promise<void>[] = [];
    clicks(b, () => void polls.push(b.tr.pollOnce()));
    await b.deliverPolls(order);
    await Promise.all(polls);
    expect(b.tr.playhead.value).toBe(20);
  });

  it("a poll asked after the last move still carries the playback on", async () => {
    const b = lateBridge();
    b.lane(35.38);
    b.ruler(20);
    b.play();
    b.setPosition(21.5);
    const poll = b.tr.pollOnce();
    await b.deliverPolls([0]);
    await poll;
    expect(b.tr.playhead.value).toBe(21.5);
    expect(b.tr.playing.value).toBe(true);
  });
});
