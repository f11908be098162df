// Journeys of the project's life in the real window: a new project, audio dropped on it, a clip
// moved, Save As, quitting and opening it again from the start card; unsaved work brought back
// after the program was killed; a project whose audio moved, found by the automatic search or
// relinked by hand. Native dialogs are answered as a user would: by typing into them (x-type)
// or closing them (x-close); files arrive by drag and drop (x-drag).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../webdriver.mjs";
import {
  artifacts,
  binary,
  closeButtonOf,
  driver,
  languagesAndThemes,
  ready,
  runCommand,
  showIn,
  sleep,
  toastContaining,
  writePcm16Wav,
} from "../lib.mjs";

const tmp = () => process.env.MORVANE_E2E_TMP;
const xenv = () => ({ ...process.env, DISPLAY: process.env.MORVANE_E2E_DISPLAY });

// A mono 48 kHz tone of `seconds`.
function monoWav(path, seconds) {
  const frames = Math.round(seconds * 48000);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 48000)), i * 2);
  writePcm16Wav(path, data, 1, 48000);
}

// An open dialog takes the path in its location field (`location`); a save dialog in its name.
function answerDialog(title, text, location = false) {
  execFileSync(process.env.MORVANE_X_TYPE, [...(location ? ["--location"] : []), title, text], { env: xenv() });
}

function dropFiles(...paths) {
  execFileSync(process.env.MORVANE_X_DRAG, ["Morvane", "drop", ...paths.map((p) => `file://${encodeURI(p)}`)], {
    env: xenv(),
  });
}

// Waits until a top-level window with the title is on the screen (a native dialog).
async function windowShown(title, timeout = 20000) {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      execFileSync(process.env.MORVANE_X_CLOSE, ["--find", title], { env: xenv(), stdio: "ignore" });
      return;
    } catch (e) {
      if (Date.now() > until) throw new Error(`no window "${title}" within ${timeout} ms`, { cause: e });
      await sleep(200);
    }
  }
}

// The whole X screen as a PNG, native dialogs included (the driver's screenshot holds only the
// page).
function grabScreen(path) {
  execFileSync(
    "ffmpeg",
    ["-loglevel", "error", "-y", "-f", "x11grab", "-i", process.env.MORVANE_E2E_DISPLAY, "-frames:v", "1", path],
    { env: xenv() },
  );
}

const docOf = (s) => s.execute(() => window.__MORVANE_PROJECT__.doc());
const tr = (s, key, values) => s.execute((k, v) => window.__MORVANE_SHELL__.t(k, v), key, values);

async function started() {
  const s = await Session.start(driver, binary);
  await ready(s);
  await s.waitFor(() => !!window.__MORVANE_PROJECT__, { what: "the project flows" });
  return s;
}

async function quiesce(s) {
  await s.execute(() => window.__MORVANE_PROJECT__?.quiesce()).catch(() => {});
}

const clipsAt = (doc) => doc.tracks.flatMap((t, i) => t.map((c) => [c.name, i + 1, Math.round(c.start * 100) / 100]));

