// Journeys of the level tools: three tracks matched to one loudness from the tools menu, then
// again (nothing to do); a mono voice and a stereo bed chosen with the pointer, their clips
// matched and exported as stems that FFmpeg's meter finds equally loud; strip silence from its
// dialog on a clip with two pauses, and undo.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerDialog, artifacts, gesture, languagesAndThemes, ready, runCommand, showIn, sleep, text, toastContaining } from "../lib.mjs";

// A stereo 48 kHz WAV of ffmpeg's lavfi source.
function wav(path, lavfi) {
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", lavfi, "-ac", "2", "-ar", "48000", "-c:a", "pcm_s16le", path]);
  return path;
}

// The integrated loudness of a file as FFmpeg's EBU R 128 meter reads it.
function ffmpegLufs(path) {
  const r = spawnSync("ffmpeg", ["-hide_banner", "-nostats", "-i", path, "-af", "ebur128", "-f", "null", "-"], { encoding: "utf8" });
  const summary = r.stderr.slice(r.stderr.lastIndexOf("Summary:"));
  const m = /I:\s+(-?[\d.]+) LUFS/.exec(summary);
  assert.ok(m, `ffmpeg read no loudness from ${path}: ${r.stderr.slice(-400)}`);
  return Number(m[1]);
}

// Opens the toolbar's Process menu and clicks the item with the text of `key`.
async function processMenu(s, key) {
  await s.execute(() => {
    for (const el of document.querySelectorAll("[data-e2e-pick]")) el.removeAttribute("data-e2e-pick");
    const name = window.__MORVANE_SHELL__.t("cmdk.groupProcess");
    const button = [...document.querySelectorAll("button[aria-haspopup=menu]")].find((b) => b.textContent.includes(name));
    button.setAttribute("data-e2e-pick", "");
  });
  await s.click("[data-e2e-pick]");
  await s.execute(() => document.querySelector("[data-e2e-pick]").removeAttribute("data-e2e-pick"));
  const label = await s.execute((k) => window.__MORVANE_SHELL__.t(k), key);
  await s.waitFor(
    (text) => {
      const item = [...document.querySelectorAll(".menu-item")].find((b) => b.textContent.trim() === text);
      if (item) item.setAttribute("data-e2e-pick", "");
      return !!item;
    },
    { what: `the menu item "${label}"` },
    label,
  );
  await s.click("[data-e2e-pick]");
}

// Imports a file onto a track at 0 s and clicks its clip, as a user selects it.
async function importAndClick(s, path, track) {
  const id = await s.execute((p, tr) => window.__MORVANE_TIMELINE__.importAt(p, 0, tr), path, track);
  const clip = await s.waitFor(
    (c) => window.__MORVANE_TIMELINE__.clips().find((l) => l.id === c && l.w > 20),
    { what: "the clip on screen" },
    id,
  );
  const x = clip.x + Math.min(clip.w / 2, 200);
  const y = clip.y + clip.h / 2;
  await s.drag(x, y, x, y, 1);
  return id;
}

