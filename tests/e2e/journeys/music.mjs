// Journeys of the tempo tools, the transition lens and the spectral view in both languages: a
// click track's tempo read from the music bar ("Tempo: 120 BPM", the grid on with AUTO), the
// clip stretched to 100 BPM in the clip-tempo dialog (1.2 times as long), reverted, and stretched
// by dragging its edge with Ctrl; two click tracks selected with the pointer lined up beat on
// beat in the lens; a click painted over in the spectral view and attenuated, the repaired clip
// playing. The clip menus are another view's
// part: until they carry the tempo entries the journeys open the dialog and revert through the
// tempo tools' test hook.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifacts, gesture, ready, runCommand, sleep, text, toastReads, writePcm16Wav } from "../lib.mjs";

const tmp = () => process.env.MORVANE_E2E_TMP;

/** A mono 16-bit click track: a 6 ms 2 kHz burst on each beat, the first at `first` seconds. */
function writeClickTrack(path, { bpm, seconds, first = 0, rate = 48000, level = 0.8 }) {
  const frames = Math.round(seconds * rate);
  const samples = new Float64Array(frames);
  const beat = 60 / bpm;
  for (let t = first; t < seconds; t += beat) {
    const at = Math.round(t * rate);
    const len = Math.round(0.006 * rate);
    for (let i = 0; i < len && at + i < frames; i++) {
      samples[at + i] += level * Math.sin((2 * Math.PI * 2000 * i) / rate) * Math.exp(-i / (0.0015 * rate));
    }
  }
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(32767 * Math.max(-1, Math.min(1, samples[i]))), i * 2);
  writePcm16Wav(path, data, 1, rate);
}

/** A quiet 300 Hz tone with one loud click at `clickAt` seconds. */
function writeToneWithClick(path, seconds, clickAt, rate = 48000) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  const c = Math.round(clickAt * rate);
  for (let i = 0; i < frames; i++) {
    let v = 0.1 * Math.sin((2 * Math.PI * 300 * i) / rate);
    if (i >= c && i < c + 96) v += 0.85 * (i % 2 === 0 ? 1 : -1) * Math.exp(-(i - c) / 24);
    data.writeInt16LE(Math.round(32767 * Math.max(-1, Math.min(1, v))), i * 2);
  }
  writePcm16Wav(path, data, 1, rate);
}

async function placeClip(s, path, track = 0, start = 0) {
  await s.waitFor(() => !!window.__MORVANE_TIMELINE__, { what: "the timeline" });
  const id = await s.execute((p, st, t) => window.__MORVANE_TIMELINE__.importAt(p, st, t), path, start, track);
  await s.waitFor((c) => window.__MORVANE_TIMELINE__.clips().some((x) => x.id === c), { what: "the clip" }, id);
  return id;
}

async function clickClip(s, id, mods = []) {
  const c = await s.execute((x) => window.__MORVANE_TIMELINE__.clips().find((k) => k.id === x), id);
  await gesture(s, c.x + Math.min(40, c.w / 2), c.y + c.h / 2, c.x + Math.min(40, c.w / 2), c.y + c.h / 2, { mods });
}

const selectionIs = (s, ids) =>
  s.waitFor(
    (want) => JSON.stringify(window.__MORVANE_TIMELINE__.tl.interaction.selection.peek()) === JSON.stringify(want),
    { what: "the selection" },
    ids,
  );

const docClip = (s, id) =>
  s.execute((c) => window.__MORVANE_SHELL__.doc().tracks.flatMap((t) => t.clips).find((x) => x.id === c), id);

/** The file name of a clip's source. */
const sourceFile = (s, sourceId) =>
  s.execute((id) => window.__MORVANE_SHELL__.doc().sources[id]?.path.split("/").pop(), sourceId);

async function useSettings(s, settings) {
  await s.execute((kv) => Object.entries(kv).forEach(([k, v]) => localStorage.setItem(k, v)), settings);
  await s.refresh();
  await ready(s);
}

const forgetSettings = (s) => s.execute(() => ["mv.lang", "mv.theme"].forEach((k) => localStorage.removeItem(k)));

