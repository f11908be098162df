// Timeline benchmark, run by hand under Xvfb with the null sink (bench/timeline/run.sh).
//
// Frames: a 1400×900 window holds 64 tracks sharing 5,000 clips over 60 minutes, cut from 16
// sources. Four passes run through the real page, each driving one change per animation frame
// as a user would: scrolling sideways at 13 px/s, fitting the project then pinching (Ctrl+wheel
// events) in to 480,000 px/s and back out, scrolling down and up through the lanes at the fitted
// zoom, and playing with the view following the playhead. For every frame the timeline times its
// own work (following, layout and drawing of the marked canvases); the figures are the median
// and 95th percentile of the frames that drew the lanes, per pass and at pixel ratio 1 and 2
// (GDK_SCALE=2). The goal is a 95th percentile of at most 8 ms at ratio 1. The pinch pass runs
// with performance logging on and also reports its "zoomframe" lines (pinch step to finished
// layout) and the "mv-waveform-perf" bursts. Pinch steps show the last drawing stretched; the
// pass "pinch whole" repeats the pinch drawing the lanes whole at every step, as the anchor to
// compare with in the same run (it is left out of the figures for all passes).
//
// Cache: one track of four 10-minute clips end to end. Zooming in ten steps and back out, then
// paging right ten times and back left, counts the source window requests that reach the core
// and the answers served from the cache on each leg, once with the cache and once without. The
// goal is that the return legs make no core call.
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Session } from "../../tests/e2e/webdriver.mjs";
import { binary, driver, ready, sleep, writePcm16Wav } from "../../tests/e2e/lib.mjs";

const W = 1400;
const H = 900;
const dir = mkdtempSync(join(tmpdir(), "morvane-tl-bench-"));

/** A mono 48 kHz file of `seconds`: a few partials under a slow, uneven swell, varied by `n`. */
function writeSource(path, seconds, n) {
  const rate = 48000;
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  const f = 110 * (1 + (n % 7));
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const env = 0.25 + 0.75 * Math.abs(Math.sin(t * (0.3 + n * 0.07))) * (0.6 + 0.4 * Math.sin(t * 3.1 + n));
    const v = Math.sin(2 * Math.PI * f * t) + 0.4 * Math.sin(2 * Math.PI * f * 2.01 * t) + 0.2 * Math.sin(2 * Math.PI * f * 5.3 * t);
    data.writeInt16LE(Math.round(14000 * env * v * 0.6), i * 2);
  }
  writePcm16Wav(path, data, 1, rate);
}

const pct = (xs, q) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};
// MORVANE_BENCH_PASSES (a comma list) runs only some passes; MORVANE_BENCH_RATIOS=1 skips
// pixel ratio 2.
const passes = (process.env.MORVANE_BENCH_PASSES ?? "scroll,pinch,pinch whole,vscroll,follow").split(",");
const ratios = (process.env.MORVANE_BENCH_RATIOS ?? "1,2").split(",");
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(2) : "—");

const hooks = (s, fn, ...args) => s.execute(`return (${fn}).apply(null, [window.__MORVANE_TIMELINE__, ...arguments]);`, ...args);

async function startSession(bin) {
  const s = await Session.start(driver, bin);
  await s.cmd("POST", "/timeouts", { script: 600000 });
  await s.setWindowRect({ width: W, height: H });
  await ready(s);
  await s.waitFor(() => !!window.__MORVANE_TIMELINE__, { what: "the timeline" });
  return s;
}

/**
 * One pass in the page: `kind` picks what changes each frame. Answers the frame times the
 * timeline recorded, the intervals between animation frames, and the performance log lines.
 */
