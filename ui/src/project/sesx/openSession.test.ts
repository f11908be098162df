import { beforeEach, describe, expect, it, vi } from "vitest";
import { resetIdCounterForTests } from "../../document/model";
import { setCurrentLang } from "../../platform/i18n";
import { finishOpen, missingList, openProject, pendingOpen } from "../openFlow";
import { recents, resetRecentsForTests } from "../recents";
import { makeRig, type Rig } from "../testRig";
import type { SesxReport } from "./importer";
import { openSessionFile, openSessionText } from "./openSession";
import { loadProjectObject, openPath, provideSessionOpener } from "../lifecycle";
import { resetJobsForTests } from "../../platform/jobs";

// A session beside its audio: one file where the session says, one only in "Imported Files/",
// one moved away to a folder the automatic search does not walk.
const SESSION = "/work/show/Show.sesx";
const TEXT =
  `<?xml version="1.0"?><sesx version="1.9"><session sampleRate="48000"><tracks>` +
  `<audioTrack id="1"><trackParameters name="Voice"/>` +
  `<audioClip id="1" fileID="a" startPoint="0" endPoint="96000" sourceInPoint="0" sourceOutPoint="96000"/>` +
  `<audioClip id="2" fileID="b" startPoint="96000" endPoint="144000" sourceInPoint="0" sourceOutPoint="96000"/>` +
  `</audioTrack><audioTrack id="2">` +
  `<audioClip id="3" fileID="c" startPoint="0" endPoint="48000" sourceInPoint="0" sourceOutPoint="48000"/>` +
  `</audioTrack></tracks></session><files>` +
  `<file id="a" absolutePath="/work/show/a.wav"/>` +
  `<file id="b" absolutePath="/old/disk/b.wav" relativePath="b.wav"/>` +
  `<file id="c" absolutePath="/old/disk/c.wav"/>` +
  `</files></sesx>`;
const META = { durationSec: 3, channels: 2, sampleRate: 48000 };

let rig: Rig;
let asked: { name: string; path: string; report: SesxReport }[];
let answer: boolean;
let consented: (readonly string[])[];
let agree: boolean;
const deps = () => ({
  invoke: rig.env.invoke,
  ask: (name: string, path: string, report: SesxReport) => {
    asked.push({ name, path, report });
    return Promise.resolve(answer);
  },
  consent: (files: readonly string[]) => {
    consented.push(files);
    return Promise.resolve(agree);
  },
  load: openProject,
});

beforeEach(() => {
  setCurrentLang("en");
  resetIdCounterForTests();
  resetRecentsForTests();
  resetJobsForTests();
  rig = makeRig();
  pendingOpen.value = null;
  missingList.value = null;
  asked = [];
  answer = true;
  consented = [];
  agree = false;
  rig.texts.set(SESSION, TEXT);
  rig.audio.set("/work/show/a.wav", META);
  rig.audio.set("/work/show/Imported Files/b.wav", META);
  rig.audio.set("/far/away/c.wav", META);
});

