// Journeys of the mixer and the processing rack through the real window: level changes typed and
// dragged in the mixer, a plug-in added in the rack and switched off, and a track routed to a
// muted bus, each heard on the PulseAudio null sink's monitor (RMS of one second of capture).
import { spawn, spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifacts, languagesAndThemes, ready, showIn, sleep, text, toastReads, writePcm16Wav } from "../lib.mjs";

const tmp = process.env.MORVANE_E2E_TMP;

/** 10 s of a 1 kHz sine at −12 dBFS, stereo 48 kHz. */
function tone(path, seconds = 10, rate = 48000) {
  const frames = seconds * rate;
  const data = Buffer.alloc(frames * 4);
  const amp = Math.round(32767 * 10 ** (-12 / 20));
  for (let i = 0; i < frames; i++) {
    const v = Math.round(amp * Math.sin((2 * Math.PI * 1000 * i) / rate));
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  writePcm16Wav(path, data, 2, rate);
  return path;
}

// The output reaches the sink's monitor about a second after the engine is told (device
// buffering on this machine); every measurement waits that long after the change it checks.
const SETTLE_MS = 2500;

/** The samples of the null sink's monitor while `ms` pass (stereo 16-bit, interleaved). */
function capture(ms) {
  return startCapture(ms).done;
}

/** A capture of `ms` from its first data on; `ready` resolves when the data starts coming. */
function startCapture(ms) {
  let started;
  const ready = new Promise((r) => (started = r));
  const done = new Promise((resolve, reject) => {
    const rec = spawn("parec", ["-d", "test_sink.monitor", "--raw", "--format=s16le", "--channels=2", "--rate=48000", "--latency-msec=20"]);
    const chunks = [];
    rec.stdout.on("data", (d) => {
      if (chunks.length === 0) {
        setTimeout(() => rec.kill(), ms);
        started();
      }
      chunks.push(d);
    });
    rec.on("error", reject);
    rec.on("exit", () => {
      const buf = Buffer.concat(chunks);
      const out = new Float32Array(buf.length >> 1);
      for (let i = 0; i < out.length; i++) out[i] = buf.readInt16LE(i * 2) / 32768;
      resolve(out);
    });
  });
  return { ready, done };
}

/**
 * RMS in dBFS (−200 for silence) of interleaved samples. Ten-millisecond blocks of pure digital
 * silence are dropouts of a loaded machine, not the signal; `skipGaps` leaves them out.
 */
function rmsDb(x, { skipGaps = true, from = 0, to = x.length } = {}) {
  const block = 960;
  let sum = 0;
  let n = 0;
  for (let b = from; b < to; b += block) {
    const end = Math.min(to, b + block);
    let part = 0;
    let zero = true;
    for (let i = b; i < end; i++) {
      part += x[i] * x[i];
      if (x[i] !== 0) zero = false;
    }
    if (skipGaps && zero) continue;
    sum += part;
    n += end - b;
  }
  return n > 0 && sum > 0 ? 10 * Math.log10(sum / n) : -200;
}

/** Waits for a change to reach the sink, then answers the level of the next `ms`. */
async function listen(ms = 1000, opts = {}) {
  await sleep(SETTLE_MS);
  return rmsDb(await capture(ms), opts);
}

const doc = (s) => s.execute(() => window.__MORVANE_SHELL__.doc());
const historyRows = (s) => s.execute(() => window.__MORVANE_TIMELINE__.history().length);
const menu = (s, id) => s.execute((m) => window.__MORVANE_BRIDGE__.invoke("e2e_emit", { event: "menu", payload: JSON.stringify(m) }), id);
async function importTone(s, track = 0) {
  await s.waitFor(() => !!window.__MORVANE_TIMELINE__, { what: "the timeline" });
  const path = tone(join(tmp, `tone-${track}-${Date.now()}.wav`));
  const id = await s.execute((p, tr) => window.__MORVANE_TIMELINE__.importAt(p, 0, tr), path, track);
  await s.waitFor((c) => window.__MORVANE_TIMELINE__.clips().some((l) => l.id === c), { what: "the clip" }, id);
  return id;
}

async function play(s) {
  await s.execute(() => document.activeElement?.blur());
  await s.keys("Space");
  await s.waitFor(() => window.__MORVANE_TIMELINE__.view().playing, { what: "playing" });
}

/** Stop: the transport returns to where play started. */
async function stop(s) {
  await s.execute(() => window.__MORVANE_TIMELINE__.tl.transport.stop());
  await s.waitFor(() => !window.__MORVANE_TIMELINE__.view().playing, { what: "stopped" });
}

async function openMixer(s) {
  await menu(s, "mixer");
  await s.waitFor(() => document.querySelector(".mixer .mx-strip.master"), { what: "the mixer" });
}

/** Types into a field as a user does: click, select all, type, Enter. */
async function typeInto(s, selector, value) {
  await s.click(selector);
  await s.keys("Control+a");
  await s.type(value);
  await s.keys("Enter");
}

/** The centre of an element in window coordinates. */
const centre = (s, selector) =>
  s.execute((q) => {
    const r = document.querySelector(q).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector);

/**
 * Presses at (x, y), moves up by `up` px, holds for `holdMs`, presses Escape while still holding,
 * then releases: one WebDriver action chain, so the journey can listen while it runs.
 */
function holdDragThenEscape(s, x, y, up, holdMs) {
  const pointer = [
    { type: "pointerMove", duration: 0, x: Math.round(x), y: Math.round(y) },
    { type: "pointerDown", button: 0 },
  ];
  for (let i = 1; i <= 10; i++) pointer.push({ type: "pointerMove", duration: 16, x: Math.round(x), y: Math.round(y - (up * i) / 10) });
  pointer.push({ type: "pause", duration: holdMs });
  pointer.push({ type: "pause", duration: 0 });
  pointer.push({ type: "pause", duration: 0 });
  pointer.push({ type: "pointerUp", button: 0 });
  const keys = pointer.map(() => ({ type: "pause", duration: 0 }));
  keys[keys.length - 3] = { type: "keyDown", value: "\uE00C" };
  keys[keys.length - 2] = { type: "keyUp", value: "\uE00C" };
  return s.cmd("POST", "/actions", {
    actions: [
      { type: "key", id: "keyboard", actions: keys },
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: pointer },
    ],
  });
}

/**
 * Presses at (x, y), moves by (dx, 0) and holds for `holdMs` before releasing: one action chain,
 * so the journey can look at the window while the button is still down.
 */
function holdDrag(s, x, y, dx, holdMs) {
  const actions = [
    { type: "pointerMove", duration: 0, x: Math.round(x), y: Math.round(y) },
    { type: "pointerDown", button: 0 },
  ];
  for (let i = 1; i <= 10; i++) actions.push({ type: "pointerMove", duration: 16, x: Math.round(x + (dx * i) / 10), y: Math.round(y) });
  actions.push({ type: "pause", duration: holdMs });
  actions.push({ type: "pointerUp", button: 0 });
  return s
    .cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] })
    .then(() => s.cmd("DELETE", "/actions"));
}