export const journeys = {
  async "project: new, drop two files, move a clip, save as, reopen from the start card"() {
    const dir = join(tmp(), "lifecycle");
    mkdirSync(join(dir, "in"), { recursive: true });
    monoWav(join(dir, "in", "a.wav"), 5);
    monoWav(join(dir, "in", "b.wav"), 8);
    let s = await started();
    try {
      await s.keys("Control+n");
      await toastContaining(s, await tr(s, "app.newProjectStarted"));
      await s.waitFor(() => document.querySelector(".empty-card"), { what: "the start card" });
      dropFiles(join(dir, "in", "a.wav"), join(dir, "in", "b.wav"));
      await toastContaining(s, await tr(s, "app.importedMany", { n: 2 }));
      assert.deepEqual(clipsAt(await docOf(s)), [
        ["a", 1, 0],
        ["b", 2, 0],
      ]);
      assert.equal(await s.execute(() => !!document.querySelector(".empty-card")), false);

      // Move b by dragging its middle two seconds to the right.
      await s.waitFor(() => window.__MORVANE_TIMELINE__?.idle(), { what: "the lanes painted" });
      const v = await s.execute(() => window.__MORVANE_TIMELINE__.view());
      const b = (await s.execute(() => window.__MORVANE_TIMELINE__.clips())).find((c) => c.track === 1);
      const y = b.y + b.h / 2;
      await s.drag(b.x + b.w / 2, y, b.x + b.w / 2 + 2 * v.zoom, y);
      const moved = clipsAt(await docOf(s));
      assert.equal(moved[1][0], "b");
      assert.ok(moved[1][2] > 1.5, JSON.stringify(moved));

      await s.keys("Control+Shift+s");
      answerDialog("Save", join(dir, "Interview"));
      await toastContaining(s, "Saved: Interview.morvn");
      const file = join(dir, "Interview.morvn");
      assert.ok(existsSync(file));
      const first = readFileSync(file, "utf8");
      const saved = await docOf(s);
      assert.equal(saved.name, "Interview");
      assert.equal(saved.dirty, false);
      assert.equal(await s.execute(() => document.getElementById("project-name").textContent), "Interview");

      await s.keys("Control+q");
      await s.close().catch(() => {});
      s = await started();
      const row = await s.waitFor(
        () => {
          const r = [...document.querySelectorAll(".empty-recent-row")].find((e) => e.textContent.includes("Interview"));
          return r && r.querySelector(".empty-recent-meta").textContent.includes("clips") && r.textContent;
        },
        { what: "the recent project with its summary" },
      );
      assert.match(row, /3 tracks · 2 clips · 0:\d\d/);
      await s.click(".empty-recent-row .empty-recent-open");
      await toastContaining(s, await tr(s, "app.projectOpened"));
      const again = await docOf(s);
      assert.deepEqual(clipsAt(again), clipsAt(saved));
      assert.equal(again.dirty, false);
      // A save replaces the file through a new one; its toast can be gone again before a busy
      // machine looks, so the file itself tells that it was written.
      const inode = statSync(file).ino;
      await s.keys("Control+s");
      for (let i = 0; i < 300 && statSync(file).ino === inode; i++) await sleep(100);
      assert.notEqual(statSync(file).ino, inode, "the project file was written again");
      assert.equal(readFileSync(file, "utf8"), first, "saving again writes identical bytes");
    } finally {
      await quiesce(s);
      await s.close().catch(() => {});
    }
  },

  async "project: audio imported from the toolbar's dialog lands after the last clip"() {
    const dir = join(tmp(), "import-dialog");
    mkdirSync(dir, { recursive: true });
    monoWav(join(dir, "intro.wav"), 2);
    monoWav(join(dir, "outro.wav"), 3);
    const s = await started();
    // The toolbar's Import button, pressed with the pointer.
    const clickImport = async () => {
      const r = await s.execute((title) => {
        const b = [...document.querySelectorAll(".toolbar button")].find((e) => e.title === title);
        const box = b.getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      }, await tr(s, "app.importTitle"));
      await s.drag(r.x, r.y, r.x, r.y, 1);
    };
    try {
      await clickImport();
      answerDialog("Open", join(dir, "intro.wav"), true);
      await toastContaining(s, "Imported: intro");
      await clickImport();
      answerDialog("Open", join(dir, "outro.wav"), true);
      await toastContaining(s, "Imported: outro");
      assert.deepEqual(clipsAt(await docOf(s)), [
        ["intro", 1, 0],
        ["outro", 1, 2],
      ]);
      assert.deepEqual(await s.execute(() => window.__MORVANE_TIMELINE__.history()), ["history.import", "history.import"]);
    } catch (e) {
      writeFileSync(join(artifacts, "project-import-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      await quiesce(s);
      await s.close().catch(() => {});
    }
  },

  async "project: unsaved work comes back after the program was killed"() {
    const dir = join(tmp(), "recover");
    mkdirSync(dir, { recursive: true });
    monoWav(join(dir, "take.wav"), 4);
    const kill = async (s) => {
      const pid = Number(await s.execute(() => window.__MORVANE_BRIDGE__.invoke("e2e_pid")));
      process.kill(pid, "SIGKILL");
      await s.close().catch(() => {});
    };
    const autosaved = (s) =>
      s.waitFor(() => document.querySelector(".titlebar .autosaved"), { what: "the backup time", timeout: 15000 });
    let s = await started();
    try {
      dropFiles(join(dir, "take.wav"));
      await toastContaining(s, "take");
      await autosaved(s);
      await kill(s);

      // The next start asks; Return takes the default button, Recover.
      s = await Session.start(driver, binary);
      answerDialog("Restore autosave", "");
      await toastContaining(s, "Autosaved project restored");
      let doc = await docOf(s);
      assert.deepEqual(clipsAt(doc), [["take", 1, 0]]);
      assert.equal(doc.dirty, true, "a restored autosave is unsaved");
      assert.ok(await s.execute(() => document.querySelector(".save-dot.unsaved")));

      // Killed again: this time "Not now" (the dialog closed) keeps it as a declined version.
      await autosaved(s);
      await kill(s);
      s = await Session.start(driver, binary);
      for (let i = 0; ; i++) {
        try {
          closeButtonOf("Restore autosave");
          break;
        } catch (e) {
          if (i > 40) throw e;
          await sleep(250);
        }
      }
      await s.waitFor(() => !!window.__MORVANE_PROJECT__, { what: "the project flows" });
      await sleep(500);
      doc = await docOf(s);
      assert.deepEqual(clipsAt(doc), []);
      assert.equal(await s.execute(() => localStorage.getItem("mv.autosave")), null);

      // File › Restore autosaved project brings it back.
      await s.keys("Control+p");
      await s.waitFor(() => document.activeElement?.classList.contains("cmdk-input"), { what: "the palette" });
      await s.type(await tr(s, "cmd.restore-autosave"));
      await s.waitFor(() => document.querySelector(".cmdk-item.active"), { what: "a match" });
      await s.keys("Enter");
      const dialog = await s.waitFor(() => document.querySelector(".recovery-dialog") || document.querySelector(".toast"), {
        what: "the recovery dialog or the restore",
      });
      if (await s.execute(() => !!document.querySelector(".recovery-dialog"))) {
        await s.click(".recovery-dialog .recovery-item");
      }
      void dialog;
      await toastContaining(s, "Autosaved project restored");
      assert.deepEqual(clipsAt(await docOf(s)), [["take", 1, 0]]);
    } catch (e) {
      writeFileSync(join(artifacts, "project-recover-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      await quiesce(s);
      await s.close().catch(() => {});
    }
  },

  async "project: moved audio is found or relinked before the project opens"() {
    const root = join(tmp(), "moved");
    const show = join(root, "show");
    mkdirSync(join(show, "media"), { recursive: true });
    const far = join(tmp(), "far-away");
    const wrong = join(tmp(), "wrong-length");
    mkdirSync(far, { recursive: true });
    mkdirSync(wrong, { recursive: true });
    monoWav(join(show, "media", "a.wav"), 5);
    monoWav(join(show, "media", "b.wav"), 7);
    monoWav(join(wrong, "a.wav"), 9);
    const meta = (d) => ({ durationSec: d, channels: 1, sampleRate: 48000 });
    const project = {
      version: 5,
      name: "Moved",
      tracks: [
        { name: "Voice", clips: [{ sourcePath: join(show, "media", "a.wav"), sourceMeta: meta(5), start: 0, off: 0, dur: 5 }] },
        { name: "Guest", clips: [{ sourcePath: join(show, "media", "b.wav"), sourceMeta: meta(7), start: 2, off: 0, dur: 7 }] },
      ],
    };
    const file = join(show, "Moved.morvn");
    writeFileSync(file, JSON.stringify(project, null, 2));
    renameSync(join(show, "media"), join(show, "audio"));
    const s = await started();
    const openFile = async () => {
      await s.keys("Control+o");
      answerDialog("Open", file, true);
    };
    try {
      await s.execute(() => localStorage.removeItem("mv.mediaDirs.v1"));
      await openFile();
      await toastContaining(s, "Found all 2 missing files automatically.");
      let doc = await docOf(s);
      assert.deepEqual(
        doc.tracks.flat().map((c) => c.path),
        [join(show, "audio", "a.wav"), join(show, "audio", "b.wav")],
      );
      // The files' new place is a change: unsaved until saved, and a save writes it.
      assert.equal(doc.dirty, true, "a project whose files were found elsewhere is unsaved");
      assert.ok(await s.execute(() => document.querySelector(".save-dot.unsaved")));
      await s.keys("Control+s");
      await toastContaining(s, "Saved: Moved.morvn");
      assert.deepEqual(
        JSON.parse(readFileSync(file, "utf8")).tracks.map((t) => t.clips[0].sourcePath),
        [join(show, "audio", "a.wav"), join(show, "audio", "b.wav")],
      );
      assert.equal((await docOf(s)).dirty, false);

      // Out of reach of the search.
      renameSync(join(show, "audio", "a.wav"), join(far, "a.wav"));
      renameSync(join(show, "audio", "b.wav"), join(far, "b.wav"));
      await s.execute(() => localStorage.removeItem("mv.mediaDirs.v1"));
      await openFile();
      await s.waitFor(() => document.querySelector(".relink-dialog .relink-row"), { what: "the relink dialog", timeout: 20000 });
      const rows = await s.execute(() => [...document.querySelectorAll(".relink-row")].map((r) => r.textContent));
      assert.equal(rows.length, 2);
      assert.ok(rows[0].includes("Expected: 0:05 · 1 channel · 48,000 Hz"), rows[0]);
      await s.click('.relink-dialog [data-action="cancel"]');
      await toastContaining(s, "Open cancelled");
      doc = await docOf(s);
      assert.equal(doc.tracks.flat()[0].path, join(show, "audio", "a.wav"), "the previous project stays");

      await openFile();
      await s.waitFor(() => document.querySelector(".relink-dialog .relink-locate"), { what: "the relink dialog", timeout: 20000 });
      await s.click(".relink-dialog .relink-locate");
      answerDialog("Open", join(wrong, "a.wav"), true);
      await toastContaining(s, "length 0:09 instead of 0:05");
      await s.waitFor(() => document.querySelector(".relink-row.failed"), { what: "the refused row" });
      await s.click(".relink-dialog .relink-folder");
      answerDialog("Open", far, true);
      await toastContaining(s, "Relinked 2 files from the folder.");
      const open = await s.waitFor(() => document.querySelector('.relink-dialog [data-action="confirm"]')?.textContent, {
        what: "the open button",
      });
      assert.equal(open, "Open project");
      await s.click('.relink-dialog [data-action="confirm"]');
      await toastContaining(s, "Project opened");
      assert.equal((await docOf(s)).dirty, true, "a relinked project is unsaved");
      await s.keys("Control+s");
      await toastContaining(s, "Saved: Moved.morvn");
      const written = JSON.parse(readFileSync(file, "utf8"));
      assert.deepEqual(
        written.tracks.map((t) => t.clips[0].sourcePath),
        [join(far, "a.wav"), join(far, "b.wav")],
      );
    } catch (e) {
      writeFileSync(join(artifacts, "project-moved-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      await quiesce(s);
      await s.close().catch(() => {});
    }
  },

  async "project: a project or a session given at start opens, with and without work to recover"() {
    const root = join(tmp(), "startup-args");
    mkdirSync(root, { recursive: true });
    const take = join(root, "take.wav");
    monoWav(take, 4);
    monoWav(join(root, "left.wav"), 3);
    const morvn = join(root, "Given.morvn");
    writeFileSync(
      morvn,
      JSON.stringify({
        version: 5,
        name: "Given",
        tracks: [
          {
            name: "Voice",
            clips: [{ sourcePath: take, sourceMeta: { durationSec: 4, channels: 1, sampleRate: 48000 }, start: 1, off: 0, dur: 4 }],
          },
        ],
      }),
    );
    // A session with the header other programs write (byte order mark, document type, CRLF).
    const sesx = join(root, "Given.sesx");
    writeFileSync(
      sesx,
      `\uFEFF<?xml version="1.0" encoding="UTF-8" standalone="no" ?>\r\n<!DOCTYPE sesx>\r\n` +
        `<sesx version="1.9"><session sampleRate="48000"><tracks><audioTrack id="1">` +
        `<audioClip id="1" fileID="t" name="Take" startPoint="48000" endPoint="240000" sourceInPoint="0" sourceOutPoint="192000"/>` +
        `</audioTrack></tracks></session><files><file id="t" relativePath="take.wav"/></files></sesx>\r\n`,
    );
    // Work left behind: a file imported, autosaved, and the program killed.
    const leaveWork = async () => {
      const s = await started();
      await s.execute((p) => window.__MORVANE_TIMELINE__.importAt(p, 0, 0), join(root, "left.wav"));
      await s.waitFor(() => document.querySelector(".titlebar .autosaved"), { what: "the backup time", timeout: 15000 });
      const pid = Number(await s.execute(() => window.__MORVANE_BRIDGE__.invoke("e2e_pid")));
      process.kill(pid, "SIGKILL");
      await s.close().catch(() => {});
    };
    const answer = async (title, how) => {
      await windowShown(title);
      if (how === "close") closeButtonOf(title);
      else answerDialog(title, "");
    };
    const cases = [
      // [the argument, what to answer to the recovery question (none: nothing to recover)]
      [morvn, null],
      [sesx, null],
      // Recover, then the file asks before it replaces the recovered work; Return agrees.
      [morvn, "recover"],
      [sesx, "later"],
    ];
    for (const [arg, recovery] of cases) {
      if (recovery) await leaveWork();
      const s = await Session.start(driver, binary, [arg]);
      try {
        if (recovery === "recover") {
          await answer("Restore autosave", "return");
          await answer("Unsaved work", "return");
        } else if (recovery === "later") {
          await answer("Restore autosave", "close");
        }
        // After a native question the window may not have the focus back under a bare X server.
        if (recovery) await s.waitFor(() => !!window.__MORVANE_PROJECT__, { what: "the project flows" });
        else await ready(s);
        if (arg === sesx) {
          await s.waitFor(() => document.querySelector(".sesx-modal"), { what: "the session report", timeout: 20000 });
          await s.click('.sesx-modal [data-action="open"]');
        }
        await s.waitFor(() => window.__MORVANE_PROJECT__?.doc().name === "Given", {
          what: `the document of ${arg}`,
          timeout: 30000,
        });
        const doc = await docOf(s);
        assert.deepEqual(
          doc.tracks.flat().map((c) => [c.path, c.start, c.offline]),
          [[take, 1, false]],
        );
        assert.deepEqual([doc.path, doc.dirty], arg === morvn ? [morvn, false] : [null, true]);
        // Asked once: no second report or open follows, and nothing was refused.
        await sleep(1500);
        assert.equal(await s.execute(() => document.querySelector(".sesx-modal")), null);
        assert.equal((await docOf(s)).tracks.flat().length, 1);
        const toast = await s.execute(() => document.querySelector(".toast")?.textContent ?? "");
        assert.ok(!toast.startsWith("Wait until"), toast);
      } catch (e) {
        writeFileSync(join(artifacts, "project-startup-args-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
        throw new Error(`${arg} (${recovery ?? "nothing to recover"}): ${e.message}`, { cause: e });
      } finally {
        await quiesce(s);
        await s.close().catch(() => {});
      }
    }
  },

  async "project: a new or an opened project starts with its own view, the playhead at 0 and no readings"() {
    assert.ok(process.env.PULSE_SERVER, "the journey plays into the null sink");
    const dir = join(tmp(), "own-view");
    mkdirSync(dir, { recursive: true });
    monoWav(join(dir, "tone.wav"), 10);
    monoWav(join(dir, "short.wav"), 30);
    const hooks = (s, fn, ...args) =>
      s.execute(`return (${fn}).apply(null, [window.__MORVANE_TIMELINE__, ...arguments]);`, ...args);
    const viewOf = (s) => hooks(s, (h) => ({ ...h.view(), duration: h.tl.view.duration.peek() }));
    const readings = (s) =>
      s.execute(() => ({
        peak: document.querySelector('[data-testid="peak-readout"]').textContent,
        lufs: document.querySelector('[data-testid="lufs"] span').textContent,
        fill: [...document.querySelectorAll(".transport .meter-fill")].map((e) => e.style.transform),
      }));
    // Plays a moment from `at` and pauses there, zoomed in: a late playhead, a close view and
    // readings on the meters.
    const playLate = async (s, at) => {
      await hooks(s, (h, t) => {
        h.tl.view.setZoom(200, null);
        h.tl.transport.seekTo(t);
      }, at);
      await s.keys("Space");
      await s.waitFor(() => window.__MORVANE_TIMELINE__.view().playing, { what: "playing" });
      await s.waitFor(() => !document.querySelector('[data-testid="lufs"] span').textContent.startsWith("—"), {
        what: "a loudness reading",
      });
      await s.keys("Space");
      await s.waitFor(() => !window.__MORVANE_TIMELINE__.view().playing, { what: "paused" });
      const r = await readings(s);
      assert.notEqual(r.peak, "−∞ dB");
      const v = await viewOf(s);
      assert.ok(v.playhead > at, `playhead ${v.playhead}`);
    };
    // The project's whole length in view from 0, filling at least half the lanes; the playhead
    // at 0; the readings of the project before gone.
    const ownView = async (s, what) => {
      await s.waitFor(() => window.__MORVANE_TIMELINE__.idle(), { what: "the lanes painted" });
      const v = await viewOf(s);
      const shown = v.zoom * v.duration;
      assert.ok(shown <= v.width && shown >= v.width / 2, `${what}: ${v.duration} s at ${v.zoom} px/s in ${v.width} px`);
      assert.equal(v.scrollLeft, 0, `${what}: scrolled to ${v.scrollLeft}`);
      assert.equal(v.playhead, 0, `${what}: the playhead at ${v.playhead}`);
      const clips = await hooks(s, (h) => h.clips());
      for (const c of clips) assert.ok(c.x >= v.left - 1 && c.x + c.w <= v.left + v.width + 1, `${what}: clip at ${c.x}+${c.w}`);
      const r = await readings(s);
      assert.deepEqual(
        { peak: r.peak, lufs: r.lufs.startsWith("—"), fill: r.fill.every((f) => f === "scaleX(0)") },
        { peak: "−∞ dB", lufs: true, fill: true },
        `${what}: ${JSON.stringify(r)}`,
      );
    };
    const s = await started();
    try {
      // A two-hour project: a tone at the start and one ending at 2:00:00, saved.
      await s.waitFor(() => !!window.__MORVANE_TIMELINE__, { what: "the timeline" });
      await hooks(s, (h, p) => h.importAt(p, 0, 0), join(dir, "tone.wav"));
      await hooks(s, (h, p) => h.importAt(p, 7190, 1), join(dir, "tone.wav"));
      await s.keys("Control+Shift+s");
      answerDialog("Save", join(dir, "Long"));
      await toastContaining(s, "Saved: Long.morvn");
      await playLate(s, 7191);

      // File › New (the question about the project's clips answered yes), then a 30 s file.
      await s.keys("Control+n");
      answerDialog(await tr(s, "app.newProjectTitle"), "");
      await toastContaining(s, await tr(s, "app.newProjectStarted"));
      dropFiles(join(dir, "short.wav"));
      await toastContaining(s, await tr(s, "app.importedOne", { name: "short" }));
      await ownView(s, "the new project");

      // The short project played late and zoomed in; then the long one opened over it.
      await playLate(s, 25);
      await s.keys("Control+o");
      answerDialog(await tr(s, "app.unsavedWork"), "");
      answerDialog("Open", join(dir, "Long.morvn"), true);
      await toastContaining(s, await tr(s, "app.projectOpened"));
      await s.waitFor(() => window.__MORVANE_SHELL__.doc().name === "Long", { what: "the long project" });
      await ownView(s, "the opened project");
    } catch (e) {
      writeFileSync(join(artifacts, "project-own-view-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      await quiesce(s);
      await s.close().catch(() => {});
    }
  },

  async "project: recording from the toolbar places takes on the armed track"() {
    // A mono null sink whose monitor is the default source, fed a 440 Hz tone.
    const mod = execFileSync("pactl", ["load-module", "module-null-sink", "sink_name=rec_in", "rate=48000", "channels=1"])
      .toString()
      .trim();
    execFileSync("pactl", ["set-default-source", "rec_in.monitor"]);
    const tone = spawn("pacat", ["--playback", "--device=rec_in", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=50"], {
      stdio: ["pipe", "ignore", "ignore"],
    });
    let phase = 0;
    const feed = setInterval(() => {
      const n = 4800;
      const b = Buffer.alloc(n * 2);
      for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(9000 * Math.sin((2 * Math.PI * 440 * phase++) / 48000)), i * 2);
      tone.stdin.write(b);
    }, 100);
    const s = await started();
    const takes = async () => (await docOf(s)).tracks[0];
    try {
      const pressed = Date.now();
      await s.click(".toolbar .rec");
      await s.waitFor(() => document.querySelector(".rec-banner"), { what: "the recording banner" });
      // Three seconds from the first captured sample (the monitor source can take a moment).
      await s.waitFor(
        () => window.__MORVANE_BRIDGE__.invoke("recording_status").then((st) => (st?.durationSec ?? 0) > 0),
        { what: "the first captured samples" },
      );
      await sleep(3000);
      await s.click(".toolbar .rec");
      // The take lasts from the first press to the second: at least the three seconds slept,
      // at most the time the two presses took on this machine.
      const held = (Date.now() - pressed) / 1000;
      const done = await toastContaining(s, "Recording done");
      const [t1] = await takes();
      assert.equal(t1.name, "Take 1");
      assert.equal(t1.start, 0);
      assert.ok(t1.dur >= 2.9 && t1.dur <= held + 0.1, `take of ${t1.dur} s in ${held} s (${done})`);
      assert.ok(t1.peak > 0.01, `the take is not silent (peak ${t1.peak})`);
      assert.equal(await s.execute(() => window.__MORVANE_BRIDGE__.invoke("pending_take")), null);

      // Again at the same place: take 2 of the same group.
      await s.click(".toolbar .rec");
      await s.waitFor(() => document.querySelector(".rec-banner"), { what: "the recording banner" });
      await sleep(1000);
      await s.click(".toolbar .rec");
      await s.waitFor(() => window.__MORVANE_PROJECT__.doc().tracks[0].length === 2, { what: "the second take" });
      const groups = await s.execute(() => window.__MORVANE_SHELL__.doc().tracks[0].clips.map((c) => [c.name, c.takeGroupId, c.takeNumber]));
      assert.equal(groups[1][0], "Take 2");
      assert.equal(groups[1][1], groups[0][1]);
      assert.deepEqual(
        groups.map((g) => g[2]),
        [1, 2],
      );

      // A reload while recording: the page joins the recording and its stop places the take.
      await s.click(".toolbar .rec");
      await s.waitFor(() => document.querySelector(".rec-banner"), { what: "the recording banner" });
      await quiesce(s);
      await s.execute(() => (window.__before = true));
      await s.refresh();
      await s.waitFor(() => !window.__before && !!window.__MORVANE_PROJECT__, { what: "the page loaded again" });
      await s.waitFor(() => document.querySelector(".rec-banner"), { what: "the banner back after the reload" });
      await sleep(500);
      await s.click(".toolbar .rec");
      await toastContaining(s, "Recording done");
      const after = await takes();
      assert.equal(after.length, 1);
      assert.equal(after[0].name, "Take 1");
    } catch (e) {
      writeFileSync(join(artifacts, "project-recording-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      clearInterval(feed);
      tone.kill();
      await quiesce(s);
      await s.close().catch(() => {});
      execFileSync("pactl", ["unload-module", mod]);
    }
  },

  // The project's views in each theme and language, for a person to look at. Runs only when
  // MORVANE_E2E_SHOTS is set.
  async "project: screenshots of the recovery question after a kill and of the kept versions"() {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    const root = join(tmp(), "shots-recover");
    mkdirSync(root, { recursive: true });
    monoWav(join(root, "voice.wav"), 3);
    const dir = join(artifacts, "shots");
    mkdirSync(dir, { recursive: true });
    const titles = { en: "Restore autosave", sv: "Återställ autosparning" };
    const kill = async (s) => {
      const pid = Number(await s.execute(() => window.__MORVANE_BRIDGE__.invoke("e2e_pid")));
      process.kill(pid, "SIGKILL");
      await s.close().catch(() => {});
    };
    // An edit (a dropped file) autosaved, then the program killed: the next start asks.
    const editAndKill = async (s) => {
      dropFiles(join(root, "voice.wav"));
      await s.waitFor(() => window.__MORVANE_PROJECT__.doc().tracks.flat().length > 0, { what: "the dropped file" });
      await s.waitFor(() => document.querySelector(".titlebar .autosaved"), { what: "the backup time", timeout: 15000 });
      await kill(s);
    };
    // A question left from an earlier journey's session is answered "Not now" first.
    let s = await Session.start(driver, binary);
    try {
      await windowShown(titles.en, 3000);
      closeButtonOf(titles.en);
    } catch {
      // No question: nothing was left behind.
    }
    await ready(s);
    await s.waitFor(() => !!window.__MORVANE_PROJECT__, { what: "the project flows" });
    try {
      // One version set aside first, so that every round below keeps at least two and File ›
      // Restore autosaved project shows the list rather than restoring the only one.
      await editAndKill(s);
      s = await Session.start(driver, binary);
      await windowShown(titles.en);
      closeButtonOf(titles.en);
      await ready(s);
      for (const [lang, theme] of languagesAndThemes) {
        await showIn(s, lang, theme);
        await s.waitFor(() => !!window.__MORVANE_PROJECT__, { what: "the project flows" });
        await editAndKill(s);
        s = await Session.start(driver, binary);
        await windowShown(titles[lang]);
        // The page behind the question is drawn in the theme before the screen is taken.
        await s.waitFor(() => !!document.querySelector(".stage .titlebar"), {
          what: "the page behind the question",
        });
        await sleep(800);
        grabScreen(join(dir, `project-recover-ask-${lang}-${theme}.png`));
        // Not now: the version is kept among the declined ones.
        closeButtonOf(titles[lang]);
        await ready(s);
        await s.waitFor(() => !!window.__MORVANE_PROJECT__, { what: "the project flows" });
        await runCommand(s, "cmd.restore-autosave");
        await s.waitFor(() => document.querySelectorAll(".recovery-dialog .recovery-item").length >= 2, {
          what: "the kept versions",
        });
        await sleep(300);
        writeFileSync(join(dir, `project-recover-list-${lang}-${theme}.png`), await s.screenshot());
        await s.click(".recovery-dialog .modal-foot .btn");
        await s.waitFor(() => !document.querySelector(".recovery-dialog"), { what: "the dialog closed" });
      }
    } catch (e) {
      writeFileSync(join(artifacts, "project-recover-shots-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      await s.execute(() => {
        localStorage.removeItem("mv.lang");
        localStorage.removeItem("mv.theme");
      }).catch(() => {});
      await quiesce(s);
      await s.close().catch(() => {});
    }
  },

  async "project: screenshots of the start card, relink dialog, media panel and banner"() {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    const root = join(tmp(), "shots");
    mkdirSync(join(root, "media"), { recursive: true });
    monoWav(join(root, "media", "voice.wav"), 6);
    const meta = { durationSec: 5, channels: 1, sampleRate: 48000 };
    const file = join(root, "Missing.morvn");
    writeFileSync(
      file,
      JSON.stringify({
        version: 5,
        name: "Missing",
        tracks: [
          { clips: [{ sourcePath: join(root, "gone", "interview-host.wav"), sourceMeta: meta, start: 0, off: 0, dur: 5 }] },
          { clips: [{ sourcePath: join(root, "gone", "interview-guest.wav"), sourceMeta: { ...meta, channels: 2 }, start: 0, off: 0, dur: 5 }] },
        ],
      }),
    );
    const dir = join(artifacts, "shots");
    mkdirSync(dir, { recursive: true });
    const s = await started();
    try {
      for (const lang of ["en", "sv"])
        for (const theme of ["skymning", "vinter", "natt"]) {
          await quiesce(s);
          await s.execute(
            (l, t, f) => {
              localStorage.setItem("mv.lang", l);
              localStorage.setItem("mv.theme", t);
              localStorage.setItem("mv.recents", JSON.stringify([{ path: f, name: "Missing" }, { path: "/nowhere/Old show.morvn", name: "Old show" }]));
            },
            lang,
            theme,
            file,
          );
          await s.execute(() => (window.__before = true));
          await s.refresh();
          await s.waitFor(() => !window.__before && !!window.__MORVANE_PROJECT__, { what: "the page again" });
          await s.waitFor(() => document.querySelectorAll(".empty-recent-row.missing").length === 1, { what: "the summaries" });
          await sleep(300);
          writeFileSync(join(dir, `project-start-${lang}-${theme}.png`), await s.screenshot());
          await s.click(".empty-recent-row .empty-recent-open");
          await s.waitFor(() => document.querySelector(".relink-dialog .relink-row"), { what: "the relink dialog", timeout: 20000 });
          await sleep(300);
          writeFileSync(join(dir, `project-relink-${lang}-${theme}.png`), await s.screenshot());
          await s.click('.relink-dialog [data-action="confirm"]');
          await s.waitFor(() => !document.querySelector(".relink-dialog"), { what: "the dialog closed" });
          dropFiles(join(root, "media", "voice.wav"));
          await s.waitFor(() => window.__MORVANE_PROJECT__.doc().tracks[0].length === 2, { what: "the dropped file" });
          await s.keys("Control+p");
          await s.waitFor(() => document.activeElement?.classList.contains("cmdk-input"), { what: "the palette" });
          await s.type(await tr(s, "cmd.media"));
          await s.waitFor(() => document.querySelector(".cmdk-item.active"), { what: "a match" });
          await s.keys("Enter");
          await s.waitFor(() => [...document.querySelectorAll(".media-row .media-tag")].some((e) => e.textContent.includes("kB")), {
            what: "the media panel",
          });
          await s.click(".toolbar .rec");
          await s.waitFor(() => document.querySelector(".rec-banner"), { what: "the banner" });
          await sleep(1200);
          writeFileSync(join(dir, `project-media-rec-${lang}-${theme}.png`), await s.screenshot());
          await s.click(".toolbar .rec");
          await s.waitFor(() => window.__MORVANE_PROJECT__.doc().tracks.flat().length === 4, { what: "the take placed" });
        }
    } catch (e) {
      writeFileSync(join(artifacts, "project-shots-failed.png"), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw e;
    } finally {
      await s.execute(() => {
        localStorage.removeItem("mv.lang");
        localStorage.removeItem("mv.theme");
      });
      await quiesce(s);
      await s.close().catch(() => {});
    }
  },
};