describe("opening a session", () => {
  it("shows the report, then loads the session as an unsaved project", async () => {
    const outcome = await openSessionFile(SESSION, deps());
    expect(asked).toHaveLength(1);
    expect(asked[0]!.name).toBe("Show");
    expect(asked[0]!.report).toMatchObject({ tracks: 2, clips: 3, sources: 3, unsupportedStretch: 1 });
    // Two files were found at the session's paths; the moved one waits for the relink dialog.
    expect(outcome).toBe("pending");
    expect(missingList.value?.map((m) => m.fileName)).toEqual(["c.wav"]);
    const imported = rig.called("import_audio").map((a) => a.path);
    expect(imported).toContain("/work/show/a.wav");
    expect(imported).toContain("/work/show/Imported Files/b.wav");

    finishOpen();
    const doc = rig.core.doc.peek();
    expect([doc.name, doc.path, doc.dirty]).toEqual(["Show", null, true]);
    expect(doc.tracks.map((t) => [t.name, t.clips.length])).toEqual([
      ["Voice", 2],
      ["Music 2", 1],
    ]);
    const offline = Object.values(doc.sources).filter((s) => s.offline);
    expect(offline.map((s) => s.path)).toEqual(["/old/disk/c.wav"]);
    expect(recents.peek()[0]).toEqual({ path: SESSION, name: "Show" });
    expect(rig.toasts).toContain("Opened — 1 clips are missing their audio file and show as placeholders");
  });

  it("finds a Windows path's file beside the session, without trying the Windows path", async () => {
    rig.texts.set(
      SESSION,
      `<sesx><session><tracks><audioTrack><audioClip id="1" fileID="w" endPoint="48000"/></audioTrack></tracks>` +
        `</session><files><file id="w" absolutePath="C:\\Audio\\take.wav"/></files></sesx>`,
    );
    rig.audio.set("/work/show/take.wav", META);
    expect(await openSessionFile(SESSION, deps())).toBe("opened");
    expect(rig.called("import_audio").map((a) => a.path)).toEqual(["/work/show/take.wav"]);
    const doc = rig.core.doc.peek();
    expect(Object.values(doc.sources).map((s) => [s.path, !!s.offline])).toEqual([
      ["/work/show/take.wav", false],
    ]);
    expect(rig.toasts).toContain("Session imported — save as .morvn to continue");
  });

  it("changes nothing when the report is cancelled", async () => {
    answer = false;
    const before = rig.core.doc.peek();
    expect(await openSessionFile(SESSION, deps())).toBe("cancelled");
    expect(rig.core.doc.peek()).toBe(before);
    expect(rig.called("import_audio")).toEqual([]);
    expect(recents.peek()).toEqual([]);
  });

  it.each([
    ["a text that is not a session", "just some text", "err.invalidSesx"],
    ["an empty session", "<sesx><session/></sesx>", "err.invalidSesx"],
  ])("refuses %s before asking anything", async (_, text, error) => {
    rig.texts.set(SESSION, text);
    const before = rig.core.doc.peek();
    await expect(openSessionFile(SESSION, deps())).rejects.toThrow(error);
    expect(asked).toEqual([]);
    expect(rig.core.doc.peek()).toBe(before);
  });

  it("passes the core's refusal on without fetching the importer", async () => {
    rig.on.set("open_session_file", () => Promise.reject("err.sessionTooLarge"));
    const importer = vi.fn();
    await expect(openSessionFile(SESSION, { ...deps(), importer })).rejects.toBe("err.sessionTooLarge");
    expect(importer).not.toHaveBeenCalled();
  });
});