/** The window rectangle of the first element `selector` finds. */
const rectOf = (s, selector) => s.execute((q) => document.querySelector(q)?.getBoundingClientRect().toJSON() ?? null, selector);

/** A tone on track 1 with a song beat of 120 BPM, two DJ spans (an entry at its start and Echo out at its end), seen whole. */
async function clipWithSpans(s) {
  await importTone(s);
  await s.execute(() => {
    const core = window.__MORVANE_TIMELINE__.tl.core;
    core.edit((d) => ({ ...d, tracks: d.tracks.map((t, i) => (i ? t : { ...t, clips: t.clips.map((c) => ({ ...c, detectedBpm: 120 })) })) }));
  });
  await s.execute(() => window.__MORVANE_TIMELINE__.tl.view.fitRange(0, 12));
  await sleep(300);
  const clip = (await s.execute(() => window.__MORVANE_TIMELINE__.clips()))[0];
  await s.drag(clip.x + clip.w / 2, clip.y + 30, clip.x + clip.w / 2, clip.y + 30, 1);
  for (const preset of ["echo", "filterInUp"]) {
    await menu(s, "dj-fx");
    await s.waitFor((p) => document.querySelector(`.fx-palette [data-preset=${p}]`), { what: "the palette" }, preset);
    await s.click(`.fx-palette [data-preset=${preset}]`);
    await s.waitFor((p) => !document.querySelector(".fx-palette") && document.querySelector(`.fx-region[data-kind=${p === "echo" ? "echo" : "filter"}]`), { what: `the ${preset} span`, timeout: 30000 }, preset);
  }
  await sleep(300);
  return (await s.execute(() => window.__MORVANE_TIMELINE__.clips()))[0];
}

