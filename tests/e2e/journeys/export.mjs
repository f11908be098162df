// Journeys of the export: the whole project as a podcast with its chapters and the report, the
// selection under its own file name, the stems into a folder, and a cancelled export. The import
// flow, the markers and naming a project are other views' part: until they are in the window the
// journeys import through the timeline's test hook and add markers and a name through the
// export's. The native save and folder dialogs are answered by typing into them (x-type).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { answerDialog, artifacts, ready, selectRange, sleep, text, toastContaining, writeWav } from "../lib.mjs";

const tmp = () => process.env.MORVANE_E2E_TMP;

const importTo = (s, path, track, start = 0) =>
  s.execute((p, at, tr) => window.__MORVANE_TIMELINE__.importAt(p, at, tr), path, start, track);

const toastText = (s, words) => toastContaining(s, words, 60000);

const probe = (path, entries) =>
  execFileSync("ffprobe", ["-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1", path]).toString();

async function openExportDialog(s) {
  await s.click(".toolbar .split .tb-btn.accent");
  await s.waitFor(() => document.querySelector(".export-dialog"), { what: "the export dialog", timeout: 15000 });
}

export const journeys = {
  async "a podcast export writes an M4A with its chapters beside it and reports -16 LUFS"(s) {
    await ready(s);
    const wav = join(tmp(), "episode.wav");
    writeWav(wav, 30);
    await importTo(s, wav, 0);
    await s.execute(() => {
      window.__MORVANE_EXPORT__.rename("Episode 7");
      window.__MORVANE_EXPORT__.marker(0);
      window.__MORVANE_EXPORT__.marker(12.5);
    });
    await openExportDialog(s);
    const dialog = await s.execute(() => ({
      preset: document.querySelector(".export-preset.on")?.dataset.preset,
      chapters: !!document.querySelector('input[aria-label="Chapters file"]'),
      text: document.querySelector(".export-dialog").textContent,
    }));
    assert.equal(dialog.preset, "podcast");
    assert.ok(dialog.chapters, "the chapters switch shows for a project with markers");
    writeFileSync(join(artifacts, "export-dialog.png"), await s.screenshot());
    await s.click('.export-dialog [data-action="confirm"]');
    const out = join(tmp(), "Episode 7.m4a");
    answerDialog("Save", out);
    await s.waitFor(() => document.querySelector(".export-report-modal"), { what: "the report", timeout: 60000 });
    assert.match(await toastText(s, "Exported"), /^Exported: Episode 7\.m4a @ -16 LUFS$/);
    const report = await s.execute(() =>
      Object.fromEntries(
        [...document.querySelectorAll(".export-report-row")].map((r) => [r.dataset.field, r.querySelector("dd").textContent]),
      ),
    );
    assert.equal(report["app.fieldLoudness"], "-16.0 LUFS (target -16)");
    assert.equal(report["app.fieldFile"], out);
    assert.equal(report["app.fieldChapters"], "2 chapters, saved next to the audio file");
    writeFileSync(join(artifacts, "export-report.png"), await s.screenshot());
    assert.equal(probe(out, "stream=codec_name"), "aac\n");
    assert.equal(probe(out, "format_tags=major_brand"), "M4A \n");
    assert.equal(readFileSync(out + ".chapters.txt", "utf8"), "00:00:00.000 1\n00:00:12.500 2\n");
    // "Show in folder" once the file is gone: the core refuses, the toast says why, the report stays.
    rmSync(out);
    await s.click('.export-report-modal [data-action="reveal"]');
    assert.equal(
      await toastText(s, "file manager"),
      await text(s, "app.revealFailed", { e: "file does not exist" }),
    );
    assert.ok(await s.execute(() => !!document.querySelector(".export-report-modal")));
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".export-report-modal"), { what: "the report to close" });
  },

  async "a selection of Interview is offered as Interview-12-48s.wav"(s) {
    await ready(s);
    const wav = join(tmp(), "interview.wav");
    writeWav(wav, 60);
    await importTo(s, wav, 0);
    await s.execute(() => window.__MORVANE_EXPORT__.rename("Interview"));
    await selectRange(s, 12.4, 47.6);
    await s.click(".toolbar .split .caret");
    await s.waitFor(() => document.querySelector(".popup-menu"), { what: "the export menu" });
    await s.execute(() =>
      [...document.querySelectorAll(".popup-menu button")].find((b) => b.textContent.includes("selection")).click(),
    );
    await s.waitFor(() => document.querySelector(".export-dialog"), { what: "the export dialog", timeout: 15000 });
    const hint = await s.execute(() => document.querySelector(".export-dialog").textContent);
    assert.match(hint, /Exports only 0:12–0:47/);
    await s.click('.export-dialog [data-preset="raw"]');
    await s.click('.export-dialog [data-action="confirm"]');
    // Accept the offered name in a folder of our own.
    const dir = join(tmp(), "selection");
    mkdirSync(dir);
    answerDialog("Save", join(dir, "Interview-12-48s.wav"));
    await s.waitFor(() => document.querySelector(".export-report-modal"), { what: "the report", timeout: 60000 });
    const file = join(dir, "Interview-12-48s.wav");
    assert.equal(probe(file, "stream=codec_name,duration_ts"), "pcm_f32le\n1689600\n");
    assert.deepEqual(await s.execute(() => window.__MORVANE_EXPORT__.offeredNames()), ["Interview-12-48s.wav"]);
  },

  async "stems of two tracks are exported into the chosen folder"(s) {
    await ready(s);
    const a = join(tmp(), "voice.wav");
    const b = join(tmp(), "music.wav");
    writeWav(a, 8);
    writeWav(b, 8);
    await importTo(s, a, 0);
    await importTo(s, b, 1);
    await s.execute(() => window.__MORVANE_EXPORT__.rename("Min podd: del 2!"));
    await s.click(".toolbar .split .caret");
    await s.waitFor(() => document.querySelector(".popup-menu"), { what: "the export menu" });
    await s.execute(() =>
      [...document.querySelectorAll(".popup-menu button")].find((b) => b.textContent.includes("separate")).click(),
    );
    const dir = join(tmp(), "stems");
    mkdirSync(dir);
    answerDialog("Choose a folder for the stems", dir + "/", true);
    assert.equal(await toastText(s, "stems exported"), "2 stems exported to stems");
    const names = execFileSync("ls", [dir]).toString().trim().split("\n");
    assert.deepEqual(names.length, 2);
    assert.ok(names.every((n) => n.startsWith("Min_podd_del_2_0")), names.join(","));
  },

  async "cancelling an export in the overlay ends it as cancelled"(s) {
    await ready(s);
    // Half an hour: one minute of audio placed thirty times.
    const wav = join(tmp(), "minute.wav");
    writeWav(wav, 60);
    for (let i = 0; i < 30; i++) await importTo(s, wav, 0, 60 * i);
    await openExportDialog(s);
    await s.click('.export-dialog [data-preset="music"]');
    await s.execute(() => document.querySelector(".export-dialog details").setAttribute("open", ""));
    await s.click('.export-dialog [aria-label="Format"] [data-value="WAV"]');
    // Normalizing (no mastering) renders the half hour twice: time enough to cancel.
    await s.execute(() => document.querySelector('.export-dialog input[aria-label="Enhance the audio"]').click());
    await s.execute(() => document.querySelector('.export-dialog input[aria-label="Normalize loudness"]').click());
    await s.click('.export-dialog [data-action="confirm"]');
    const out = join(tmp(), "long-export.wav");
    answerDialog("Save", out);
    await s.waitFor(() => document.querySelector(".export-overlay"), { what: "the export overlay", timeout: 15000 });
    writeFileSync(join(artifacts, "export-overlay.png"), await s.screenshot());
    await s.execute(() => document.querySelector(".export-overlay button").click());
    assert.equal(await toastText(s, "cancelled"), "Export cancelled");
    await s.waitFor(() => !document.querySelector(".export-overlay"), { what: "the overlay to close" });
    await sleep(300);
    assert.equal(existsSync(out), false, "a cancelled export leaves no file");
  },
};

