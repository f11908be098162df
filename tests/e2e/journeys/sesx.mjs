// Journeys of the session import: a session of the other editor, written here beside its audio,
// opened with Ctrl+O and the native open dialog; its report; the project it becomes; and the
// sessions the page refuses. The open dialog is answered by typing into it (x-type).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync, closeSync, openSync, ftruncateSync, copyFileSync, symlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artifacts, languagesAndThemes, ready, showIn, sleep, toastContaining, writeWav } from "../lib.mjs";

const tmp = () => process.env.MORVANE_E2E_TMP;
const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

const xType = (...args) =>
  execFileSync(process.env.MORVANE_X_TYPE, args, {
    env: { ...process.env, DISPLAY: process.env.MORVANE_E2E_DISPLAY },
  });
const answerOpenDialog = (path) => xType("--location", "Open", path);
const answerSaveDialog = (path) => xType("Save", path);

// A session with two tracks and three clips over three files: one where the session says, one
// only in "Imported Files/" beside the session, one moved to a folder nobody searches. The
// second clip plays 1 s of a 2 s source span, so it reads as time-stretched.
function writeSession(root, tag) {
  const show = join(root, "proj", "show");
  mkdirSync(join(show, "Imported Files"), { recursive: true });
  mkdirSync(join(root, "elsewhere"), { recursive: true });
  writeWav(join(show, "a.wav"), 3);
  writeWav(join(show, "Imported Files", "b.wav"), 3);
  const moved = join(root, "elsewhere", `c-${tag}.wav`);
  writeWav(moved, 2);
  const clip = (id, file, s0, s1, i0, i1, extra = "") =>
    `<audioClip id="${id}" fileID="${file}" name="Clip ${id}" startPoint="${s0}" endPoint="${s1}" ` +
    `sourceInPoint="${i0}" sourceOutPoint="${i1}" ${extra}/>`;
  // The header other programs write: a byte order mark, the declaration, a bare document type,
  // CRLF line ends.
  const text =
    `\uFEFF<?xml version="1.0" encoding="UTF-8" standalone="no" ?>\r\n<!DOCTYPE sesx>\r\n` +
    `<sesx version="1.9"><session sampleRate="48000"><tracks>` +
    `<audioTrack id="10001"><trackParameters trackHue="200"><name>Voice &amp; guest</name></trackParameters>` +
    clip(1, "a", 0, 96000, 0, 96000) +
    clip(2, "b", 120000, 168000, 0, 96000) +
    `</audioTrack><audioTrack id="10002">` +
    clip(3, "c", 24000, 72000, 0, 48000) +
    `</audioTrack></tracks><markers><marker name="Start" startPoint="48000"/></markers></session><files>` +
    `<file id="a" absolutePath="${show}/a.wav"/>` +
    `<file id="b" absolutePath="/old/disk/b.wav" relativePath="b.wav"/>` +
    `<file id="c" absolutePath="/old/disk/c-${tag}.wav"/>` +
    `</files></sesx>`;
  const path = join(show, "Show.sesx");
  writeFileSync(path, text);
  return { path, moved };
}

// A session beside one file of its own that names two files outside its folder: one by an
// absolute path, one by a climb written as an encoded file:// URL.
function writeOutsideSession(root) {
  const show = join(root, "proj", "show");
  mkdirSync(show, { recursive: true });
  mkdirSync(join(root, "private"), { recursive: true });
  writeWav(join(show, "a.wav"), 2);
  const privateTake = join(root, "private", "interview-raw.wav");
  const notes = join(root, "proj", "notes.wav");
  writeWav(privateTake, 2);
  writeWav(notes, 2);
  const text =
    `<sesx version="1.9"><session sampleRate="48000"><tracks><audioTrack id="1">` +
    `<audioClip id="1" fileID="a" name="Mine" endPoint="48000"/>` +
    `<audioClip id="2" fileID="p" name="Private" startPoint="48000" endPoint="96000"/>` +
    `<audioClip id="3" fileID="n" name="Notes" startPoint="96000" endPoint="144000"/>` +
    `</audioTrack></tracks></session><files>` +
    `<file id="a" relativePath="a.wav"/>` +
    `<file id="p" absolutePath="${privateTake}"/>` +
    `<file id="n" relativePath="file://%2e%2e/notes.wav"/>` +
    `</files></sesx>`;
  const path = join(show, "Outside.sesx");
  writeFileSync(path, text);
  return { path, outside: [privateTake, notes] };
}

const docState = (s) =>
  s.execute(() => {
    const d = window.__MORVANE_SHELL__.doc();
    return JSON.stringify({ name: d.name, path: d.path, dirty: d.dirty, tracks: d.tracks, markers: d.markers });
  });

