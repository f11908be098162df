// Journeys of the timeline and the transport through the real window: waveforms on screen, clip
// gestures with the pointer and keys, playback heard on the PulseAudio null sink's monitor with
// the meters moving, and touchpad pinches that zoom the timeline instead of the page.
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../webdriver.mjs";
import { artifacts, binary, driver, gesture, ready, showIn, sleep, writeWav } from "../lib.mjs";

const tmp = process.env.MORVANE_E2E_TMP;

// ---- Helpers ----

const hooks = (s, fn, ...args) => s.execute(`return (${fn}).apply(null, [window.__MORVANE_TIMELINE__, ...arguments]);`, ...args);
const clipsOf = (s) => hooks(s, (h) => h.clips());
const viewOf = (s) => hooks(s, (h) => h.view());
const statsOf = (s) => hooks(s, (h) => h.stats());
const docClip = (s, id) =>
  hooks(
    s,
    (h, cid) => {
      for (const t of h.tl.core.doc.peek().tracks) for (const c of t.clips) if (c.id === cid) return c;
      return null;
    },
    id,
  );
const selection = (s) => hooks(s, (h) => h.tl.interaction.selection.peek());
const history = (s) => hooks(s, (h) => h.history());

/** Waits until the lanes show the current state. */
const painted = (s) => s.waitFor(() => window.__MORVANE_TIMELINE__.idle(), { what: "the lanes painted" });

/** Imports the journey's tone and places its clip; answers the clip id once it is laid out. */
async function importTone(s, start = 0, track = 0, seconds = 10) {
  await s.waitFor(() => !!window.__MORVANE_TIMELINE__, { what: "the timeline" });
  const wav = `${tmp}/tone-${seconds}.wav`;
  writeWav(wav, seconds);
  const id = await hooks(s, (h, p, at, tr) => h.importAt(p, at, tr), wav, start, track);
  await s.waitFor((cid) => window.__MORVANE_TIMELINE__.clips().some((c) => c.id === cid), { what: "the clip" }, id);
  await painted(s);
  return id;
}

/**
 * Bright pixels of the lanes canvas along one row between two window x positions (the wave is
 * drawn in the clip's light colour over dark lanes).
 */
function brightAlong(s, y, x0, x1) {
  return s.execute(
    (yy, a, b) => {
      const c = document.querySelector(".tl-lanes-canvas");
      const r = c.getBoundingClientRect();
      const dpr = c.width / r.width;
      const row = c.getContext("2d").getImageData(Math.round((a - r.left) * dpr), Math.round((yy - r.top) * dpr), Math.max(1, Math.round((b - a) * dpr)), 1).data;
      let n = 0;
      for (let i = 0; i < row.length; i += 4) if (row[i] + row[i + 1] + row[i + 2] > 420) n++;
      return n;
    },
    y,
    x0,
    x1,
  );
}

/** Records the null sink's monitor for `ms` and answers the RMS of the samples (0..1). */
function monitorRms(ms) {
  return new Promise((resolve, reject) => {
    const rec = spawn("parec", ["-d", "test_sink.monitor", "--raw", "--format=s16le", "--channels=2", "--rate=48000", "--latency-msec=20"]);
    const chunks = [];
    rec.stdout.on("data", (d) => chunks.push(d));
    rec.on("error", reject);
    setTimeout(() => rec.kill(), ms);
    rec.on("exit", () => {
      const buf = Buffer.concat(chunks);
      let sum = 0;
      const n = Math.floor(buf.length / 2);
      for (let i = 0; i < n; i++) sum += (buf.readInt16LE(i * 2) / 32768) ** 2;
      resolve(n > 0 ? Math.sqrt(sum / n) : 0);
    });
  });
}

// ---- Journeys ----