// The dialog (with its advanced settings open), the report and the overlay in every theme and
// both languages, for a person to look at: artifacts/export-<view>-<theme>-<lang>.png.
journeys["the export views in every theme and language"] = async (s) => {
  await ready(s);
  const wav = join(tmp(), "look.wav");
  writeWav(wav, 6);
  await importTo(s, wav, 0);
  await s.execute(() => {
    window.__MORVANE_EXPORT__.rename("Look");
    window.__MORVANE_EXPORT__.marker(1);
  });
  await selectRange(s, 1, 4.5);
  // The language and theme are settings the later sessions keep: put them back at the end.
  const choose = async (lang, theme) => {
    await s.click(".gear");
    await s.waitFor(() => document.querySelector(".settings-dialog"), { what: "the settings dialog" });
    await s.click(`.seg-btn[data-value="${lang}"]`);
    await s.click(`.seg-btn[data-value="${theme}"]`);
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".settings-dialog"), { what: "the settings to close" });
  };
  try {
    for (const lang of ["en", "sv"]) {
      for (const theme of ["skymning", "vinter", "natt"]) {
        await choose(lang, theme);
        await s.click(".toolbar .split .tb-btn.accent");
        await s.waitFor(() => document.querySelector(".export-dialog"), { what: "the export dialog", timeout: 15000 });
        await s.execute(() => document.querySelector(".export-dialog details").setAttribute("open", ""));
        await sleep(400); // a frame drawn after the settings closed
        writeFileSync(join(artifacts, `export-dialog-${theme}-${lang}.png`), await s.screenshot());
        await s.click('.export-dialog [data-preset="music"]');
        writeFileSync(join(artifacts, `export-dialog-music-${theme}-${lang}.png`), await s.screenshot());
        await s.click('.export-dialog [data-preset="podcast"]');
        await s.click('.export-dialog [data-action="confirm"]');
        const out = join(tmp(), `look-${theme}-${lang}.m4a`);
        answerDialog("Save", out);
        await s.waitFor(() => document.querySelector(".export-report-modal"), { what: "the report", timeout: 60000 });
        writeFileSync(join(artifacts, `export-report-${theme}-${lang}.png`), await s.screenshot());
        await s.keys("Escape");
        await s.waitFor(() => !document.querySelector(".export-report-modal"), { what: "the report to close" });
      }
    }
  } finally {
    await choose("system", "skymning");
  }
};