function pass(s, kind) {
  return hooks(s, async (h, k) => {
    const tl = h.tl;
    const v = tl.view;
    const el = document.querySelector('[data-testid="lanes-scroll"]');
    const raf = () => new Promise((r) => requestAnimationFrame(r));
    const settle = async () => {
      for (let i = 0; i < 400 && !tl.idle; i++) await raf();
      await new Promise((r) => setTimeout(r, 200));
      for (let i = 0; i < 400 && !tl.idle; i++) await raf();
    };
    const intervals = [];
    // The pinch's lanes frames by zoom: [px/s, ms].
    const byZoom = [];
    const noteZoom = () => {
      const lf = tl.stats.lanesFrames;
      if (lf.length > byZoom.length) byZoom.push([v.zoom.peek(), lf[lf.length - 1]]);
    };
    let last = null;
    let stretched0 = 0;
    const frame = async () => {
      const ts = await raf();
      if (last !== null) intervals.push(ts - last);
      last = ts;
    };
    const begin = () => {
      tl.stats.frames.length = 0;
      tl.stats.lanesFrames.length = 0;
      tl.stats.perfLines.length = 0;
      stretched0 = tl.stats.stretchedFrames;
      last = null;
    };
    const wheel = (dy) => {
      const r = el.getBoundingClientRect();
      el.dispatchEvent(
        new WheelEvent("wheel", { deltaY: dy, ctrlKey: true, clientX: r.left + r.width / 2, clientY: r.top + 100, bubbles: true, cancelable: true }),
      );
    };
    if (k === "scroll") {
      v.setZoom(13, { time: 0, screenX: 0 });
      el.scrollTop = 0;
      el.dispatchEvent(new Event("scroll"));
      await settle();
      begin();
      for (let i = 0; i < 600; i++) {
        el.scrollLeft += 8;
        el.dispatchEvent(new Event("scroll"));
        await frame();
      }
    } else if (k === "pinch" || k === "pinch whole") {
      tl.stretchPinch = k === "pinch";
      h.perfLogging(true);
      v.fitProject();
      el.scrollTop = 0;
      el.dispatchEvent(new Event("scroll"));
      await settle();
      begin();
      for (let i = 0; i < 400 && v.zoom.peek() < 480000; i++) {
        wheel(-12);
        await frame();
        noteZoom();
      }
      await settle();
      for (let i = 0; i < 400 && v.zoom.peek() > v.limits.peek().min * 1.0001; i++) {
        wheel(12);
        await frame();
        noteZoom();
      }
      await settle();
      await new Promise((r) => setTimeout(r, 600));
      h.perfLogging(false);
      tl.stretchPinch = true;
    } else if (k === "vscroll") {
      v.fitProject();
      el.scrollTop = 0;
      el.dispatchEvent(new Event("scroll"));
      await settle();
      begin();
      const bottom = el.scrollHeight - el.clientHeight;
      for (let y = 0; y < bottom; y += 12) {
        el.scrollTop = y;
        el.dispatchEvent(new Event("scroll"));
        await frame();
      }
      for (let y = bottom; y > 0; y -= 12) {
        el.scrollTop = y;
        el.dispatchEvent(new Event("scroll"));
        await frame();
      }
    } else if (k === "follow") {
      const mode = v.followMode.peek();
      v.followMode.value = "centered";
      v.setZoom(100, { time: 0, screenX: 0 });
      el.scrollTop = 0;
      el.dispatchEvent(new Event("scroll"));
      tl.transport.seekTo(0);
      await settle();
      begin();
      await tl.transport.togglePlay();
      for (let i = 0; i < 360; i++) await frame();
      await tl.transport.stop();
      v.followMode.value = mode;
    }
    return {
      frames: [...tl.stats.frames],
      lanes: [...tl.stats.lanesFrames],
      intervals,
      perf: [...tl.stats.perfLines],
      stretched: tl.stats.stretchedFrames - stretched0,
      byZoom,
      zoom: v.zoom.peek(),
    };
  }, kind);
}

function report(label, r) {
  console.log(
    `  ${label.padEnd(34)} lanes frames ${String(r.lanes.length).padStart(4)}: median ${fmt(pct(r.lanes, 0.5))} ms, 95th ${fmt(pct(r.lanes, 0.95))} ms, max ${fmt(pct(r.lanes, 1))} ms` +
      ` | all frames ${r.frames.length}: 95th ${fmt(pct(r.frames, 0.95))} ms | frame interval median ${fmt(pct(r.intervals, 0.5))} ms, 95th ${fmt(pct(r.intervals, 0.95))} ms`,
  );
}

async function frames(bin, label, paths) {
  const s = await startSession(bin);
  try {
    const dpr = await s.execute(() => window.devicePixelRatio);
    const t0 = Date.now();
    const n = await hooks(s, (h, p) => h.seed(p, { tracks: 64, clips: 5000, seconds: 3600 }), paths);
    await s.waitFor(() => window.__MORVANE_TIMELINE__.idle(), { timeout: 60000, what: "the seeded project painted" });
    console.log(`${label}: pixel ratio ${dpr}, ${n} clips on 64 tracks seeded in ${Date.now() - t0} ms`);
    const all = { lanes: [], frames: [], intervals: [] };
    for (const kind of passes) {
      const r = await pass(s, kind);
      report(kind, r);
      // The pinch drawn whole at every step is the anchor the stretched pinch compares with.
      if (kind !== "pinch whole") for (const key of Object.keys(all)) all[key].push(...r[key]);
      if (kind.startsWith("pinch")) {
        const zf = r.perf.filter((l) => l.startsWith("zoomframe")).map((l) => Number(/zoomframe (\d+) ms/.exec(l)[1]));
        const bursts = r.perf.filter((l) => l.startsWith("zoom="));
        console.log(`    stretched lanes frames: ${r.stretched}`);
        const slow = {};
        for (const [z, ms] of r.byZoom) {
          if (ms <= 8) continue;
          const band = `1e${Math.floor(Math.log10(z))}`;
          slow[band] = (slow[band] ?? 0) + 1;
        }
        console.log(`    lanes frames over 8 ms by zoom (px/s): ${JSON.stringify(slow)}`);
        console.log(`    zoomframe: ${zf.length} steps, median ${fmt(pct(zf, 0.5))} ms, 95th ${fmt(pct(zf, 0.95))} ms, max ${fmt(pct(zf, 1))} ms`);
        for (const b of bursts) console.log(`    mv-waveform-perf: ${b}`);
      }
    }
    report("all passes", all);
    return { dpr, p95: pct(all.lanes, 0.95) };
  } finally {
    await s.close().catch(() => {});
  }
}