export const journeys = {
  async "timeline: an imported tone shows its waveform, samples with dots, and plays with meters"(s) {
    await ready(s);
    const id = await importTone(s);
    const [clip] = await clipsOf(s);
    const mid = clip.y + 17 + (clip.h - 17) / 2;
    assert.ok((await brightAlong(s, mid, clip.x + 4, clip.x + clip.w - 4)) > clip.w * 0.8, "wave pixels in the clip");
    assert.equal(await brightAlong(s, mid, clip.x + clip.w + 4, clip.x + clip.w + 200), 0, "no wave after the clip");

    // Zoom in with "=" until a sample is at least 6 px wide: the samples show with dots.
    const dotsBefore = (await statsOf(s)).dots;
    for (let i = 0; i < 18; i++) await s.keys("=");
    const v = await viewOf(s);
    assert.ok(v.zoom / 48000 >= 6, `zoom ${v.zoom}`);
    await s.waitFor((before) => window.__MORVANE_TIMELINE__.stats().dots > before, { what: "sample dots" }, dotsBefore);
    await painted(s);
    const [near] = await clipsOf(s);
    const midNear = near.y + 17 + (near.h - 17) / 2;
    assert.ok((await brightAlong(s, midNear, v.left + 10, v.left + 600)) > 0, "the sample line crosses the view");
    await s.keys("0");
    await painted(s);

    // Space plays: the playhead advances, the meters and the loudness move, the sink hears it.
    assert.ok(process.env.PULSE_SERVER, "the journey runs with the null sink");
    await s.keys("Space");
    await s.waitFor(() => window.__MORVANE_TIMELINE__.view().playing, { what: "playing" });
    const { lanesPaints: paints, overlayPaints: overlays } = await statsOf(s);
    const rms = await monitorRms(1200);
    assert.ok(rms > 0.02, `the sink's monitor hears the tone (rms ${rms})`);
    const during = await s.execute(() => ({
      peak: document.querySelector('[data-testid="peak-readout"]').textContent,
      fill: [...document.querySelectorAll(".transport .meter-fill")].map((e) => e.style.transform),
      level: document.querySelector('[data-testid="track-level"] span').style.transform,
      playhead: window.__MORVANE_TIMELINE__.view().playhead,
    }));
    assert.ok(during.playhead > 0.5, `playhead ${during.playhead}`);
    assert.notEqual(during.peak, "−∞ dB");
    assert.ok(during.fill.every((f) => f !== "scaleX(0)"), `L/R ${during.fill}`);
    assert.notEqual(during.level, "scaleY(0)");
    await s.waitFor(() => !document.querySelector('[data-testid="lufs"] span').textContent.startsWith("—"), {
      what: "the loudness readout",
    });
    const after = await statsOf(s);
    assert.equal(after.lanesPaints, paints, "meter and playhead updates never paint the lanes");
    assert.ok(after.overlayPaints > overlays, "the playhead glides on its own layer");

    await s.click('.transport button[aria-label="Stop"], .transport button[aria-label="Stopp"]');
    await s.waitFor(() => !window.__MORVANE_TIMELINE__.view().playing && window.__MORVANE_TIMELINE__.view().playhead === 0, {
      what: "stop returns to the start",
    });
    assert.ok(id);
  },

  async "timeline: clips move, trim, snap and toggle with the pointer; Ctrl+Z undoes; the ruler scrubs"(s) {
    await ready(s);
    const a = await importTone(s, 0, 0);
    const b = await importTone(s, 20, 1);
    const zoom = (await viewOf(s)).zoom;
    const ca = (await clipsOf(s)).find((c) => c.id === a);
    const rows = (await history(s)).length;

    // Dragging the clip 100 px moves it by 100 / zoom seconds on the 48 kHz grid, one step.
    await gesture(s, ca.x + 60, ca.y + 50, ca.x + 160, ca.y + 50);
    const moved = await docClip(s, a);
    assert.equal(moved.start, Math.round((100 / zoom) * 48000) / 48000);
    const labels = await history(s);
    assert.equal(labels.length, rows + 1);
    assert.equal(labels.at(-1), "history.moveClip");

    // Dragging the right edge 39 px in trims 3 s off the end.
    const cm = (await clipsOf(s)).find((c) => c.id === a);
    await gesture(s, cm.x + cm.w - 2, cm.y + 50, cm.x + cm.w - 2 - 39, cm.y + 50);
    const trimmed = await docClip(s, a);
    assert.equal(Math.round(trimmed.dur * 48000), Math.round((10 - 39 / zoom) * 48000));
    assert.equal((await history(s)).at(-1), "history.editClip");

    // A drop 7 px past the other clip's end snaps onto it.
    const before = await docClip(s, a);
    const ct = (await clipsOf(s)).find((c) => c.id === a);
    const target = 30 + 7 / zoom;
    const dx = (target - before.start) * zoom;
    await gesture(s, ct.x + 20, ct.y + 50, ct.x + 20 + dx, ct.y + 50);
    assert.equal((await docClip(s, a)).start, 30);

    // Ctrl+click adds and removes clips from the selection.
    const [c1, c2] = [(await clipsOf(s)).find((c) => c.id === a), (await clipsOf(s)).find((c) => c.id === b)];
    await gesture(s, c1.x + 30, c1.y + 50, c1.x + 30, c1.y + 50);
    await gesture(s, c2.x + 30, c2.y + 50, c2.x + 30, c2.y + 50, { mods: ["Control"] });
    assert.deepEqual(await selection(s), [a, b]);
    await gesture(s, c2.x + 30, c2.y + 50, c2.x + 30, c2.y + 50, { mods: ["Control"] });
    assert.deepEqual(await selection(s), [a]);

    // Ctrl+Z takes the snapped move back.
    await s.keys("Control+z");
    assert.equal((await docClip(s, a)).start, before.start);

    // Dragging along the ruler scrubs: the playhead and the engine follow the pointer.
    const v = await viewOf(s);
    const rulerY = v.rulerTop + 17;
    await gesture(s, v.left + 2 * zoom, rulerY, v.left + 6 * zoom, rulerY, { steps: 20 });
    const ph = (await viewOf(s)).playhead;
    assert.ok(Math.abs(ph - 6) < 0.1, `playhead ${ph}`);
    const engine = await s.execute(() => window.__MORVANE_BRIDGE__.invoke("playback_position"));
    assert.ok(Math.abs(engine.position - ph) < 0.05, `engine at ${engine.position}`);
  },

  async "timeline: lanes drawn from tiles while scrolling match the lanes drawn whole"(s) {
    await ready(s);
    await importTone(s, 0, 0);
    await importTone(s, 12, 1);
    await hooks(s, (h) => h.tl.view.setZoom(150, { time: 0, screenX: 0 }));
    await painted(s);
    await sleep(200);
    const scrollTo = async (x) => {
      await s.execute((left) => {
        const el = document.querySelector('[data-testid="lanes-scroll"]');
        el.scrollLeft = left;
        el.dispatchEvent(new Event("scroll"));
      }, x);
      await s
        .waitFor((left) => Math.abs(window.__MORVANE_TIMELINE__.view().scrollLeft - left) < 1, { what: "the scroll" }, x)
        .catch(async (e) => {
          const el = await s.execute(() => [document.querySelector('[data-testid="lanes-scroll"]').scrollLeft, window.__MORVANE_TIMELINE__.view()]);
          throw new Error(`${e.message}: ${JSON.stringify(el)}`);
        });
      await painted(s);
    };
    const grab = () =>
      s.execute(() => {
        const c = document.querySelector(".tl-lanes-canvas");
        window.__lanesPixels = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        return c.width * c.height;
      });
    await scrollTo(1300);
    await hooks(s, (h) => h.repaintWhole());
    await painted(s);
    const n = await grab();
    const tilesBefore = (await statsOf(s)).tilesDrawn;
    await s.execute(() => {
      window.__whole = window.__lanesPixels;
    });
    // Scroll away and back: the lanes now come from tiles (and the names are drawn over them).
    await scrollTo(1800);
    await scrollTo(1300);
    assert.ok((await statsOf(s)).tilesDrawn > tilesBefore, "the scrolled frames used tiles");
    await grab();
    const differ = await s.execute(() => {
      const a = window.__whole;
      const b = window.__lanesPixels;
      // Tiles are drawn in memory and the whole lanes on the graphics device; their blending
      // differs by a few levels, which this ignores.
      let n = 0;
      for (let i = 0; i < a.length; i += 4) {
        if (Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]) > 48) n++;
      }
      return n;
    });
    assert.ok(n > 0, "the lanes were read");
    // A clip name missing or doubled, or a seam between tiles, would change hundreds of pixels.
    assert.ok(differ <= 40, `${differ} of ${n} pixels differ between tiles and the whole drawing`);
  },

  async "timeline: a pinch stretches the lanes between steps, misses no clip, and ends as the lanes drawn whole"(s) {
    await ready(s);
    // Three tones whose clips reach into both sides that open up when the view zooms out.
    await importTone(s, 0, 0);
    await importTone(s, 12, 1);
    await importTone(s, 28, 2);
    const width = (await viewOf(s)).width;
    await hooks(s, (h, w) => h.tl.view.setZoom(w / 20, { time: 10, screenX: 0 }), width);
    await painted(s);
    await sleep(200);
    await painted(s);
    const clips = await clipsOf(s);
    assert.equal(clips.length, 3, "all three clips are laid out");

    // In the page: Ctrl+wheel steps at the view's centre, one per frame; the lanes read back at
    // the first stretched frame after the steps and again once the pinch has settled.
    const pinch = (dy, steps) =>
      hooks(
        s,
        async (h, d, n) => {
          const tl = h.tl;
          const el = document.querySelector('[data-testid="lanes-scroll"]');
          const canvas = document.querySelector(".tl-lanes-canvas");
          const raf = () => new Promise((r) => requestAnimationFrame(r));
          const read = () => canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
          const r = el.getBoundingClientRect();
          const before = { ...tl.stats };
          let stretched = null;
          for (let i = 0; i < n; i++) {
            el.dispatchEvent(
              new WheelEvent("wheel", { deltaY: d, ctrlKey: true, clientX: r.left + r.width / 2, clientY: r.top + 60, bubbles: true, cancelable: true }),
            );
            const seen = tl.stats.stretchedFrames;
            for (let k = 0; k < 6 && tl.stats.stretchedFrames === seen; k++) await raf();
          }
          if (tl.stats.stretchedFrames > before.stretchedFrames) stretched = read();
          const at = h.view();
          // Settled, and the wave data the crisp drawing asked for arrived and is drawn: no new
          // data for 600 ms.
          for (let k = 0; k < 600 && !tl.idle; k++) await raf();
          for (let tries = 0; tries < 20; tries++) {
            const version = tl.waveVersion.peek();
            await new Promise((res) => setTimeout(res, 600));
            for (let k = 0; k < 600 && !tl.idle; k++) await raf();
            if (tl.waveVersion.peek() === version) break;
          }
          const settled = read();
          const after = h.view();
          const crisp = tl.stats.lanesPaints - tl.stats.stretchedFrames - (before.lanesPaints - before.stretchedFrames);
          // The same lanes drawn whole at once, from the same wave data.
          h.repaintWhole();
          tl.frame();
          const whole = read();
          window.__pinch = { stretched, settled, whole };
          return {
            stretchedFrames: tl.stats.stretchedFrames - before.stretchedFrames,
            crisp,
            same: at.zoom === after.zoom && at.scrollLeft === after.scrollLeft,
            zoom: after.zoom,
            dpr: canvas.width / r.width,
          };
        },
        dy,
        steps,
      );
    /** Columns of a row (window y) that show the tone's wave in each of the two drawings. */
    const waveColumns = (y) =>
      s.execute((yy) => {
        const c = document.querySelector(".tl-lanes-canvas");
        const r = c.getBoundingClientRect();
        const dpr = c.width / r.width;
        const row = Math.round((yy - r.top) * dpr);
        const bright = (data) => {
          if (!data) return null;
          const out = [];
          for (let x = 0; x < c.width; x++) {
            const i = (row * c.width + x) * 4;
            out.push(data[i] + data[i + 1] + data[i + 2] > 420);
          }
          return out;
        };
        const { stretched, settled } = window.__pinch;
        return { stretched: bright(stretched), settled: bright(settled), dpr };
      }, y);

    /** With MORVANE_E2E_SHOTS, the two drawings as pictures to look at. */
    const pictures = async (name) => {
      if (!process.env.MORVANE_E2E_SHOTS) return;
      const dir = join(artifacts, "shots");
      mkdirSync(dir, { recursive: true });
      const urls = await s.execute(() => {
        const c = document.querySelector(".tl-lanes-canvas");
        const out = {};
        for (const [k, data] of Object.entries(window.__pinch)) {
          if (!data) continue;
          const pic = document.createElement("canvas");
          pic.width = c.width;
          pic.height = c.height;
          pic.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(data), c.width, c.height), 0, 0);
          out[k] = pic.toDataURL("image/png");
        }
        return out;
      });
      for (const [k, url] of Object.entries(urls))
        writeFileSync(join(dir, `timeline-pinch-${name}-${k}.png`), Buffer.from(url.split(",")[1], "base64"));
    };

    // One step out by 1.4×: the stretched drawing leaves both sides open, which are drawn, so
    // every clip shows where the settled lanes show it.
    const out = await pinch(28, 1);
    await pictures("out");
    assert.ok(out.stretchedFrames >= 1, "the step showed the lanes stretched");
    assert.ok(out.same, "the view did not move while the pinch settled");
    for (const clip of clips) {
      const { stretched, settled, dpr } = await waveColumns(clip.y + 17 + (clip.h - 17) / 2);
      const side = Math.round(((width - width / 1.4) / 2) * dpr);
      const inSides = settled.filter((b, x) => b && (x < side || x >= settled.length - side)).length;
      let missing = 0;
      let extra = 0;
      settled.forEach((b, x) => {
        if (b && !stretched[x]) missing++;
        if (!b && stretched[x]) extra++;
      });
      // Only a clip's edges may land a pixel or two apart.
      assert.ok(missing <= 4 * dpr && extra <= 4 * dpr, `track ${clip.track}: ${missing} wave columns missing, ${extra} extra`);
      if (clip.track !== 1) assert.ok(inSides > 50 * dpr, `track ${clip.track}'s clip reaches into an open side`);
    }

    // A long pinch in: the drawing is stretched at most 2× before the lanes are drawn again,
    // and once the pinch settles they are the lanes drawn whole.
    const zoomBefore = (await viewOf(s)).zoom;
    const inward = await pinch(-12, 12);
    assert.ok(inward.zoom / zoomBefore > 5, `zoom ${zoomBefore} → ${inward.zoom}`);
    assert.ok(inward.stretchedFrames >= 6, `${inward.stretchedFrames} stretched frames`);
    assert.ok(inward.crisp >= 3, `${inward.crisp} frames drawn crisply during and after the pinch`);
    await pictures("in");
    const differ = await s.execute(() => {
      const whole = window.__pinch.whole;
      const a = window.__pinch.settled;
      // The settled lanes may come from tiles (after the scroll position settles too), which
      // blend a few levels apart from the whole drawing; this ignores that.
      let n = 0;
      for (let i = 0; i < a.length; i += 4) {
        if (Math.abs(a[i] - whole[i]) + Math.abs(a[i + 1] - whole[i + 1]) + Math.abs(a[i + 2] - whole[i + 2]) > 48) n++;
      }
      return n;
    });
    // A stretched drawing left in place would shift clip edges and names by hundreds of pixels.
    assert.ok(differ <= 40, `${differ} pixels differ between the settled lanes and the lanes drawn whole`);
  },

  async "timeline: a touchpad pinch zooms the timeline, and the page is not magnified"(s) {
    await ready(s);
    await importTone(s);
    const v0 = await viewOf(s);
    const page0 = await s.execute(() => ({ scale: window.visualViewport.scale, w: window.innerWidth }));
    const x = v0.left + 300;
    const y = v0.top + 60;
    const t0 = v0.origin + (300 + v0.scrollLeft) / v0.zoom;
    await s.execute((px, py) => window.__MORVANE_BRIDGE__.invoke("e2e_pinch", { x: px, y: py, scale: 2, steps: 4 }), x, y);
    await s.waitFor((z) => window.__MORVANE_TIMELINE__.view().zoom > z * 1.5, { what: "the zoom" }, v0.zoom);
    await sleep(100);
    const v1 = await viewOf(s);
    assert.ok(Math.abs(v1.zoom / v0.zoom - 2) < 0.01, `zoom ${v0.zoom} → ${v1.zoom}`);
    const t1 = v1.origin + (300 + v1.scrollLeft) / v1.zoom;
    assert.ok(Math.abs(t1 - t0) < 0.05, "the time under the pointer stays");
    const page1 = await s.execute(() => ({ scale: window.visualViewport.scale, w: window.innerWidth }));
    assert.deepEqual(page1, page0);
  },

  // Pictures of the timeline for a person to look at: the default view, samples, a windowed deep
  // zoom, 64 tracks and playback, in each theme and language, and at GDK_SCALE=2. Runs only when
  // MORVANE_E2E_SHOTS is set.
  async "timeline: screenshots"() {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    const dir = join(artifacts, "shots");
    mkdirSync(dir, { recursive: true });
    const scaled = join(tmp, "morvane-scale2");
    writeFileSync(scaled, `#!/bin/sh\nexport GDK_SCALE=2\nexec '${binary}' "$@"\n`);
    chmodSync(scaled, 0o755);
    const wav = `${tmp}/tone-10.wav`;
    writeWav(wav, 10);

    const pictures = async (bin, prefix, variants, full) => {
      const s = await Session.start(driver, bin);
      try {
        await s.setWindowRect({ width: 1400, height: 900 });
        await ready(s);
        const shot = async (name, { playing = false } = {}) => {
          // While playing the lanes never rest, so the picture is taken as they move.
          if (!playing) await painted(s);
          await sleep(300);
          writeFileSync(join(dir, `${prefix}-${name}.png`), await s.screenshot());
        };
        for (const [lang, theme] of variants) {
          await showIn(s, lang, theme);
          await importTone(s);
          const tag = `${lang}-${theme}`;
          await s.keys("Escape");
          await shot(`${tag}-default`);
          if (full) {
            for (let i = 0; i < 18; i++) await s.keys("=");
            await shot(`${tag}-samples`);
            await hooks(s, (h) => h.tl.view.setZoom(480000, { time: 5, screenX: 300 }));
            await shot(`${tag}-windowed`);
            await hooks(s, (h) => h.tl.view.setZoom(120, { time: 0, screenX: 0 }));
            await painted(s);
            await s.keys("Space");
            await sleep(1500);
            await shot(`${tag}-playback`, { playing: true });
            await s.keys("Space");
          }
          await hooks(s, (h, p) => h.seed(p, { tracks: 64, clips: 5000, seconds: 3600 }), Array(16).fill(wav));
          await s.waitFor(() => window.__MORVANE_TIMELINE__.idle(), { timeout: 60000, what: "64 tracks painted" });
          await hooks(s, (h) => h.tl.view.setZoom(13, { time: 0, screenX: 0 }));
          await shot(`${tag}-64-tracks`);
        }
        await s.execute(() => {
          localStorage.removeItem("mv.lang");
          localStorage.removeItem("mv.theme");
        });
      } finally {
        await s.close().catch(() => {});
      }
    };
    await pictures(binary, "timeline", [["en", "skymning"]], true);
    await pictures(binary, "timeline", [["sv", "vinter"], ["en", "natt"]], true);
    await pictures(scaled, "timeline-scale2", [["en", "skymning"]], true);
  },
};