async function shot(s, name) {
  await s.execute(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await sleep(400);
  mkdirSync(join(artifacts, "shots"), { recursive: true });
  writeFileSync(join(artifacts, `${name}.png`), await s.screenshot());
}

/** Reads the tempo with the music bar's button and waits for the answer. */
async function findTempo(s) {
  await s.click(".music-bar .mb-analyze");
  await toastReads(s, await text(s, "app.bpmResult", { bpm: 120 }));
}

/** Stretches the selected clip to `bpm` in the clip-tempo dialog, typing as a user does. */
async function stretchInDialog(s, clip, bpm, lang) {
  await s.execute((c) => window.__MORVANE_MUSIC__.openClipTempo(c), clip);
  await s.waitFor(() => document.activeElement?.getAttribute("name") === "target", { what: "the new-BPM field" });
  await s.type(String(bpm));
  const result = await text(s, "cliptempo.result", { pct: "+20.0", len: "0:09.600" });
  await s.waitFor((r) => document.querySelector(".ct-result")?.textContent === r, { what: "the result line" }, result);
  await s.waitFor(() => document.querySelector(".ct-warn"), { what: "the audible warning" });
  await shot(s, `music-${lang}-dialog`);
  await s.keys("Enter");
  await toastReads(s, await text(s, "app.tempoChanged", { bpm }));
}


/**
 * A mono 16-bit drum pattern whose hits start on exact samples: "low" is a pitched-down kick on
 * every beat, the first of each bar louder; "high" is a woodblock on every beat (the first of each
 * bar louder) over a shaker on the eighths, nothing below 1 kHz to speak of. The two kits keep to
 * their own bands, so each song's hits can be found in a mix of both.
 */
function writeDrums(path, { bpm, seconds, kit, rate = 48000 }) {
  const frames = Math.round(seconds * rate);
  const x = new Float64Array(frames);
  let seed = 5;
  const noise = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 1073741824 - 1;
  };
  const add = (at, dur, voice) => {
    for (let i = 0; i < dur * rate && at + i < frames; i++) x[at + i] += voice(i / rate);
  };
  for (let e = 0; (e * 30) / bpm < seconds; e++) {
    const at = Math.round(((e * 30) / bpm) * rate);
    const accent = e % 8 === 0 ? 1 : 0.75;
    if (kit === "low" && e % 2 === 0)
      add(at, 0.3, (u) => 0.8 * accent * Math.min(1, u / 0.001) * Math.exp(-u / 0.08) *
        Math.sin(2 * Math.PI * (50 * u + 1.6 * (1 - Math.exp(-u / 0.02)))));
    if (kit === "high") {
      if (e % 2 === 0) add(at, 0.08, (u) => 0.6 * accent * Math.exp(-u / 0.012) * Math.sin(2 * Math.PI * 2400 * u));
      let last = 0;
      add(at, 0.04, (u) => {
        const w = noise(), v = w - last; // a first difference: the noise without its lows
        last = w;
        return 0.06 * Math.exp(-u / 0.01) * v;
      });
    }
  }
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(32767 * Math.max(-1, Math.min(1, x[i]))), i * 2);
  writePcm16Wav(path, data, 1, rate);
}

/** An audio file's samples as mono 32-bit floats at 48 kHz, through FFmpeg. */
function readMono(path) {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-i", path, "-ac", "1", "-ar", "48000", "-f", "f32le", "pipe:1"], {
    maxBuffer: 1 << 30,
  });
  return new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
}

/** A second-order low- or high-pass run forwards and then backwards: no delay in either band. */
function zeroPhase(x, kind, hz, rate = 48000) {
  const w = (2 * Math.PI * hz) / rate, alpha = Math.sin(w) / Math.SQRT2, c = Math.cos(w);
  const b = kind === "low" ? [(1 - c) / 2, 1 - c, (1 - c) / 2] : [(1 + c) / 2, -(1 + c), (1 + c) / 2];
  const a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
  const pass = (input) => {
    const y = new Float64Array(input.length);
    let x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (let i = 0; i < input.length; i++) {
      const v = (b[0] * input[i] + b[1] * x1 + b[2] * x2 - a1 * y1 - a2 * y2) / a0;
      x2 = x1, x1 = input[i], y2 = y1, y1 = v;
      y[i] = v;
    }
    return y;
  };
  return pass(pass(x).reverse()).reverse();
}