/** The cache legs; answers the core calls and hits of each. */
async function cacheLegs(s) {
  return hooks(s, async (h) => {
    const tl = h.tl;
    const v = tl.view;
    const raf = () => new Promise((r) => requestAnimationFrame(r));
    const settle = async () => {
      // The wave store waits 40 or 50 ms before it asks; then the answer arrives and is drawn.
      await new Promise((r) => setTimeout(r, 120));
      for (let i = 0; i < 600 && !tl.idle; i++) await raf();
      await new Promise((r) => setTimeout(r, 80));
      for (let i = 0; i < 600 && !tl.idle; i++) await raf();
    };
    const count = () => ({ calls: tl.cache.calls, hits: tl.cache.hits });
    const leg = async (steps) => {
      const a = count();
      for (const step of steps) {
        step();
        await settle();
      }
      const b = count();
      return { calls: b.calls - a.calls, hits: b.hits - a.hits };
    };
    tl.transport.seekTo(700);
    v.setZoom(13, { time: 700, screenX: 700 });
    await settle();
    const zoomIn = await leg(Array.from({ length: 10 }, () => () => v.zoomAround(1.8, 700)));
    const zoomOut = await leg(Array.from({ length: 10 }, () => () => v.zoomAround(1 / 1.8, 700)));
    v.setZoom(200, { time: 1100, screenX: 0 });
    await settle();
    const right = await leg(Array.from({ length: 10 }, () => () => v.pageScroll(1)));
    const left = await leg(Array.from({ length: 10 }, () => () => v.pageScroll(-1)));
    return { zoomIn, zoomOut, right, left };
  });
}

async function cache(paths) {
  const s = await startSession(binary);
  try {
    await hooks(s, (h, p) => h.seed(p, { tracks: 1, clips: 4, seconds: 2400, fill: 1 }), paths);
    await s.waitFor(() => window.__MORVANE_TIMELINE__.idle(), { timeout: 60000, what: "the clips painted" });
    console.log("cache: four 10-minute clips end to end on one track");
    for (const on of [true, false]) {
      await hooks(s, (h, e) => h.cache(e), on);
      const r = await cacheLegs(s);
      const line = (name, x) => `${name} ${x.calls} core calls, ${x.hits} cached`;
      console.log(
        `  cache ${on ? "on " : "off"}: ${line("zoom in", r.zoomIn)}; ${line("zoom out", r.zoomOut)}; ${line("page right", r.right)}; ${line("page left", r.left)}`,
      );
      if (on) {
        const ok = r.zoomOut.calls === 0 && r.left.calls === 0;
        console.log(`  return legs without a core call: ${ok ? "yes" : "no"} (goal: yes)`);
      }
    }
  } finally {
    await s.close().catch(() => {});
  }
}

try {
  const paths = [];
  for (let i = 0; i < 16; i++) {
    const p = join(dir, `source-${i + 1}.wav`);
    writeSource(p, 45, i);
    paths.push(p);
  }
  const scaled = join(dir, "morvane-scale2");
  writeFileSync(scaled, `#!/bin/sh\nexport GDK_SCALE=2\nexec '${binary}' "$@"\n`);
  chmodSync(scaled, 0o755);

  const only = process.env.MORVANE_BENCH_ONLY ?? "";
  if (!only || only === "frames") {
    const r1 = await frames(binary, "frames", paths);
    if (ratios.includes("2")) {
      await sleep(500);
      await frames(scaled, "frames (GDK_SCALE=2)", paths);
    }
    console.log(`goal: 95th percentile of lanes frames at pixel ratio ${r1.dpr} at most 8 ms: ${r1.p95 <= 8 ? "met" : "missed"} (${fmt(r1.p95)} ms)`);
  }
  if (!only || only === "cache") {
    const long = [];
    for (let i = 0; i < 4; i++) {
      const p = join(dir, `long-${i + 1}.wav`);
      writeSource(p, 600, i + 3);
      long.push(p);
    }
    await cache(long);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