const near = (got, want, tol, what) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got.toFixed(2)} dB, want ${want} ± ${tol}`);

export const journeys = {
  async "mixer: a typed -6 is heard 6 dB lower; a fader drag is heard before release and Escape restores it"(s) {
    await ready(s);
    await importTone(s);
    await openMixer(s);
    const d0 = await doc(s);
    const t1 = d0.tracks[0].id;
    const strip = `.mx-strip[data-track="${t1}"]`;
    assert.equal(await s.execute(() => document.querySelectorAll(".mixer .mx-strip").length), 4, "three tracks and the master");

    await play(s);
    const base = await listen();
    assert.ok(base > -20 && base < -10, `the tone plays at about -15 dBFS RMS (${base.toFixed(2)})`);

    await typeInto(s, `${strip} .mx-db`, "-6");
    await s.waitFor((id) => Math.abs(window.__MORVANE_SHELL__.doc().tracks.find((t) => t.id === id).vol - 0.501) < 0.001, { what: "vol 0.501" }, t1);
    assert.equal(await s.execute((q) => document.querySelector(q).value, `${strip} .mx-db`), "-6.0");
    const typed = await listen();
    near(typed - base, -6, 0.2, "-6 typed in the dB field");
    await stop(s);

    // Hold a 75 px upward drag: from 0.501 the preview is 1.501, heard before the release.
    await play(s);
    const rows = await historyRows(s);
    const knob = await centre(s, `${strip} .mx-fader-knob`);
    const drag = holdDragThenEscape(s, knob.x, knob.y, 75, 3500);
    const held = await listen();
    assert.ok(await s.execute(() => !!document.querySelector(".mx-fader:focus")), "the drag still holds the fader");
    await drag;
    near(held - typed, 20 * Math.log10(1.501 / 0.501), 0.3, "the held fader");
    const escaped = await listen();
    near(escaped - typed, 0, 0.2, "after Escape");
    const after = await doc(s);
    assert.ok(Math.abs(after.tracks[0].vol - 0.501) < 0.001, `vol stays ${after.tracks[0].vol}`);
    assert.equal(await historyRows(s), rows, "Escape adds no undo step");
    await stop(s);

    // The dB field's other forms, and the pan field.
    await typeInto(s, `${strip} .mx-db`, "+12");
    await s.waitFor((id) => window.__MORVANE_SHELL__.doc().tracks.find((t) => t.id === id).vol === 2, { what: "vol 2" }, t1);
    await typeInto(s, `${strip} .mx-db`, "abc");
    await sleep(100);
    assert.equal((await doc(s)).tracks[0].vol, 2, "abc changes nothing");
    await typeInto(s, `${strip} .mx-pan-text`, "30L");
    await s.waitFor((id) => Math.abs(window.__MORVANE_SHELL__.doc().tracks.find((t) => t.id === id).pan + 0.3) < 1e-9, { what: "pan -0.3" }, t1);
    assert.equal(await s.execute((q) => document.querySelector(q).value, `${strip} .mx-pan-text`), "L30");
  },

  async "mixer: new buses, a track routed to a muted bus is silent, removing the bus undoes in one step"(s) {
    await ready(s);
    await importTone(s);
    await openMixer(s);
    const t1 = (await doc(s)).tracks[0].id;
    const strip = `.mx-strip[data-track="${t1}"]`;
    await s.click(".mx-add-bus");
    await s.click(".mx-add-bus");
    await s.waitFor(() => document.querySelectorAll(".mx-strip.bus").length === 2, { what: "two bus strips" });
    const buses = (await doc(s)).buses;
    assert.deepEqual(
      buses.map((b) => [b.name, b.color]),
      [
        [await text(s, "mixer.busName", { n: 1 }), "#6fd6c7"],
        [await text(s, "mixer.busName", { n: 2 }), "#9a8ed0"],
      ],
    );
    const bus = buses[0].id;

    // Route the track to Bus 1, send to it, mute the bus: nothing is heard.
    await s.execute(
      (q, b) => {
        const sel = document.querySelector(q);
        sel.value = b;
        sel.dispatchEvent(new Event("change", { bubbles: true }));
      },
      `${strip} .mx-route`,
      bus,
    );
    await typeInto(s, `${strip} .mx-send .mx-send-db`, "-6");
    await s.click(`.mx-strip[data-bus="${bus}"] .mx-btn.mute`);
    await s.waitFor((b) => window.__MORVANE_SHELL__.doc().buses.find((x) => x.id === b).mute, { what: "bus muted" }, bus);
    const routed = (await doc(s)).tracks[0];
    assert.equal(routed.outputBusId, bus);
    assert.equal(routed.sends.length, 1);
    assert.equal(routed.sends[0].busId, bus);
    assert.ok(routed.sends[0].enabled && Math.abs(routed.sends[0].gain - 0.501) < 0.001, JSON.stringify(routed.sends));
    await play(s);
    const silent = await listen(1000, { skipGaps: false });
    assert.ok(silent < -90, `a track on a muted bus is silent (${silent.toFixed(1)} dBFS)`);
    await s.click(`.mx-strip[data-bus="${bus}"] .mx-btn.mute`);
    const heard = await listen();
    assert.ok(heard > -25, `unmuted, the bus is heard (${heard.toFixed(1)} dBFS)`);
    await stop(s);

    // RV on, room size changed, off, on again: room size 0.6.
    const rv = `.mx-strip[data-bus="${bus}"] .mx-btn.rv`;
    await s.click(rv);
    await s.execute((b) => {
      const c = window.__MORVANE_TIMELINE__.tl.core;
      c.edit((d) => ({ ...d, buses: d.buses.map((x) => (x.id === b ? { ...x, reverb: { ...x.reverb, roomsize: 0.9 } } : x)) }));
    }, bus);
    await s.click(rv);
    await s.click(rv);
    await s.waitFor((b) => window.__MORVANE_SHELL__.doc().buses.find((x) => x.id === b).reverb?.roomsize === 0.6 && window.__MORVANE_SHELL__.doc().buses.find((x) => x.id === b).reverb.enabled, { what: "RV back at 0.6" }, bus);

    // Removing the bus leaves the track on the master without the send; one undo restores all.
    await s.click(`.mx-strip[data-bus="${bus}"] .mx-remove`);
    await s.waitFor(() => document.querySelectorAll(".mx-strip.bus").length === 1, { what: "one bus left" });
    const removed = (await doc(s)).tracks[0];
    assert.equal(removed.outputBusId, undefined);
    assert.deepEqual(removed.sends, []);
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+z");
    await s.waitFor(() => document.querySelectorAll(".mx-strip.bus").length === 2, { what: "the bus back" });
    const back = (await doc(s)).tracks[0];
    assert.equal(back.outputBusId, bus);
    assert.equal(back.sends.length, 1);

    // The close button closes the mixer.
    await s.click(".mx-close");
    await s.waitFor(() => !document.querySelector(".mixer"), { what: "the mixer closed" });
  },

  async "rack: the picker lists plug-ins, balance with trim -6 dB is heard 6 dB lower, its power switch restores it"(s) {
    await ready(s);
    await importTone(s);
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+e");
    await s.waitFor(() => document.querySelector(".rack .rack-add"), { what: "the rack" });
    await s.click(".rack .rack-add");
    await s.waitFor(() => document.querySelectorAll(".rack-unit").length > 5, { what: "the installed plug-ins", timeout: 30000 });
    const listed = await s.execute(() =>
      [...document.querySelectorAll(".rack-unit")].map((b) => ({ name: b.querySelector(".rack-unit-name").textContent, disabled: b.disabled, tag: b.querySelector(".rack-unit-vendor").textContent })),
    );
    assert.ok(listed.some((u) => u.disabled), "a plug-in that cannot be hosted is disabled");
    assert.ok(listed.every((u) => u.tag.endsWith("· LV2")));
    await s.type("balance");
    await s.waitFor(() => [...document.querySelectorAll(".rack-unit")].every((b) => /balance/i.test(b.textContent)), { what: "the search narrows" });
    const narrowed = await s.execute(() => [...document.querySelectorAll(".rack-unit-name")].map((e) => e.textContent));
    assert.ok(narrowed.includes("Stereo Balance Control"), narrowed.join(", "));
    assert.ok(narrowed.length < listed.length);
    await s.execute(() => {
      const b = [...document.querySelectorAll(".rack-unit")].find((e) => e.textContent.includes("Stereo Balance Control"));
      b.setAttribute("data-e2e-pick", "");
    });
    await s.click("[data-e2e-pick]");
    await s.waitFor(() => document.querySelector(".plugin-slot .rack-param"), { what: "the parameter panel" });
    const slot = (await doc(s)).tracks[0].pluginSlots[0];
    assert.equal(slot.id, `${(await doc(s)).tracks[0].id}-au-1`);

    await play(s);
    const base = await listen();
    const trim = await s.execute(() => {
      const row = [...document.querySelectorAll(".rack-param")].find((r) => r.textContent.includes("Trim"));
      row.querySelector(".rack-param-num").setAttribute("data-e2e-trim", "");
      return row.textContent;
    });
    assert.match(trim, /Trim/);
    await typeInto(s, "[data-e2e-trim]", "-6");
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().tracks[0].pluginSlots[0].parameters["0"] === -6, { what: "trim -6 stored" });
    const trimmed = await listen();
    near(trimmed - base, -6, 0.2, "balance with trim -6 dB");

    // The tone is 10 s long: the switch is heard on a second play.
    await stop(s);
    await s.click(".plugin-slot .slot-power");
    await s.waitFor(() => !window.__MORVANE_SHELL__.doc().tracks[0].pluginSlots[0].enabled, { what: "switched off" });
    assert.equal(await s.execute(() => document.querySelector(".plugin-slot .slot-state").textContent), await text(s, "common.off"));
    await play(s);
    const bypassed = await listen();
    near(bypassed - base, 0, 0.2, "the power switch off");
    await stop(s);
  },

  async "rack: a plug-in removed and brought back by undo, removed by redo and back again is heard as it was added"(s) {
    await ready(s);
    await importTone(s);
    await play(s);
    const base = await listen();
    await stop(s);
    // Exports seconds 2 to 4 of the mix and answers their RMS level as FFmpeg's astats reads it.
    const exported = async (name) => {
      const path = join(tmp, `${name}-${Date.now()}.wav`);
      await s.execute((p) => {
        const bridge = window.__MORVANE_BRIDGE__;
        const request = { format: "WAV", sampleRate: 48000, path: p, writeReport: false, rangeStart: 2, rangeEnd: 4 };
        return bridge.invoke("export_audio", { request, channel: new bridge.Channel() });
      }, path);
      const run = spawnSync("ffmpeg", ["-hide_banner", "-nostats", "-i", path, "-af", "astats=measure_perchannel=none", "-f", "null", "-"], { encoding: "utf8" });
      const m = /RMS level dB: (-?[\d.]+)/.exec(run.stderr);
      assert.ok(m, `astats read the export: ${run.stderr.slice(-400)}`);
      return Number(m[1]);
    };
    const exportedBase = await exported("dry");
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+e");
    await s.waitFor(() => document.querySelector(".rack .rack-add"), { what: "the rack" });
    await s.click(".rack .rack-add");
    await s.waitFor(() => document.querySelectorAll(".rack-unit").length > 5, { what: "the installed plug-ins", timeout: 30000 });
    await s.execute(() => {
      const b = [...document.querySelectorAll(".rack-unit")].find((e) => e.textContent.includes("Stereo Balance Control"));
      b.setAttribute("data-e2e-pick", "");
    });
    await s.click("[data-e2e-pick]");
    await s.waitFor(() => document.querySelector(".plugin-slot .rack-param"), { what: "the parameter panel" });
    // An LV2 plug-in is recorded as one.
    assert.equal((await doc(s)).tracks[0].pluginSlots[0].kind, "lv2");
    await s.execute(() => {
      const row = [...document.querySelectorAll(".rack-param")].find((r) => r.textContent.includes("Trim"));
      row.querySelector(".rack-param-num").setAttribute("data-e2e-trim", "");
    });
    await typeInto(s, "[data-e2e-trim]", "-10");
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().tracks[0].pluginSlots[0].parameters["0"] === -10, { what: "trim -10 stored" });

    const heard = async (what, want) => {
      await play(s);
      const level = await listen();
      await stop(s);
      near(level - base, want, 0.3, what);
      near((await exported(what.replace(/[^a-z0-9]+/gi, "-"))) - exportedBase, want, 0.1, `${what} (export)`);
    };
    const slots = (n, what) => s.waitFor((k) => (window.__MORVANE_SHELL__.doc().tracks[0].pluginSlots ?? []).length === k, { what }, n);
    await heard("added, trim -10 dB", -10);
    const remove = await text(s, "rack.removeEffect");
    await s.execute((label) => {
      [...document.querySelectorAll(".plugin-slot .slot-btn")].find((b) => b.getAttribute("aria-label") === label).setAttribute("data-e2e-remove", "");
    }, remove);
    await s.click("[data-e2e-remove]");
    await slots(0, "the plug-in removed");
    await heard("removed", 0);
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+z");
    await slots(1, "the plug-in back after undo");
    await heard("brought back by undo", -10);
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+Shift+z");
    await slots(0, "the plug-in removed again by redo");
    await heard("removed by redo", 0);
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+z");
    await slots(1, "the plug-in back again");
    await heard("back again", -10);
  },

  async "dj: Underwater from the palette at the clip's end leaves its last 0.5 s at least 20 dB below the start"(s) {
    await ready(s);
    const id = await importTone(s);
    const clip = await s.waitFor((c) => window.__MORVANE_TIMELINE__.clips().find((l) => l.id === c && l.w > 20), { what: "the clip on screen" }, id);
    await s.drag(clip.x + 40, clip.y + clip.h / 2, clip.x + 40, clip.y + clip.h / 2, 1);
    await s.waitFor((c) => window.__MORVANE_TIMELINE__.tl.interaction.selection.peek().includes(c), { what: "the clip selected" }, id);

    // Plays the clip once and compares its last half second with its start, found from the
    // onset of the sound in the capture (so the output's delay does not matter).
    const listen = async () => {
      // What the last play left in the device's buffer drains first.
      await sleep(SETTLE_MS);
      const recording = startCapture(14000);
      await recording.ready;
      await sleep(300);
      await play(s);
      const raw = await recording.done;
      await stop(s);
      let onset = 0;
      while (onset < raw.length && Math.abs(raw[onset]) < 0.01) onset++;
      assert.ok(onset > 0.2 * 96000, `the capture starts in silence (onset ${onset})`);
      // Dropouts of a loaded machine come as blocks of digital silence that push the rest
      // later; the clip's own time is the capture with them taken out.
      const kept = [];
      for (let b = onset; b < raw.length; b += 960) {
        const block = raw.subarray(b, Math.min(raw.length, b + 960));
        if (block.some((v) => v !== 0)) kept.push(block);
      }
      const x = new Float32Array(kept.reduce((n, b) => n + b.length, 0));
      kept.reduce((at, b) => (x.set(b, at), at + b.length), 0);
      onset = 0;
      const at = (sec) => Math.min(x.length, onset + 2 * Math.round(sec * 48000));
      assert.ok(at(9.95) < x.length, "the capture holds the whole clip");
      const bins = [];
      for (let t = 0; t < 10; t += 0.5) bins.push(`${t}s ${rmsDb(x, { from: at(t), to: at(t + 0.5) }).toFixed(1)}`);
      return { db: rmsDb(x, { from: at(9.45), to: at(9.95) }) - rmsDb(x, { from: at(0.2), to: at(1.0) }), bins: bins.join(", ") };
    };
    const plain = await listen();
    assert.ok(Math.abs(plain.db) < 1, `without the effect the end is as loud as the start (${plain.bins})`);

    await menu(s, "dj-fx");
    await s.waitFor(() => document.querySelector(".fx-palette [data-preset=filterDown]"), { what: "the palette" });
    if (process.env.MORVANE_E2E_SHOTS) writeFileSync(join(artifacts, "djfx-palette.png"), await s.screenshot());
    await s.click(".fx-palette [data-preset=filterDown]");
    await s.waitFor(() => !document.querySelector(".fx-palette") && window.__MORVANE_SHELL__.doc().tracks[0].clips[0].fx?.length === 1, {
      what: "the span added",
      timeout: 30000,
    });
    const span = (await doc(s)).tracks[0].clips[0].fx[0];
    assert.equal(span.kind, "filter");
    assert.equal(span.up, false);
    assert.ok(Math.abs(span.start + span.dur - 10) < 1e-6, `the span ends at the clip's end (${span.start} + ${span.dur})`);
    const underwater = await listen();
    assert.ok(underwater.db <= -20, `the last 0.5 s is ${underwater.db.toFixed(1)} dB against the start (${underwater.bins})`);

    // On the lanes: the span shows its name; a double-click opens its panel, whose amount
    // slider changes only the amount; muting the clip marks it silent and takes it out of the
    // edit graph.
    const name = await text(s, "djfx.preset.filterDown");
    await s.execute(() => window.__MORVANE_TIMELINE__.tl.view.fitRange(0, 12));
    await sleep(300);
    const region = await s.waitFor((n) => {
      const el = document.querySelector(".fx-region");
      return el && el.textContent.includes(n) && el.getBoundingClientRect().toJSON();
    }, { what: "the span on the lanes" }, name);
    await s.cmd("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", duration: 0, x: Math.round(region.left + 20), y: Math.round(region.top + 8) },
            { type: "pointerDown", button: 0 },
            { type: "pointerUp", button: 0 },
            { type: "pointerDown", button: 0 },
            { type: "pointerUp", button: 0 },
          ],
        },
      ],
    });
    await s.cmd("DELETE", "/actions");
    await s.waitFor(() => document.querySelector(".fx-editor input[type=range]"), { what: "the span panel" });
    await sleep(300);
    if (process.env.MORVANE_E2E_SHOTS) writeFileSync(join(artifacts, "djfx-span-panel.png"), await s.screenshot());
    const before = (await doc(s)).tracks[0].clips[0].fx[0];
    await s.execute(() => {
      const r = document.querySelector(".fx-editor input[type=range]");
      r.value = "0.4";
      r.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().tracks[0].clips[0].fx[0].amount === 0.4, { what: "amount 0.4" });
    const changed = (await doc(s)).tracks[0].clips[0].fx[0];
    assert.deepEqual([changed.start, changed.dur], [before.start, before.dur]);
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".fx-editor"), { what: "the panel closed" });
    // Dragging the span's body 120 px to the left moves it earlier on its clip, one undo step.
    const span0 = (await doc(s)).tracks[0].clips[0].fx[0];
    const box = await s.execute(() => document.querySelector(".fx-region").getBoundingClientRect().toJSON());
    const zoom = await s.execute(() => window.__MORVANE_TIMELINE__.tl.view.zoom.peek());
    await s.drag(box.left + box.width / 2, box.top + 8, box.left + box.width / 2 - 120, box.top + 8, 12);
    await s.waitFor((st) => window.__MORVANE_SHELL__.doc().tracks[0].clips[0].fx[0].start < st - 0.5, { what: "the span moved" }, span0.start);
    const span1 = (await doc(s)).tracks[0].clips[0].fx[0];
    assert.ok(Math.abs(span0.start - span1.start - 120 / zoom) < 0.6, `moved by ${span0.start - span1.start} s`);
    assert.equal((await s.execute(() => window.__MORVANE_TIMELINE__.history())).at(-1), "history.djfx");
    // The span menu on a right-click: "one bar past the clip" is only for time-warping kinds.
    await s.cmd("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", duration: 0, x: Math.round(region.left + 20), y: Math.round(region.top + 8) },
            { type: "pointerDown", button: 2 },
            { type: "pointerUp", button: 2 },
          ],
        },
      ],
    });
    await s.cmd("DELETE", "/actions");
    const items = await s.waitFor(() => {
      const m = document.querySelector(".fx-menu");
      return m && [...m.querySelectorAll(".menu-item")].map((b) => b.disabled);
    }, { what: "the span menu" });
    assert.deepEqual(items, [false, false, true, false]);
    await sleep(200);
    if (process.env.MORVANE_E2E_SHOTS) writeFileSync(join(artifacts, "djfx-span-menu.png"), await s.screenshot());
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".fx-menu"), { what: "the menu closed" });
    await s.execute(() => {
      const c = window.__MORVANE_TIMELINE__.tl.core;
      c.edit((d) => ({ ...d, tracks: d.tracks.map((t, i) => (i ? t : { ...t, clips: t.clips.map((cl) => ({ ...cl, muted: true })) })) }));
    });
    const silentTag = await text(s, "djfx.silentTag");
    await s.waitFor((w) => document.querySelector(".fx-region.silent")?.textContent.includes(w), { what: "the span marked silent" }, silentTag);
    await sleep(300);
    if (process.env.MORVANE_E2E_SHOTS) writeFileSync(join(artifacts, "djfx-span-silent.png"), await s.screenshot());
    await s.execute(() => window.__MORVANE_TIMELINE__.tl.core.sender.settle());
    const sent = await s.execute(() => window.__MORVANE_TIMELINE__.tl.core.sender.lastSent);
    assert.equal(JSON.parse(sent).tracks[0].fx.length, 0, "a muted clip's spans leave the edit graph");

    // Delete on a selected span removes the span, not its clip.
    await s.execute(() => document.activeElement?.blur());
    // The span takes the pointer in its usable parts (not in the hole at the clip's end).
    await s.click(".fx-region .fx-hit");
    await s.waitFor(() => !!document.querySelector(".fx-region.selected"), { what: "the span selected" });
    await s.keys("Delete");
    await s.waitFor(() => (window.__MORVANE_SHELL__.doc().tracks[0].clips[0]?.fx?.length ?? 0) === 0, { what: "the span deleted" });
    assert.equal((await doc(s)).tracks[0].clips.length, 1, "the clip stays");
  },

  async "mixer: the transport's write button draws a header fader move into the volume curve while playing"(s) {
    await ready(s);
    await importTone(s);
    const t1 = (await doc(s)).tracks[0].id;
    const head = `.trk-head[data-track="${t1}"]`;
    const write = '[data-testid="automation-write"]';
    const pressed = () => s.execute((q) => document.querySelector(q).getAttribute("aria-pressed"), write);
    assert.equal(await pressed(), "false", "writing is off when the page opens");
    await s.click(write);
    await toastReads(s, await text(s, "transport.writeOn"));
    assert.equal(await pressed(), "true");

    // Stopped, the fader still sets the level.
    let knob = await centre(s, `${head} .trk-fader .knob`);
    await s.drag(knob.x, knob.y, knob.x + 30, knob.y, 6);
    await s.waitFor(() => Math.abs(window.__MORVANE_SHELL__.doc().tracks[0].vol - 1.2) < 0.02, { what: "vol 1.2 while stopped" });
    assert.equal((await doc(s)).tracks[0].volPoints, undefined);
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+z");
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().tracks[0].vol === 1, { what: "undone" });

    // Playing, a 75 px drag (1 → 1.5) is written at the playhead and the fader stays at 1.
    await play(s);
    await sleep(800);
    const meter = await s.execute((q) => {
      const m = document.querySelector(`${q} [data-testid="track-level"]`);
      return { h: m.getBoundingClientRect().height, fill: m.firstElementChild.style.transform };
    }, head);
    assert.equal(meter.h, 30, "the mini meter is 30 px high");
    assert.notEqual(meter.fill, "scaleY(0)", "the mini meter moves while playing");
    knob = await centre(s, `${head} .trk-fader .knob`);
    await s.drag(knob.x, knob.y, knob.x + 75, knob.y, 10);
    await toastReads(s, await text(s, "transport.writeWritten"));
    const written = (await doc(s)).tracks[0];
    await stop(s);
    assert.equal(written.vol, 1, "the fader stays at the track's base level");
    assert.equal(written.volPoints.length, 1, JSON.stringify(written.volPoints));
    assert.ok(Math.abs(written.volPoints[0].v - 1.5) < 0.02 && written.volPoints[0].t > 0.5, JSON.stringify(written.volPoints));
    const stopped = await s.execute((q) => document.querySelector(`${q} [data-testid="track-level"] span`).style.transform, head);
    assert.equal(stopped, "scaleY(0)", "stopped, the mini meter is empty");

    // The header's curve button shows the written point on the volume lane.
    await s.click(`${head} [data-testid="track-automation"]`);
    await s.waitFor(() => document.querySelectorAll('[data-testid="automation-lane"] .auto-point').length === 1, { what: "the written point on the lane" });
    if (process.env.MORVANE_E2E_SHOTS) writeFileSync(join(artifacts, "mixer-automation-write.png"), await s.screenshot());
    await s.click(write);
    await toastReads(s, await text(s, "transport.writeOff"));
    assert.equal(await pressed(), "false");
  },

  async "djfx: spans let the trim handles through, tick the song's beats, lift the gain knob and follow a clip drag"(s) {
    await ready(s);
    const clip = await clipWithSpans(s);
    const echo = await rectOf(s, ".fx-region[data-kind=echo]");
    const entry = await rectOf(s, ".fx-region[data-kind=filter]");
    const zoom = await s.execute(() => window.__MORVANE_TIMELINE__.tl.view.zoom.peek());

    // The echo ends at the clip's end: 3 px inside it the pointer reaches the clip, and a drag
    // there trims the clip's end instead of moving the span.
    assert.ok(Math.abs(echo.right - (clip.x + clip.w)) < 2, `the echo ends at the clip's end (${echo.right} vs ${clip.x + clip.w})`);
    const through = await s.execute((x, y) => !document.elementFromPoint(x, y).closest(".fx-region"), echo.right - 3, echo.top + 8);
    assert.ok(through, "the span lets the pointer through at the clip's edge");
    const rows = await historyRows(s);
    await s.drag(echo.right - 3, echo.top + 8, echo.right - 63, echo.top + 8, 10);
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().tracks[0].clips[0].dur < 9.5, { what: "the clip's end trimmed" });
    const trimmed = (await doc(s)).tracks[0].clips[0];
    assert.ok(Math.abs(10 - trimmed.dur - 60 / zoom) < 0.25, `trimmed by ${10 - trimmed.dur} s at ${zoom} px/s`);
    assert.equal(await historyRows(s), rows + 1);
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+z");
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().tracks[0].clips[0].dur === 10, { what: "the trim undone" });
    await sleep(300);

    // Beat ticks every song beat; the gain knob sits above the entry span's row.
    const ticks = await s.execute(() => getComputedStyle(document.querySelector(".fx-region[data-kind=echo] .fx-ticks")).backgroundSize);
    // The song beat: the source's beat analysis when it found a tempo, else the clip's 120 BPM.
    const beat = await s.execute(() => {
      const tl = window.__MORVANE_TIMELINE__.tl;
      const c = tl.core.doc.peek().tracks[0].clips[0];
      const a = tl.core.analyses.peek()[c.sourceId];
      return a && a.bpm > 0 ? 60 / a.bpm : 60 / c.detectedBpm;
    });
    assert.ok(Math.abs(parseFloat(ticks) - beat * zoom) < 0.5, `ticks every ${ticks} at ${zoom} px/s, beat ${beat} s`);
    const knob = await rectOf(s, '[data-testid="gain-knob"]');
    assert.ok(knob.left < entry.right && knob.right > entry.left, "the knob lies over the entry span's columns");
    assert.ok(knob.bottom <= entry.top, `the knob (bottom ${knob.bottom}) clears the span row (top ${entry.top})`);

    // Held in the middle of a clip drag, both spans have moved with the clip's preview; after
    // the release they stay where the clip landed.
    const drag = holdDrag(s, clip.x + clip.w / 2, clip.y + 30, 90, 1500);
    await sleep(900);
    const held = await s.execute(() => ({
      dx: window.__MORVANE_TIMELINE__.tl.interaction.dragOffset.peek()?.dx ?? null,
      echo: document.querySelector(".fx-region[data-kind=echo]").getBoundingClientRect().left,
      start: window.__MORVANE_SHELL__.doc().tracks[0].clips[0].start,
    }));
    assert.ok(held.dx !== null && held.dx > 40, `the clip is being dragged (dx ${held.dx})`);
    assert.ok(Math.abs(held.echo - echo.left - held.dx) < 1.5, `the span follows the preview (${held.echo - echo.left} vs ${held.dx})`);
    assert.equal(held.start, 0, "the document is unchanged while dragging");
    if (process.env.MORVANE_E2E_SHOTS) writeFileSync(join(artifacts, "djfx-spans-follow.png"), await s.screenshot());
    await drag;
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().tracks[0].clips[0].start > 0.3, { what: "the clip moved" });
    await sleep(300);
    const landed = await rectOf(s, ".fx-region[data-kind=echo]");
    assert.ok(Math.abs(landed.left - (echo.left + held.dx)) < 2, `the span stays with the clip (${landed.left - echo.left})`);
  },

  // The transport's write button, the headers' mini meters while playing and DJ spans with ticks
  // and the lifted gain knob, in each language and theme. Only with MORVANE_E2E_SHOTS.
  async "screenshots of the write button, mini meters and DJ spans"(s) {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    for (const [lang, theme] of languagesAndThemes) {
      await showIn(s, lang, theme);
      await clipWithSpans(s);
      await s.click('[data-testid="automation-write"]');
      await play(s);
      await sleep(1200);
      writeFileSync(join(artifacts, `mixer2-${theme}-${lang}.png`), await s.screenshot());
      await stop(s);
      await s.click('[data-testid="automation-write"]');
    }
    await s.execute(() => { localStorage.removeItem("mv.theme"); localStorage.removeItem("mv.lang"); });
  },

  // Pictures of the mixer and the rack in each theme and language, for a person to look at. Runs
  // only when MORVANE_E2E_SHOTS is set.
  async "screenshots of the mixer and the rack"(s) {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    for (const [theme, lang] of [["skymning", "sv"], ["vinter", "en"], ["natt", "sv"], ["natt", "en"]]) {
      await ready(s);
      await s.execute((th, l) => { localStorage.setItem("mv.theme", th); localStorage.setItem("mv.lang", l); }, theme, lang);
      await s.refresh();
      await ready(s);
      await importTone(s);
      await openMixer(s);
      await s.click(".mx-add-bus");
      await s.execute(() => document.activeElement?.blur());
      await s.keys("Control+e");
      await s.waitFor(() => document.querySelector(".rack .rack-add"), { what: "the rack" });
      await s.click(".rack .rack-add");
      await s.waitFor(() => document.querySelectorAll(".rack-unit").length > 5, { what: "the plug-ins", timeout: 30000 });
      await s.type("x42");
      await sleep(200);
      writeFileSync(join(artifacts, `mixer-picker-${theme}-${lang}.png`), await s.screenshot());
      await s.click(".rack .rack-add");
      await s.execute(() => {
        const mod = document.querySelector('.rack-module[data-module="comp"]');
        mod.querySelector(".mod-title").click();
        document.querySelector('.rack-module[data-module="eq"] .mod-title').click();
      });
      await sleep(100);
      await s.execute(() => {
        document.querySelector('.rack-module[data-module="comp"] .mod-adv')?.click();
        document.querySelector('.rack-module[data-module="eq"]').scrollIntoView();
      });
      await sleep(200);
      writeFileSync(join(artifacts, `mixer-rack-${theme}-${lang}.png`), await s.screenshot());
      const clip = (await s.execute(() => window.__MORVANE_TIMELINE__.clips()))[0];
      await s.drag(clip.x + 30, clip.y + clip.h / 2, clip.x + 30, clip.y + clip.h / 2, 1);
      await menu(s, "dj-fx");
      await s.waitFor(() => document.querySelector(".fx-palette [data-preset]"), { what: "the palette" });
      await sleep(200);
      writeFileSync(join(artifacts, `djfx-palette-${theme}-${lang}.png`), await s.screenshot());
      await s.keys("Escape");
    }
    await s.execute(() => { localStorage.removeItem("mv.theme"); localStorage.removeItem("mv.lang"); });
  },
};