/** Where the hit nearest `t` starts: the first sample within ±`reach` s at half the loudest there. */
function onsetNear(x, t, reach = 0.04, rate = 48000) {
  const lo = Math.max(0, Math.round((t - reach) * rate)), hi = Math.min(x.length, Math.round((t + reach) * rate));
  let peak = 0;
  for (let i = lo; i < hi; i++) peak = Math.max(peak, Math.abs(x[i]));
  let i = lo;
  while (i < hi && Math.abs(x[i]) < 0.5 * peak) i++;
  return i / rate;
}

export const journeys = {
  async "music: find the tempo of a click track, stretch it to 100 BPM, revert, and stretch it by its edge, in both languages"(s) {
    await ready(s);
    const wav = join(tmp(), "click-120.wav");
    writeClickTrack(wav, { bpm: 120, seconds: 8, first: 0.05 });
    for (const lang of ["en", "sv"]) {
      await useSettings(s, { "mv.lang": lang });
      const clip = await placeClip(s, wav);
      await clickClip(s, clip);
      await selectionIs(s, [clip]);
      await s.waitFor(() => document.querySelector(".music-bar .mb-analyze"), { what: "the music bar" });
      await findTempo(s);
      const bar = await s.execute(() => ({
        auto: document.querySelector(".music-bar .mb-auto")?.textContent,
        bpm: document.querySelector(".music-bar .mb-bpm").value,
        grid: document.querySelector(".music-bar .mb-grid").getAttribute("aria-pressed"),
        clip: document.querySelector(".music-bar .mb-clip-bpm")?.textContent,
      }));
      assert.deepEqual(bar, { auto: "AUTO", bpm: "120.0", grid: "true", clip: await text(s, "music.clipTempo", { bpm: 120 }) });
      assert.ok(Math.abs((await docClip(s, clip)).detectedBpm - 120) < 0.5);
      await shot(s, `music-${lang}-bar`);

      const original = (await docClip(s, clip)).sourceId;
      await stretchInDialog(s, clip, 100, lang);
      const stretched = await docClip(s, clip);
      assert.match(await sourceFile(s, stretched.sourceId), /^stretch-/);
      assert.ok(Math.abs(stretched.dur - 9.6) < 1e-3, `length ${stretched.dur}`);
      assert.ok(Math.abs(stretched.stretchRatio - 1.2) < 1e-9);
      assert.equal(stretched.detectedBpm, 100);
      const lanes = await s.execute((c) => window.__MORVANE_TIMELINE__.clips().find((x) => x.id === c).dur, clip);
      assert.ok(Math.abs(lanes - 9.6) < 1e-3, "the lanes show the longer clip");

      await s.execute((c) => window.__MORVANE_MUSIC__.revertClipTempo(c), clip);
      await toastReads(s, await text(s, "stretch.reverted"));
      const back = await docClip(s, clip);
      assert.equal(back.dur, 8);
      assert.equal(back.sourceId, original);
      assert.equal(back.stretchOrigin, undefined);
      assert.ok(Math.abs(back.detectedBpm - 120) < 1e-9);

      // Ctrl and a drag of the right edge stretch it by about a quarter; Ctrl+Z takes it back.
      const laid = await s.execute((c) => window.__MORVANE_TIMELINE__.clips().find((x) => x.id === c), clip);
      const edge = laid.x + laid.w - 2;
      await gesture(s, edge, laid.y + laid.h / 2, edge + laid.w / 4, laid.y + laid.h / 2, { mods: ["Control"] });
      await s.waitFor((c) => window.__MORVANE_SHELL__.doc().tracks[0].clips.find((x) => x.id === c).stretchRatio, { what: "the drag stretch", timeout: 60000 }, clip);
      const dragged = await docClip(s, clip);
      assert.ok(Math.abs(dragged.stretchRatio - 1.25) < 0.02, `ratio ${dragged.stretchRatio}`);
      assert.ok(Math.abs(dragged.dur - 8 * dragged.stretchRatio) < 1e-3, `length ${dragged.dur}`);
      const pct = ((dragged.stretchRatio - 1) * 100).toFixed(1);
      await toastReads(s, await text(s, "app.clipStretched", { pct: "+" + pct }));
      await s.keys("Control+z");
      await s.waitFor((c) => window.__MORVANE_SHELL__.doc().tracks[0].clips.find((x) => x.id === c).dur === 8, { what: "undo" }, clip);
    }
    await forgetSettings(s);
  },

  async "music: two click tracks in the transition lens line up beat on beat, in both languages"(s) {
    await ready(s);
    const a = join(tmp(), "song-a.wav");
    const b = join(tmp(), "song-b.wav");
    writeClickTrack(a, { bpm: 120, seconds: 12, first: 0 });
    writeClickTrack(b, { bpm: 120, seconds: 12, first: 0.13 });
    for (const lang of ["en", "sv"]) {
      await useSettings(s, { "mv.lang": lang });
      const ca = await placeClip(s, a, 0, 0);
      const cb = await placeClip(s, b, 1, 6);
      await clickClip(s, ca);
      await clickClip(s, cb, ["Control"]);
      await selectionIs(s, [ca, cb]);
      await s.waitFor(() => document.querySelector(".music-bar .mb-transition.ready"), { what: "the lens button ready" });
      await s.click(".music-bar .mb-transition");
      await s.waitFor(() => document.querySelector(".tl-align-beat:not([disabled])"), { what: "both beat grids", timeout: 60000 });
      const lanes = await s.execute(() => [...document.querySelectorAll(".tl-lane .tl-grid")].map((e) => e.textContent));
      assert.equal(lanes.length, 2);
      for (const l of lanes) assert.match(l, /^(119\.9|120\.0|120\.1) BPM /);
      assert.equal(await s.execute(() => document.querySelector(".tl-overlap").textContent), "6.00 s");
      await shot(s, `music-${lang}-lens`);

      await s.click(".tl-align-beat");
      await s.waitFor(() => document.querySelector(".tl-adjust").textContent !== "0 ms", { what: "the adjustment" });
      const moved = await docClip(s, cb);
      // B's clicks (0.13 s into its file) now fall on A's beats, every 0.5 s.
      const phase = (((moved.start + 0.13) % 0.5) + 0.5) % 0.5;
      assert.ok(Math.min(phase, 0.5 - phase) < 0.006, `B at ${moved.start}`);
      const adjust = await s.execute(() => document.querySelector(".tl-adjust").textContent);
      const ms = Math.round((moved.start - 6) * 1000);
      assert.equal(adjust, `${ms > 0 ? "+" : ""}${ms} ms`);

      // Two nudges of +1 ms: B moves 2 ms further and both make one undo step.
      const steps = await s.execute(() => window.__MORVANE_TIMELINE__.tl.core.histView.peek().rows.length);
      await s.execute(() => {
        const plus1 = [...document.querySelectorAll(".tl-nudge")][2];
        plus1.click();
        plus1.click();
      });
      await s.waitFor((st) => Math.abs(window.__MORVANE_SHELL__.doc().tracks[1].clips.at(-1).start - st - 0.002) < 1e-9, { what: "the nudges" }, moved.start);
      assert.equal(await s.execute(() => window.__MORVANE_TIMELINE__.tl.core.histView.peek().rows.length), steps + 1);
      await shot(s, `music-${lang}-lens-aligned`);
      await s.keys("Escape");
      await s.waitFor(() => !document.querySelector(".tl-card"), { what: "the lens to close" });
    }
    await forgetSettings(s);
  },

  // Song A at 120 BPM and song B at 100 BPM on one track, B over A's last seconds; B follows the
  // project tempo A set, both go into the lens, "Align beats", and the mix is exported: in the
  // file every kick of A in the overlap has B's hit within 5 ms of it.
  async "music: a song matched to the project tempo and aligned in the lens lands beat on beat in the exported mix"(s) {
    await ready(s);
    const a = join(tmp(), "song-120.wav");
    const b = join(tmp(), "song-100.wav");
    writeDrums(a, { bpm: 120, seconds: 24, kit: "low" });
    writeDrums(b, { bpm: 100, seconds: 24, kit: "high" });
    const ca = await placeClip(s, a, 0, 0);
    const cb = await placeClip(s, b, 0, 16.2);
    await clickClip(s, ca);
    await selectionIs(s, [ca]);
    await findTempo(s);
    await clickClip(s, cb);
    await selectionIs(s, [cb]);
    await s.click(".music-bar .mb-analyze");
    await toastReads(s, await text(s, "app.bpmResult", { bpm: 100 }));
    assert.equal(await s.execute(() => window.__MORVANE_SHELL__.doc().tempo.bpm), 120);
    await s.click(".music-bar .mb-match");
    await toastReads(s, await text(s, "music.matched", { bpm: "120" }));
    const matched = await docClip(s, cb);
    assert.ok(Math.abs(matched.dur - 20) < 0.01, `B lasts ${matched.dur} s`);

    await clickClip(s, ca);
    await clickClip(s, cb, ["Control"]);
    await selectionIs(s, [ca, cb]);
    await s.waitFor(() => document.querySelector(".music-bar .mb-transition.ready"), { what: "the lens button ready" });
    await s.click(".music-bar .mb-transition");
    await s.waitFor(() => document.querySelector(".tl-align-beat:not([disabled])"), { what: "both beat grids", timeout: 60000 });
    await s.click(".tl-align-beat");
    await s.waitFor(() => document.querySelector(".tl-adjust").textContent !== "0 ms", { what: "the adjustment" });
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".tl-card"), { what: "the lens to close" });
    const placed = await docClip(s, cb);

    await s.click(".toolbar .split .tb-btn.accent");
    await s.waitFor(() => document.querySelector(".export-dialog"), { what: "the export dialog", timeout: 15000 });
    await s.click('.export-dialog [data-preset="raw"]');
    await s.click('.export-dialog [data-action="confirm"]');
    const dir = join(tmp(), "aligned");
    mkdirSync(dir);
    const file = join(dir, "aligned.wav");
    execFileSync(process.env.MORVANE_X_TYPE, ["Save", file], { env: { ...process.env, DISPLAY: process.env.MORVANE_E2E_DISPLAY } });
    await s.waitFor(() => document.querySelector(".export-report-modal"), { what: "the report", timeout: 60000 });

    const mix = readMono(file);
    const low = zeroPhase(mix, "low", 150), high = zeroPhase(mix, "high", 1000);
    const apart = [];
    for (let t = Math.ceil((placed.start + 0.3) / 0.5) * 0.5; t < 24 - 0.3; t += 0.5) {
      const ta = onsetNear(low, t);
      apart.push(Math.round((onsetNear(high, ta) - ta) * 1e5) / 100);
    }
    console.log(`  B at ${placed.start.toFixed(4)} s; its hits against A's kicks, ms: ${apart.join(" ")}`);
    assert.ok(apart.length >= 10, `${apart.length} kicks in the overlap`);
    for (const ms of apart) assert.ok(Math.abs(ms) <= 5, `a pair of hits ${ms} ms apart: ${apart.join(" ")}`);
  },

  async "music: paint over a click in the spectral view, attenuate it, and the repaired clip plays"(s) {
    await ready(s);
    const wav = join(tmp(), "cough.wav");
    writeToneWithClick(wav, 4, 2);
    for (const lang of ["en", "sv"]) {
      await useSettings(s, { "mv.lang": lang });
      const clip = await placeClip(s, wav);
      await clickClip(s, clip);
      await selectionIs(s, [clip]);
      const before = await docClip(s, clip);
      const peakAround = (sourceId) =>
        s.execute((id) => window.__MORVANE_BRIDGE__.invoke("clip_peak", { req: { sourceId: id, off: 1.95, dur: 0.1 } }), sourceId);
      const loud = await peakAround(before.sourceId);
      assert.ok(loud > 0.8, `the click is loud (${loud})`);

      await runCommand(s, "cmd.spectral");
      await s.waitFor(() => document.querySelector(".sp-stack:not(.empty) .sp-surface"), { what: "the spectrogram", timeout: 30000 });
      await shot(s, `music-${lang}-spectral`);
      // Paint down the click's column from the top to the bottom of the surface.
      const r = await s.execute(() => {
        const b = document.querySelector(".sp-surface").getBoundingClientRect();
        return { left: b.left, top: b.top, width: b.width, height: b.height };
      });
      const x = r.left + r.width * 0.5;
      await gesture(s, x, r.top + 2, x, r.top + r.height - 2, { steps: 40 });
      await s.waitFor(() => !document.querySelector(".sp-attenuate").disabled, { what: "the attenuate button" });
      await shot(s, `music-${lang}-spectral-painted`);
      await s.click(".sp-attenuate");
      await toastReads(s, await text(s, "app.spectralRepairDone"));
      await s.waitFor(() => !document.querySelector(".sp-card"), { what: "the view to close" });
      const after = await docClip(s, clip);
      assert.match(await sourceFile(s, after.sourceId), /^repair-/);
      assert.equal(after.dur, before.dur);
      const quiet = await peakAround(after.sourceId);
      assert.ok(quiet < loud * 0.5, `the click is turned down (${loud} → ${quiet})`);

      // The repaired clip plays: Space starts the transport and the playhead runs.
      await s.keys("Space");
      await s.waitFor(() => window.__MORVANE_TIMELINE__.view().playing, { what: "playing" });
      await s.waitFor(() => window.__MORVANE_TIMELINE__.view().playhead > 0.3, { what: "the playhead to run" });
      await s.keys("Space");
      await s.waitFor(() => !window.__MORVANE_TIMELINE__.view().playing, { what: "stopped" });
    }
    await forgetSettings(s);
  },

  // Pictures of the music bar, the clip-tempo dialog, the lens and the spectral view in each
  // theme and language, for a person to look at. Runs only when MORVANE_E2E_SHOTS is set.
  async "screenshots of the tempo tools"(s) {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    await ready(s);
    const a = join(tmp(), "shots-a.wav");
    const b = join(tmp(), "shots-b.wav");
    writeClickTrack(a, { bpm: 120, seconds: 12 });
    writeClickTrack(b, { bpm: 120, seconds: 12, first: 0.13 });
    for (const lang of ["en", "sv"]) {
      for (const theme of ["skymning", "vinter", "natt"]) {
        await useSettings(s, { "mv.lang": lang, "mv.theme": theme });
        const ca = await placeClip(s, a, 0, 0);
        const cb = await placeClip(s, b, 1, 6);
        await clickClip(s, ca);
        await findTempo(s);
        await shot(s, `shots/music-bar-${lang}-${theme}`);
        await s.execute((c) => window.__MORVANE_MUSIC__.openClipTempo(c), ca);
        await s.waitFor(() => document.activeElement?.getAttribute("name") === "target", { what: "the dialog" });
        await s.type("100");
        await shot(s, `shots/clip-tempo-${lang}-${theme}`);
        await s.keys("Escape");
        await clickClip(s, cb, ["Control"]);
        await s.click(".music-bar .mb-transition");
        await s.waitFor(() => document.querySelector(".tl-align-beat:not([disabled])"), { what: "the lens", timeout: 60000 });
        await shot(s, `shots/lens-${lang}-${theme}`);
        await s.keys("Escape");
        await clickClip(s, ca);
        await runCommand(s, "cmd.spectral");
        await s.waitFor(() => document.querySelector(".sp-stack:not(.empty)"), { what: "the spectrogram", timeout: 30000 });
        const r = await s.execute(() => {
          const bx = document.querySelector(".sp-surface").getBoundingClientRect();
          return { left: bx.left, top: bx.top, width: bx.width, height: bx.height };
        });
        await gesture(s, r.left + r.width * 0.3, r.top + 10, r.left + r.width * 0.3, r.top + r.height - 10, { steps: 20 });
        await shot(s, `shots/spectral-${lang}-${theme}`);
        await s.keys("Escape");
      }
    }
    await forgetSettings(s);
  },
};
