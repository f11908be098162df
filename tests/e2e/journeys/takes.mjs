// Journeys of recorded takes against what plays, measured outside the program: a take punched in
// over a tone joins it without a click in the exported file; and a click track played through the
// private PulseAudio sink, its monitor recorded in normal and in punch mode, lands every recorded
// click within 10 ms of the click played at that place on the timeline. Both run with the null
// sink of tests/with-pulseaudio.sh.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { openSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../webdriver.mjs";
import { answerDialog, artifacts, binary, driver, ready, selectRange, text, toastContaining, writePcm16Wav, writeWav } from "../lib.mjs";

const tmp = () => process.env.MORVANE_E2E_TMP;
const RATE = 48000;

async function started() {
  const s = await Session.start(driver, binary);
  await ready(s);
  await s.waitFor(() => !!window.__MORVANE_PROJECT__, { what: "the project flows" });
  return s;
}

const docOf = (s) => s.execute(() => window.__MORVANE_SHELL__.doc());

/** The samples of an audio file as FFmpeg decodes them: one Float32Array per channel. */
function decode(path) {
  const channels = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=channels", "-of", "csv=p=0", path]).toString());
  const raw = execFileSync("ffmpeg", ["-v", "error", "-i", path, "-f", "f32le", "-c:a", "pcm_f32le", "-"], { maxBuffer: 1 << 30 });
  const all = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  const frames = all.length / channels;
  return Array.from({ length: channels }, (_, c) => Float32Array.from({ length: frames }, (_, i) => all[i * channels + c]));
}

/** The largest sample-to-sample step of `x` between two frames, and the frame it ends at. */
function largestStep(x, from, to) {
  let m = 0;
  let at = from;
  for (let i = Math.max(1, from); i < Math.min(x.length, to); i++) {
    const d = Math.abs(x[i] - x[i - 1]);
    if (d > m) [m, at] = [d, i];
  }
  return [m, at];
}

/** Zero crossings per second over a span of frames, halved: the frequency of a tone. */
function toneHz(x, from, to) {
  let n = 0;
  for (let i = from + 1; i < to; i++) if (x[i - 1] < 0 !== x[i] < 0) n++;
  return n / 2 / ((to - from) / RATE);
}


/** Waits for the recording to have captured for `seconds` (the server can take a moment to start it). */
const capturedFor = (s, seconds) =>
  s.waitFor(
    (sec) => window.__MORVANE_BRIDGE__.invoke("recording_status").then((st) => (st?.durationSec ?? 0) >= sec),
    { what: `${seconds} s captured`, timeout: 30000 },
    seconds,
  );

/**
 * Waits until the track holds `n` takes (its clips other than the imported one) and answers the
 * newest with the path of its file.
 */
async function nthTake(s, track, n, imported) {
  const take = await s.waitFor(
    (tr, k, other) => {
      const d = window.__MORVANE_SHELL__.doc();
      const takes = d.tracks[tr].clips.filter((c) => c.id !== other);
      const c = takes.length >= k && takes[takes.length - 1];
      return c && { ...c, path: d.sources[c.sourceId].path };
    },
    { what: `take ${n}`, timeout: 30000 },
    track,
    n,
    imported,
  );
  return take;
}

// ---- The click track ----

const FIRST_CLICK = 0.25;
const CLICK_EVERY = 0.5;

/** A stereo 16-bit WAV of clicks: 2 ms at 0.8 every half second from a quarter second. */
function writeClicks(path, seconds) {
  const frames = seconds * RATE;
  const data = Buffer.alloc(frames * 4);
  for (let t = FIRST_CLICK; t < seconds; t += CLICK_EVERY) {
    const at = Math.round(t * RATE);
    for (let i = at; i < at + 96 && i < frames; i++) {
      data.writeInt16LE(26214, i * 4);
      data.writeInt16LE(26214, i * 4 + 2);
    }
  }
  writePcm16Wav(path, data, 2, RATE);
}

/**
 * Where the clicks in a take's clip stand on the timeline: each onset (a sample above 0.4 after
 * 10 ms below it) inside the part of the source the clip shows, at the clip's place.
 */
function recordedClicks(take, rate) {
  const [x] = decode(take.path);
  const at = [];
  let quiet = 0;
  const from = Math.round(take.off * rate);
  const to = Math.min(x.length, Math.round((take.off + take.dur) * rate));
  for (let i = 0; i < to; i++) {
    const loud = Math.abs(x[i]) > 0.4;
    if (loud && quiet > rate / 100 && i >= from) at.push(take.start + (i / rate - take.off));
    quiet = loud ? 0 : quiet + 1;
  }
  return at;
}

/** The recorded clicks against the played ones: each one's distance to its click in ms. */
function clickErrors(clicks) {
  return clicks.map((t) => {
    const played = FIRST_CLICK + CLICK_EVERY * Math.round((t - FIRST_CLICK) / CLICK_EVERY);
    return (t - played) * 1000;
  });
}