export const journeys = {
  async "match levels evens out three tracks and then finds them level"(s) {
    await ready(s);
    const tmp = process.env.MORVANE_E2E_TMP;
    // 1 kHz at -22, -16 and -12 LUFS.
    const paths = [0.9, 1.79, 2.84].map((v, i) => wav(join(tmp, `level-${i}.wav`), `sine=f=1000:d=6,volume=${v}`));
    for (const [i, p] of paths.entries())
      await s.execute((path, track) => window.__MORVANE_TIMELINE__.importAt(path, 0, track), p, i);
    const before = await s.execute(async () => {
      const d = window.__MORVANE_SHELL__.doc();
      const b = window.__MORVANE_BRIDGE__;
      const out = [];
      for (const t of d.tracks) {
        const c = t.clips[0];
        out.push({ vol: t.vol, lufs: await b.invoke("clip_loudness", { req: { sourceId: c.sourceId, off: 0, dur: c.dur } }) });
      }
      return out;
    });
    await processMenu(s, "app.matchLevelsAll");
    const text = await toastContaining(s, "Levels matched");
    const after = await s.execute(() => window.__MORVANE_SHELL__.doc().tracks.map((t) => t.vol));
    const changed = before.filter((b) => Math.abs(10 ** ((-16 - b.lufs) / 20) - 1) >= 0.02).length;
    assert.equal(text, `Levels matched (${changed} tracks)`);
    assert.equal(changed, 2);
    for (const [i, b] of before.entries()) {
      const k = 10 ** ((-16 - b.lufs) / 20);
      const want = Math.abs(k - 1) < 0.02 ? b.vol : Math.min(2, Math.max(0.05, b.vol * k));
      assert.ok(Math.abs(after[i] - want) < 0.03 * want, `track ${i + 1}: ${after[i]} against ${want}`);
    }
    await sleep(2300);
    await processMenu(s, "app.matchLevelsAll");
    assert.equal(await toastContaining(s, "level"), "The tracks were already level");
    const steps = await s.execute(() => window.__MORVANE_TIMELINE__.history());
    assert.equal(steps.filter((k) => k === "history.matchLevels").length, 2);
  },

  async "match clip loudness: a mono voice and a stereo bed export as stems of one loudness"(s) {
    await ready(s);
    const tmp = process.env.MORVANE_E2E_TMP;
    // A mono voice (pink noise spoken in syllables) about 7 LU below a stereo 44.1 kHz bed of two
    // tones as they play; the voice plays on both sides, so FFmpeg reads its file 3 LU lower still.
    const voice = join(tmp, "voice-mono.wav");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.2:d=8:r=48000,tremolo=f=4:d=0.9", "-ac", "1", "-c:a", "pcm_s16le", voice]);
    const bed = join(tmp, "bed-stereo.wav");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=220:d=8:r=44100,volume=0.8", "-f", "lavfi", "-i", "sine=f=330:d=8:r=44100,volume=0.56",
      "-filter_complex", "[0][1]amerge=inputs=2", "-c:a", "pcm_s16le", bed]);
    const apart = ffmpegLufs(bed) - ffmpegLufs(voice);
    assert.ok(apart > 8, `the fixtures start ${apart} LU apart`);

    const clips = [];
    for (const [track, path] of [voice, bed].entries()) {
      const id = await s.execute((p, tr) => window.__MORVANE_TIMELINE__.importAt(p, 0, tr), path, track);
      clips.push(await s.waitFor((c) => window.__MORVANE_TIMELINE__.clips().find((l) => l.id === c && l.w > 20), { what: "the clip on screen" }, id));
    }
    // The voice with a click, the bed added with Ctrl held.
    for (const [i, c] of clips.entries()) {
      const x = c.x + Math.min(c.w / 2, 120);
      await gesture(s, x, c.y + c.h / 2, x, c.y + c.h / 2, { mods: i === 0 ? [] : ["Control"] });
    }
    const ids = clips.map((c) => c.id);
    await s.waitFor((want) => JSON.stringify(window.__MORVANE_TIMELINE__.tl.interaction.selection.peek()) === JSON.stringify(want), { what: "both clips selected" }, ids);
    await runCommand(s, "cmd.match-clip-levels");
    await toastContaining(s, (await text(s, "app.matchedClips", { n: 2, lufs: "\u0000" })).split("\u0000")[0]);
    const gains = await s.execute(() => window.__MORVANE_SHELL__.doc().tracks.slice(0, 2).map((t) => t.clips[0].gain));
    assert.ok(gains[0] > gains[1], `the voice is raised against the bed: ${gains}`);

    // One WAV per track into a folder, as the export menu offers.
    await s.click(".toolbar .split .caret");
    await s.waitFor(() => document.querySelector(".popup-menu"), { what: "the export menu" });
    await s.execute(() => [...document.querySelectorAll(".popup-menu button")].find((b) => b.textContent.includes("separate")).click());
    const dir = join(tmp, "matched-stems");
    mkdirSync(dir);
    answerDialog("Choose a folder for the stems", dir + "/", true);
    await toastContaining(s, "stems exported", 60000);
    const stems = readdirSync(dir).sort();
    assert.equal(stems.length, 2, stems.join(", "));
    const [a, b] = stems.map((f) => ffmpegLufs(join(dir, f)));
    console.log(`    the stems by FFmpeg's ebur128: ${a} and ${b} LUFS (the files ${apart.toFixed(1)} LU apart)`);
    assert.ok(Math.abs(a - b) <= 0.5, `the stems measure ${a} and ${b} LUFS`);
  },

  async "strip silence cuts a clip at its two pauses and undo makes it whole"(s) {
    await ready(s);
    const tmp = process.env.MORVANE_E2E_TMP;
    // Tone, pause, tone, pause, tone: 2 s each.
    const path = wav(
      join(tmp, "pauses.wav"),
      "sine=f=330:d=10,volume=enable='between(t,2,4)+between(t,6,8)':volume=0",
    );
    await importAndClick(s, path, 0);
    await processMenu(s, "cmd.strip-silence");
    await s.waitFor(() => document.querySelector(".lv-card"), { what: "the strip silence dialog" });
    await s.click(".lv-card .btn.accent");
    await toastContaining(s, "Silence stripped");
    const clips = await s.execute(() => window.__MORVANE_SHELL__.doc().tracks[0].clips.map((c) => [c.off, c.dur]));
    assert.equal(clips.length, 3);
    await s.keys("Control+z");
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().tracks[0].clips.length === 1, { what: "one clip again" });
  },

  // The two dialogs in each theme and language, for a person to look at. Runs only when
  // MORVANE_E2E_SHOTS is set.
  async "screenshots of the level tools' dialogs"(s) {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    await ready(s);
    const tmp = process.env.MORVANE_E2E_TMP;
    const music = wav(join(tmp, "music.wav"), "sine=f=220:d=8");
    const speech = wav(join(tmp, "speech.wav"), "sine=f=440:d=8,volume=enable='between(t,3,5)':volume=0");
    const dir = join(artifacts, "shots");
    mkdirSync(dir, { recursive: true });
    for (const [lang, theme] of languagesAndThemes) {
      await showIn(s, lang, theme);
      await importAndClick(s, speech, 1);
      await importAndClick(s, music, 0);
      for (const [key, card] of [
        ["cmd.strip-silence", "strip"],
        ["cmd.duck", "duck"],
      ]) {
        await processMenu(s, key);
        await s.waitFor(() => document.querySelector(".lv-card"), { what: `the ${card} dialog` });
        await sleep(300);
        writeFileSync(join(dir, `levels-${card}-${lang}-${theme}.png`), await s.screenshot());
        await s.keys("Escape");
        await s.waitFor(() => !document.querySelector(".lv-card"), { what: "the dialog to close" });
      }
    }
    await s.execute(() => {
      localStorage.removeItem("mv.lang");
      localStorage.removeItem("mv.theme");
    });
  },
};