describe("files outside the session's folder", () => {
  // Beside the session's own file: one absolute path elsewhere, one climb out written as an
  // encoded file:// URL, and one absolute path elsewhere that does not exist.
  const OUTSIDE =
    `<sesx><session><tracks><audioTrack>` +
    `<audioClip id="1" fileID="in" endPoint="48000"/>` +
    `<audioClip id="2" fileID="abs" endPoint="48000"/>` +
    `<audioClip id="3" fileID="up" endPoint="48000"/>` +
    `<audioClip id="4" fileID="gone" endPoint="48000"/>` +
    `</audioTrack></tracks></session><files>` +
    `<file id="in" relativePath="a.wav"/>` +
    `<file id="abs" absolutePath="/home/u/Music/private.wav"/>` +
    `<file id="up" relativePath="file://%2e%2e/notes.wav"/>` +
    `<file id="gone" absolutePath="/old/disk/gone.wav"/>` +
    `</files></sesx>`;
  const PRIVATE = "/home/u/Music/private.wav";
  const NOTES = "/work/notes.wav";

  beforeEach(() => {
    rig.texts.set(SESSION, OUTSIDE);
    rig.audio.set(PRIVATE, META);
    rig.audio.set(NOTES, META);
  });

  // Every import tried outside the session's folder (those inside it are its alternates).
  const triedOutside = () =>
    rig
      .called("import_audio")
      .map((a) => a.path as string)
      .filter((p) => !p.startsWith("/work/show/"));

  it("lists the ones that exist in the report and leaves them out when the user declines", async () => {
    expect(await openSessionFile(SESSION, deps())).toBe("pending");
    expect(asked[0]!.report.outsideFiles).toEqual([PRIVATE, NOTES]);
    expect(consented).toEqual([[PRIVATE, NOTES]]);
    expect(triedOutside()).toEqual([]);
    expect(rig.called("probe_audio").map((a) => a.path)).not.toContain(PRIVATE);
    // Treated as missing: the relink dialog lists them, and the automatic search stayed in
    // the session's folder instead of walking theirs.
    expect(missingList.value?.map((m) => m.origPath)).toEqual([
      PRIVATE,
      "../notes.wav",
      "/old/disk/gone.wav",
    ]);
    expect(rig.called("locate_sources_in_dirs").map((a) => a.dirs)).toEqual([["/work/show"]]);
    finishOpen();
    const offline = Object.values(rig.core.doc.peek().sources).filter((x) => x.offline);
    expect(offline.map((x) => x.path).sort()).toEqual(["../notes.wav", PRIVATE, "/old/disk/gone.wav"]);
  });

  it("imports the listed ones when the user agrees, and nothing else outside", async () => {
    agree = true;
    rig.audio.set("/old/disk/gone.wav", META);
    // The file appears only after the report was made: it was not listed, so it is not agreed to.
    rig.on.set("file_status", (a) => (a.path === "/old/disk/gone.wav" ? { exists: false } : undefined));
    await openSessionFile(SESSION, deps());
    expect(consented).toEqual([[PRIVATE, NOTES]]);
    expect(triedOutside()).toEqual([PRIVATE, NOTES]);
    expect(missingList.value?.map((m) => m.origPath)).toEqual(["/old/disk/gone.wav"]);
  });

  it("asks nothing when no file outside exists", async () => {
    rig.audio.delete(PRIVATE);
    rig.audio.delete(NOTES);
    await openSessionFile(SESSION, deps());
    expect(asked[0]!.report.outsideFiles).toEqual([]);
    expect(consented).toEqual([]);
  });

  it("asks nothing more when the report is cancelled", async () => {
    answer = false;
    expect(await openSessionFile(SESSION, deps())).toBe("cancelled");
    expect(consented).toEqual([]);
    expect(rig.called("import_audio")).toEqual([]);
  });

  // The session's folder holds "media", which may be a link out of it; "take.wav" is named by a
  // path through it, "moved.wav" is missing and only a search through "media" would find it.
  const THROUGH_MEDIA =
    `<sesx><session><tracks><audioTrack>` +
    `<audioClip id="1" fileID="t" endPoint="48000"/><audioClip id="2" fileID="m" endPoint="48000"/>` +
    `</audioTrack></tracks></session><files>` +
    `<file id="t" relativePath="media/take.wav"/><file id="m" absolutePath="/old/disk/moved.wav"/>` +
    `</files></sesx>`;
  const TAKE = "/work/show/media/take.wav";
  const MOVED = "/work/show/media/moved.wav";

  it.each([
    ["a plain folder", null, false, [], [TAKE, MOVED]],
    ["a link out of the folder, declined", "/home/u", false, [[TAKE]], []],
    ["a link out of the folder, agreed", "/home/u", true, [[TAKE]], [TAKE]],
    ["a link to a folder inside", "/work/show/audio", false, [], [TAKE, MOVED]],
  ] as const)("decides by where links lead: %s", async (_, target, agreeTo, asks, imported) => {
    rig.texts.set(SESSION, THROUGH_MEDIA);
    rig.audio.set(TAKE, META);
    rig.audio.set(MOVED, META);
    if (target) rig.links.set("/work/show/media", target);
    agree = agreeTo;
    await openSessionFile(SESSION, deps());
    expect(consented).toEqual(asks);
    expect(asked[0]!.report.outsideFiles).toEqual(asks.flat());
    const tried = rig.called("import_audio").map((a) => a.path as string);
    expect(tried.filter((p) => p.includes("/media/"))).toEqual(imported);
  });

  it("counts every file as outside when the core cannot say where they lead", async () => {
    rig.texts.set(SESSION, THROUGH_MEDIA);
    rig.audio.set(TAKE, META);
    rig.on.set("session_paths_inside", () => Promise.reject("no"));
    await openSessionFile(SESSION, deps());
    expect(consented).toEqual([[TAKE]]);
    expect(rig.called("import_audio")).toEqual([]);
  });
});

describe("a session through the open flow", () => {
  beforeEach(() =>
    provideSessionOpener(async (path, text) => {
      await openSessionText(path, text, { ...deps(), load: loadProjectObject });
    }),
  );

  it("opens from its path after the report", async () => {
    await openPath(SESSION);
    expect(rig.called("open_session_file").map((a) => a.path)).toEqual([SESSION]);
    expect(asked.map((a) => a.report.clips)).toEqual([3]);
    expect(pendingOpen.peek()?.path).toBe(SESSION);
    finishOpen();
    expect(rig.core.doc.peek()).toMatchObject({ name: "Show", path: null, dirty: true });
  });

  it.each([
    [
      "a file too large",
      () => Promise.reject("err.sessionTooLarge"),
      "The session file is too large to open.",
    ],
    ["a text that is not a session", () => "hello", "This is not a valid .sesx session"],
  ])("reports %s and changes nothing", async (_, answerWith, text) => {
    rig.on.set("open_session_file", answerWith);
    const before = rig.core.doc.peek();
    await openPath(SESSION);
    expect(rig.toasts.at(-1)).toBe(`Couldn't open: ${text}`);
    expect(asked).toEqual([]);
    expect(rig.core.doc.peek()).toBe(before);
    expect(recents.peek()).toEqual([]);
  });
});