async function openWithKeys(s, path) {
  await s.keys("Control+o");
  answerOpenDialog(path);
}

const waitReport = (s) =>
  s.waitFor(() => document.querySelector(".sesx-modal"), { what: "the session report", timeout: 15000 });

async function setLanguage(s, lang) {
  await s.execute((l) => localStorage.setItem("mv.lang", l), lang);
  await s.execute(() => (window.__before = true));
  await s.refresh();
  await s.waitFor(() => !window.__before, { what: "the page to load again" });
  await ready(s);
}

export const journeys = {
  async "a .sesx session opens after its report as an unsaved project"(s) {
    await ready(s);
    const shots = join(artifacts, "shots");
    mkdirSync(shots, { recursive: true });
    try {
      for (const lang of ["en", "sv"]) {
        // Files of their own per language: the first relink remembers its folder, and the
        // search would find the same file there.
        const { path, moved } = writeSession(join(tmp(), `sesx-open-${lang}`), lang);
        await setLanguage(s, lang);
        const before = await docState(s);

        // The report, and Escape leaves everything as it was.
        await openWithKeys(s, path);
        await waitReport(s);
        const report = await s.execute(() => ({
          figures: Object.fromEntries(
            [...document.querySelectorAll(".sesx-figure")].map((f) => [
              f.dataset.figure,
              f.querySelector(".sesx-n").textContent,
            ]),
          ),
          warnings: [...document.querySelectorAll(".sesx-warnings li")].map((li) => li.dataset.warning),
          title: document.querySelector(".sesx-modal h2").textContent,
        }));
        assert.deepEqual(report.figures, {
          "sesx.tracks": "2",
          "sesx.clips": "3",
          "sesx.sources": "3",
          "sesx.volumePoints": "0",
          "sesx.fades": "0",
          "sesx.groups": "0",
        });
        assert.deepEqual(report.warnings, ["sesx.warnStretch"]);
        assert.equal(report.title, lang === "en" ? "Import .sesx session" : "Importera .sesx-session");
        await s.waitFor(() => !!document.activeElement?.closest(".sesx-modal"), { what: "the focus in the dialog" });
        await sleep(300);
        writeFileSync(join(shots, `sesx-report-${lang}.png`), await s.screenshot());
        await s.keys("Escape");
        await s.waitFor(() => !document.querySelector(".sesx-modal"), { what: "the report to close" });
        assert.equal(await docState(s), before);

        // Open session: two files are found, the moved one through the relink dialog's folder.
        await openWithKeys(s, path);
        await waitReport(s);
        if (lang === "en") {
          // Enter opens: the Open button holds the focus.
          await s.waitFor(() => document.activeElement?.dataset.action === "open", { what: "the focus on Open" });
          await s.keys("Enter");
        } else {
          await s.click('.sesx-modal [data-action="open"]');
        }
        const shown = await s.waitFor(
          () =>
            document.querySelector(".relink-dialog .relink-row")
              ? "dialog"
              : window.__MORVANE_SHELL__.doc().name === "Show" && "loaded",
          { what: "the relink dialog", timeout: 30000 },
        );
        if (shown !== "dialog") {
          const state = await s.execute(() => ({
            sources: Object.values(window.__MORVANE_SHELL__.doc().sources).map((x) => [x.path, !!x.offline]),
            toast: document.querySelector(".toast")?.textContent,
            dirs: localStorage.getItem("mv.mediaDirs.v1"),
          }));
          assert.fail(`opened without the relink dialog: ${JSON.stringify(state)}`);
        }
        const rows = await s.execute(() =>
          [...document.querySelectorAll(".relink-dialog .relink-row")].map((r) => r.dataset.path),
        );
        assert.deepEqual(rows, [`/old/disk/c-${lang}.wav`]);
        await sleep(800); // the dialog's first frame after its script and styles loaded
        writeFileSync(join(shots, `sesx-relink-${lang}.png`), await s.screenshot());
        await s.click(".relink-dialog .relink-folder");
        answerOpenDialog(dirname(moved));
        await s.waitFor(() => document.querySelector(".relink-dialog .relink-row.relinked"), {
          what: "the moved file relinked",
          timeout: 30000,
        });
        await s.click('.relink-dialog [data-action="confirm"]');
        await s.waitFor(() => window.__MORVANE_SHELL__.doc().name === "Show", {
          what: "the session's project",
          timeout: 30000,
        });
        const doc = await s.execute(() => {
          const d = window.__MORVANE_SHELL__.doc();
          return {
            path: d.path,
            dirty: d.dirty,
            tracks: d.tracks.map((t) => [t.name, t.tag, t.color, t.clips.map((c) => c.name)]),
            sources: Object.values(d.sources)
              .map((x) => [x.path, !!x.offline])
              .sort(),
            markers: d.markers.map((m) => [m.t, m.name]),
          };
        });
        assert.deepEqual(doc.tracks, [
          ["Voice & guest", "M1", "hsl(200 58% 58%)", ["Clip 1", "Clip 2"]],
          ["Music 2", "M2", "hsl(47 58% 58%)", ["Clip 3"]],
        ]);
        assert.equal(doc.path, null);
        assert.equal(doc.dirty, true);
        assert.deepEqual(doc.sources, [
          [join(dirname(path), "Imported Files", "b.wav"), false],
          [join(dirname(path), "a.wav"), false],
          [moved, false],
        ].sort());
        assert.deepEqual(doc.markers, [[1, "Start"]]);
        await s.waitFor(() => window.__MORVANE_TIMELINE__.clips().length === 3, { what: "three clips in the lanes" });
        const unsaved = await s.execute(() => document.querySelector(".save-dot")?.classList.contains("unsaved"));
        assert.ok(unsaved, "the title bar shows the project unsaved");
        const recents = await s.execute(() => JSON.parse(localStorage.getItem("mv.recents") ?? "[]"));
        assert.deepEqual(recents[0], { path, name: "Show" });

        // The core takes the edit graph the page builds from the imported document.
        const graph = await s.execute(() => window.__MORVANE_SESX__.graph());
        assert.equal(graph.tracks.length, 2);
        assert.deepEqual(
          graph.tracks.map((t) => t.audioUnits.length),
          [0, 0],
        );
        const answer = await s.execute(
          (g) => window.__MORVANE_BRIDGE__.invoke("set_edit_graph", { project: g }),
          graph,
        );
        assert.equal(answer, null);
        await sleep(400);
        writeFileSync(join(shots, `sesx-opened-${lang}.png`), await s.screenshot());

        // Saving asks where: the imported project has no file yet.
        const target = join(dirname(path), "Show.morvn");
        await s.keys("Control+s");
        answerSaveDialog(target);
        await s.waitFor((p) => window.__MORVANE_SHELL__.doc().path === p, { what: "the saved project", timeout: 15000 }, target);
        assert.equal(await s.execute(() => window.__MORVANE_SHELL__.doc().dirty), false);
      }
    } finally {
      await s.execute(() => localStorage.removeItem("mv.lang")).catch(() => undefined);
    }
  },

  async "a .sesx file that is too large or not a session is refused and nothing changes"(s) {
    await ready(s);
    const dir = join(tmp(), "sesx-refused");
    mkdirSync(dir, { recursive: true });
    const wav = join(dir, "keep.wav");
    writeWav(wav, 2);
    await s.execute((p) => window.__MORVANE_TIMELINE__.importAt(p, 0, 0), wav);
    // Saved, so that opening asks nothing about unsaved work.
    const saved = join(dir, "Keep.morvn");
    await s.keys("Control+s");
    answerSaveDialog(saved);
    await s.waitFor((p) => window.__MORVANE_SHELL__.doc().path === p, { what: "the saved project", timeout: 15000 }, saved);
    const before = await docState(s);

    const big = join(dir, "big.sesx");
    const fd = openSync(big, "w");
    ftruncateSync(fd, 67108865);
    closeSync(fd);
    await openWithKeys(s, big);
    assert.equal(
      await toastContaining(s, "Couldn't open"),
      "Couldn't open: The session file is too large to open.",
    );

    const text = join(dir, "notes.sesx");
    writeFileSync(text, "These are my notes, not a session.\n");
    await openWithKeys(s, text);
    await toastContaining(s, "valid .sesx");
    assert.equal(
      await s.execute(() => document.querySelector(".toast").textContent),
      "Couldn't open: This is not a valid .sesx session",
    );
    assert.equal(await s.execute(() => document.querySelector(".sesx-modal")), null);
    assert.equal(await docState(s), before);
  },

  async "a .sesx entity bomb is refused within 2 s and the editor keeps working"(s) {
    await ready(s);
    const dir = join(tmp(), "sesx-bomb");
    mkdirSync(dir, { recursive: true });
    // The page's fuzz corpus keeps the bomb: nine levels of ten, 10^9 copies of "lol" expanded.
    const bomb = join(dir, "Bomb.sesx");
    copyFileSync(join(repo, "ui", "fuzz", "corpus", "session", "hostile-entity-bomb.sesx"), bomb);
    const before = await docState(s);
    await openWithKeys(s, bomb);
    const asked = Date.now();
    const shown = await toastContaining(s, "valid .sesx", 2000);
    const ms = Date.now() - asked;
    assert.equal(shown, "Couldn't open: This is not a valid .sesx session");
    assert.ok(ms < 2000, `the error showed after ${ms} ms`);
    assert.equal(await s.execute(() => document.querySelector(".sesx-modal")), null);
    assert.equal(await docState(s), before);
  },

  async "a .sesx element with 200,000 attributes is refused within a second and the editor keeps working"(s) {
    await ready(s);
    const dir = join(tmp(), "sesx-attributes");
    mkdirSync(dir, { recursive: true });
    const attributes = Array.from({ length: 200000 }, (_, i) => ` a${i}=""`).join("");
    const many = join(dir, "Many.sesx");
    writeFileSync(many, `<?xml version="1.0"?>\n<sesx${attributes}><session/></sesx>`);
    // The same bytes behind a declaration the page refuses at its first look: what reading,
    // sending and showing cost, without the attributes' own cost.
    const declared = join(dir, "Declared.sesx");
    writeFileSync(declared, `<?xml version="1.0"?>\n<!ENTITY x "y">\n<sesx${attributes}><session/></sesx>`);
    const before = await docState(s);
    const refusal = async (path) => {
      await s.execute(() => document.querySelector(".toast")?.setAttribute("data-earlier", "1"));
      await openWithKeys(s, path);
      const asked = Date.now();
      const shown = await s.waitFor(
        () => {
          const el = document.querySelector(".toast");
          return el && !el.dataset.earlier && el.textContent;
        },
        { what: "the refusal", timeout: 60000 },
      );
      assert.equal(shown, "Couldn't open: This is not a valid .sesx session");
      return Date.now() - asked;
    };
    // The first refusal also fetches the importer's script.
    await refusal(declared);
    const base = await refusal(declared);
    const ms = await refusal(many);
    assert.ok(ms - base < 1000, `refused after ${ms} ms, ${ms - base} ms more than the same bytes refused at once`);
    assert.equal(await docState(s), before);
    console.log(`     200,000 attributes refused after ${ms} ms; the same bytes refused at once: ${base} ms`);
  },

  async "a .sesx session's folder with a link leading out asks before importing through it"(s) {
    await ready(s);
    const root = join(tmp(), "sesx-link");
    const show = join(root, "show");
    const home = join(root, "home");
    mkdirSync(show, { recursive: true });
    mkdirSync(home, { recursive: true });
    writeWav(join(home, "diary.wav"), 2);
    // "media" inside the session's folder is a link to a folder outside it.
    symlinkSync(home, join(show, "media"));
    const path = join(show, "Linked.sesx");
    writeFileSync(
      path,
      `<sesx version="1.9"><session sampleRate="48000"><tracks><audioTrack id="1">` +
        `<audioClip id="1" fileID="d" name="Diary" endPoint="48000"/>` +
        `</audioTrack></tracks></session><files><file id="d" relativePath="media/diary.wav"/></files></sesx>`,
    );
    await openWithKeys(s, path);
    await waitReport(s);
    const listed = await s.execute(() =>
      [...document.querySelectorAll(".sesx-outside-files li")].map((li) => li.textContent),
    );
    assert.deepEqual(listed, [join(show, "media", "diary.wav")]);
    await s.click('.sesx-modal [data-action="open"]');
    await s.waitFor(() => document.querySelector(".sesx-outside-modal"), { what: "the question" });
    // Escape the moment the question shows: it listens from then on.
    await s.keys("Escape");
    // Declined: the file is missing, and the search in the folder does not walk through the link.
    await s.waitFor(() => document.querySelector(".relink-dialog .relink-row"), {
      what: "the relink dialog",
      timeout: 30000,
    });
    await s.click('.relink-dialog [data-action="confirm"]');
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().name === "Linked", { what: "the session", timeout: 30000 });
    const sources = await s.execute(() =>
      Object.values(window.__MORVANE_SHELL__.doc().sources).map((x) => [x.path, !!x.offline]),
    );
    assert.deepEqual(sources, [["media/diary.wav", true]]);
  },

  async "a .sesx session's files outside its folder are imported only after the user agrees"(s) {
    await ready(s);
    const { path, outside } = writeOutsideSession(join(tmp(), "sesx-outside"));
    const sources = () =>
      s.execute(() =>
        Object.values(window.__MORVANE_SHELL__.doc().sources)
          .map((x) => [x.path, !!x.offline])
          .sort(),
      );

    // Declined (Escape): the two files are treated as missing and open as placeholders.
    await openWithKeys(s, path);
    await waitReport(s);
    const listed = await s.execute(() =>
      [...document.querySelectorAll(".sesx-outside-files li")].map((li) => li.textContent),
    );
    assert.deepEqual(listed, outside);
    await s.click('.sesx-modal [data-action="open"]');
    await s.waitFor(() => document.querySelector(".sesx-outside-modal"), { what: "the question" });
    await s.waitFor(() => document.activeElement?.dataset.action === "skip", { what: "the focus on Leave out" });
    await s.keys("Escape");
    await s.waitFor(() => document.querySelector(".relink-dialog .relink-row"), {
      what: "the relink dialog",
      timeout: 30000,
    });
    const rows = await s.execute(() =>
      [...document.querySelectorAll(".relink-dialog .relink-row")].map((r) => r.dataset.path),
    );
    assert.deepEqual(rows, [outside[0], "../notes.wav"]);
    await s.click('.relink-dialog [data-action="confirm"]');
    await s.waitFor(() => window.__MORVANE_SHELL__.doc().name === "Outside", { what: "the session", timeout: 30000 });
    assert.deepEqual(await sources(), [
      ["../notes.wav", true],
      [outside[0], true],
      [join(dirname(path), "a.wav"), false],
    ].sort());

    // Saved, so that opening again asks nothing about unsaved work.
    const saved = join(dirname(path), "Outside.morvn");
    await s.keys("Control+s");
    answerSaveDialog(saved);
    await s.waitFor((p) => window.__MORVANE_SHELL__.doc().path === p, { what: "the saved project", timeout: 15000 }, saved);

    // Agreed: both are imported.
    await openWithKeys(s, path);
    await waitReport(s);
    await s.click('.sesx-modal [data-action="open"]');
    await s.waitFor(() => document.querySelector(".sesx-outside-modal"), { what: "the question" });
    await s.click('.sesx-outside-modal [data-action="import"]');
    await s.waitFor(
      () => Object.values(window.__MORVANE_SHELL__.doc().sources).filter((x) => !x.offline).length === 3,
      { what: "three sources imported", timeout: 30000 },
    );
    assert.deepEqual(await sources(), [...outside, join(dirname(path), "a.wav")].map((p) => [p, false]).sort());
  },

  // The report in each theme and language, with warnings and without, for a person to look
  // at. Runs only when MORVANE_E2E_SHOTS is set.
  async "screenshots of the .sesx report"(s) {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    await ready(s);
    const dir = join(artifacts, "shots");
    mkdirSync(dir, { recursive: true });
    const { path } = writeSession(join(tmp(), "sesx-shots"), "shots");
    const clean = join(tmp(), "sesx-shots", "Clean.sesx");
    writeFileSync(
      clean,
      `<sesx><session sampleRate="44100"><tracks><audioTrack><audioClip id="1" fileID="a" endPoint="44100">` +
        `<fadeIn startPoint="0" endPoint="4410" type="Cosine" shape="50"/></audioClip></audioTrack></tracks>` +
        `</session><files><file id="a" absolutePath="/x/a.wav"/></files></sesx>`,
    );
    const outside = writeOutsideSession(join(tmp(), "sesx-shots-outside")).path;
    try {
      for (const [lang, theme] of languagesAndThemes) {
        await showIn(s, lang, theme);
        for (const [file, name] of [
          [path, "warnings"],
          [clean, "clean"],
          [outside, "outside"],
        ]) {
          await openWithKeys(s, file);
          await waitReport(s);
          await sleep(500);
          writeFileSync(join(dir, `sesx-report-${name}-${lang}-${theme}.png`), await s.screenshot());
          if (name === "outside") {
            await s.click('.sesx-modal [data-action="open"]');
            await s.waitFor(() => document.querySelector(".sesx-outside-modal"), { what: "the question" });
            await sleep(500);
            writeFileSync(join(dir, `sesx-outside-${lang}-${theme}.png`), await s.screenshot());
            await s.click('.sesx-outside-modal [data-action="skip"]');
            await s.waitFor(() => document.querySelector(".relink-dialog"), { what: "the relink dialog", timeout: 30000 });
            await s.click('.relink-dialog [data-action="cancel"]');
            await s.waitFor(() => !document.querySelector(".relink-dialog"), { what: "the relink dialog to close" });
            continue;
          }
          await s.keys("Escape");
          await s.waitFor(() => !document.querySelector(".sesx-modal"), { what: "the report to close" });
        }
      }
    } finally {
      await s
        .execute(() => {
          localStorage.removeItem("mv.lang");
          localStorage.removeItem("mv.theme");
        })
        .catch(() => undefined);
    }
  },
};