/**
 * A dropout of the output (a loaded machine) delays everything played after it, the clicks
 * themselves: recorded clicks further apart than they were played tell of one.
 */
const droppedOut = (clicks) => clicks.some((t, i) => i > 0 && Math.abs(t - clicks[i - 1] - CLICK_EVERY) > 0.002);

/**
 * The take keeps every frame it captured, so after a dropout its clicks can lie off the played
 * ones by the dropout: when every attempt had one, the clicks before the first are judged.
 */
const beforeDropout = (clicks) => {
  const at = clicks.findIndex((t, i) => i > 0 && Math.abs(t - clicks[i - 1] - CLICK_EVERY) > 0.002);
  if (at < 0) return clicks;
  console.log(`    the output dropped out in every take; the ${at} clicks before it are judged`);
  return clicks.slice(0, at);
};

export const journeys = {
  async "takes: a punch-in over a tone joins it without a click in the export"() {
    // The microphone: a mono null sink's monitor, fed a 330 Hz tone at 0.3 by pacat from a file
    // with two seconds in the server's buffer, so that a busy machine leaves no gap in it.
    const mod = execFileSync("pactl", ["load-module", "module-null-sink", "sink_name=punch_in", "rate=48000", "channels=1"]).toString().trim();
    execFileSync("pactl", ["set-default-source", "punch_in.monitor"]);
    const toneFile = join(tmp(), "punch-voice.raw");
    const seconds = 120;
    const voice = Buffer.alloc(seconds * RATE * 2);
    for (let i = 0; i < seconds * RATE; i++) voice.writeInt16LE(Math.round(9830 * Math.sin((2 * Math.PI * 330 * i) / RATE)), i * 2);
    writeFileSync(toneFile, voice);
    const feed = spawn("pacat", ["--playback", "--device=punch_in", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=2000"], {
      stdio: [openSync(toneFile, "r"), "ignore", "ignore"],
    });
    const s = await started();
    try {
      // A 10 s 440 Hz tone at 0.24 on the first track; a punch-in over 3-6 s.
      const wav = join(tmp(), "tone.wav");
      writeWav(wav, 10);
      const id = await s.execute((p) => window.__MORVANE_TIMELINE__.importAt(p, 0, 0), wav);
      await s.waitFor((c) => window.__MORVANE_TIMELINE__.clips().some((l) => l.id === c && l.w > 20), { what: "the clip on screen" }, id);
      await selectRange(s, 3, 6);
      await s.keys("Escape");
      await s.click(".toolbar .punch");
      await s.waitFor(() => document.querySelector(".toolbar .punch")?.getAttribute("aria-pressed") === "true", { what: "Punch on" });
      await s.click(".toolbar .rec");
      await toastContaining(s, (await text(s, "app.punchStarted")).split(" ")[0]);
      // It stops on its own at the end of the selection.
      const take = await nthTake(s, 0, 1, id);
      await s.waitFor(() => !document.querySelector(".rec-banner"), { what: "the recording to end" });
      assert.equal(take.start, 3);
      assert.ok(Math.abs(take.dur - 3) < 1e-3, `the take covers the punch: ${take.dur} s`);

      // The whole project as a WAV of the samples as they mix.
      await s.click(".toolbar .split .tb-btn.accent");
      await s.waitFor(() => document.querySelector(".export-dialog"), { what: "the export dialog", timeout: 15000 });
      await s.click('.export-dialog [data-preset="raw"]');
      await s.click('.export-dialog [data-action="confirm"]');
      const out = join(tmp(), "punched.wav");
      answerDialog("Save", out);
      await s.waitFor(() => document.querySelector(".export-report-modal"), { what: "the report", timeout: 60000 });

      const mix = decode(out);
      const edges = [take.start, take.start + take.dur].map((t) => Math.round(t * RATE));
      const near = RATE / 50; // 20 ms either side of an edge
      for (const [c, x] of mix.entries()) {
        // The material's own steepest step: everywhere away from the edges.
        let [own, where] = [0, 0];
        let from = RATE / 20;
        for (const to of [...edges, x.length - RATE / 20 + near]) {
          const [m, at] = largestStep(x, from, to - near);
          if (m > own) [own, where] = [m, at];
          from = to + near;
        }
        // The two tones' steepest slopes are 0.014 and 0.013: more means a gap in the material.
        assert.ok(own < 0.02, `channel ${c}: a step of ${own} at ${where / RATE} s, away from the edges`);
        // A join is a crossfade of the two tones: at most as steep as the steeper tone plus the
        // change of level over the fade, an eighth more here. A cut steps by up to their sum.
        for (const e of edges) {
          const [step] = largestStep(x, e - near, e + near);
          assert.ok(step <= 1.25 * own, `channel ${c}: a step of ${step} at ${e / RATE} s against ${own} in the material`);
        }
        // The punched take is what plays between the edges, the tone around it.
        assert.ok(Math.abs(toneHz(x, edges[0] + RATE / 5, edges[1] - RATE / 5) - 330) < 5, "the take plays in the punch");
        assert.ok(Math.abs(toneHz(x, RATE / 5, edges[0] - RATE / 5) - 440) < 5, "the tone plays before it");
        assert.ok(Math.abs(toneHz(x, edges[1] + RATE / 5, x.length - RATE / 5) - 440) < 5, "and after it");
      }
    } catch (e) {
      writeFileSync(join(artifacts, "takes-punch-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      feed.kill();
      await s.execute(() => window.__MORVANE_PROJECT__?.quiesce()).catch(() => {});
      await s.close().catch(() => {});
      execFileSync("pactl", ["unload-module", mod]);
    }
  },

  async "takes: a click track recorded from the sink's monitor lands on its clicks, in normal and punch mode"() {
    assert.ok(process.env.PULSE_SERVER, "the journey runs with the null sink");
    // The microphone hears what the program plays.
    execFileSync("pactl", ["set-default-source", "test_sink.monitor"]);
    const s = await started();
    try {
      // The arm buttons show in recording mode: the takes go to the second track, muted so that
      // a take does not play into the next one.
      await s.execute(() => localStorage.setItem("mv.recordMode", "1"));
      await s.execute(() => (window.__before = true));
      await s.refresh();
      await s.waitFor(() => !window.__before, { what: "the page to load again" });
      await ready(s);
      const clicks = join(tmp(), "clicks.wav");
      writeClicks(clicks, 14);
      const id = await s.execute((p) => window.__MORVANE_TIMELINE__.importAt(p, 0, 0), clicks);
      await s.waitFor((c) => window.__MORVANE_TIMELINE__.clips().some((l) => l.id === c && l.w > 20), { what: "the clip on screen" }, id);
      await s.execute(() => document.querySelectorAll('[data-testid="track-arm"]')[1].setAttribute("data-e2e-pick", ""));
      await s.click("[data-e2e-pick]");
      await s.execute(() => document.querySelectorAll('[data-testid="track-mute"]')[1].setAttribute("data-e2e-pick-mute", ""));
      await s.click("[data-e2e-pick-mute]");
      await s.waitFor(() => {
        const t = window.__MORVANE_SHELL__.doc().tracks[1];
        return t.recordArmed && t.mute;
      }, { what: "the second track armed and muted" });

      const playing = (on) => s.waitFor((want) => window.__MORVANE_TIMELINE__.view().playing === want, { what: on ? "playing" : "stopped" }, on);
      const report = [];
      let takes = 0;
      // Normal mode: the transport plays from the start, recording begins on the way.
      for (let attempt = 1; ; attempt++) {
        await s.keys("Home");
        await s.keys("Space");
        await playing(true);
        await s.waitFor(() => window.__MORVANE_TIMELINE__.view().playhead > 1, { what: "a second played" });
        await s.click(".toolbar .rec");
        await capturedFor(s, 3);
        await s.click(".toolbar .rec");
        const take = await nthTake(s, 1, ++takes, id);
        await s.keys("Space");
        await playing(false);
        const all = recordedClicks(take, RATE);
        if (droppedOut(all) && attempt < 3) continue;
        assert.ok(all.length >= 5, `normal: ${all.length} clicks in the take`);
        const heard = beforeDropout(all);
        assert.ok(heard.length >= 2, `normal: ${heard.length} clicks before the output dropped out`);
        report.push(["normal", clickErrors(heard)]);
        break;
      }
      // Punch mode over 6-9 s: recording begins, then the transport plays from the punch-in.
      await selectRange(s, 6, 9);
      await s.keys("Escape");
      await s.click(".toolbar .punch");
      await s.waitFor(() => document.querySelector(".toolbar .punch")?.getAttribute("aria-pressed") === "true", { what: "Punch on" });
      for (let attempt = 1; ; attempt++) {
        await s.click(".toolbar .rec");
        const take = await nthTake(s, 1, ++takes, id);
        await s.waitFor(() => !document.querySelector(".rec-banner"), { what: "the punch to end" });
        await playing(false);
        assert.equal(take.start, 6);
        const all = recordedClicks(take, RATE);
        if (droppedOut(all) && attempt < 3) continue;
        assert.ok(all.length >= 4, `punch: ${all.length} clicks in the take`);
        const heard = beforeDropout(all);
        assert.ok(heard.length >= 2, `punch: ${heard.length} clicks before the output dropped out`);
        report.push(["punch", clickErrors(heard)]);
        break;
      }
      for (const [mode, errors] of report) {
        console.log(`    ${mode}: recorded clicks off the played ones by ${errors.map((e) => e.toFixed(1)).join(", ")} ms`);
        for (const e of errors) assert.ok(Math.abs(e) <= 10, `${mode}: a click recorded ${e.toFixed(1)} ms off the played one`);
      }
    } catch (e) {
      writeFileSync(join(artifacts, "takes-clicks-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      await s.execute(() => localStorage.removeItem("mv.recordMode")).catch(() => {});
      await s.execute(() => window.__MORVANE_PROJECT__?.quiesce()).catch(() => {});
      await s.close().catch(() => {});
    }
  },
};
