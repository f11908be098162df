import { beforeEach, describe, expect, it } from "vitest";
import { newProject, resetIdCounterForTests, type Doc } from "../document/model";
import { setCurrentLang } from "../platform/i18n";
import { busyOverlay } from "../platform/jobs";
import {
  cancelOpen,
  finishOpen,
  missingList,
  openProject,
  pendingOpen,
  relinkFromFolder,
  relinkOne,
  searchFolders,
  swapClipSource,
  expectedText,
  autoFoundCount,
  relinkOffline,
  replaceSource,
} from "./openFlow";
import { buildProjectFile, parseProject, type ProjectObject } from "./projectFile";
import { resetRecentsForTests, recents } from "./recents";
import { makeRig, type Rig } from "./testRig";
import { saveProject } from "./lifecycle";

const META5 = { durationSec: 5, channels: 1, sampleRate: 48000 };
const META8 = { durationSec: 8, channels: 1, sampleRate: 48000 };

function twoClipProject(a = "/show/media/a.wav", b = "/show/media/b.wav"): ProjectObject {
  return parseProject(
    JSON.stringify({
      version: 5,
      name: "Interview",
      tracks: [
        { name: "Voice", clips: [{ sourcePath: a, sourceMeta: META5, start: 0, off: 0, dur: 5 }] },
        {
          name: "Guest",
          clips: [
            { sourcePath: b, sourceMeta: META8, start: 1, off: 0, dur: 8 },
            { sourcePath: b, sourceMeta: META8, start: 10, off: 2, dur: 3 },
          ],
        },
        { name: "Music", clips: [] },
      ],
    }),
  );
}

let rig: Rig;
beforeEach(() => {
  setCurrentLang("en");
  resetIdCounterForTests();
  resetRecentsForTests();
  rig = makeRig();
  pendingOpen.value = null;
  missingList.value = null;
});

const allClips = (d: Doc) => d.tracks.flatMap((tr) => tr.clips);

describe("searchFolders", () => {
  it.each([
    {
      what: "base, found, missing, remembered, then parents",
      base: "/home/u/shows/ep1/ep1.morvn",
      missing: ["/home/u/old/a.wav"],
      found: ["/data/rec/b.wav"],
      remembered: ["/home/u/Music"],
      want: [
        "/home/u/shows/ep1",
        "/data/rec",
        "/home/u/old",
        "/home/u/Music",
        "/home/u/shows",
        "/data",
        "/home/u",
      ],
    },
    {
      what: "system folders never listed, even as parents",
      base: "/home/show.morvn",
      missing: ["/Users/a.wav", "/Volumes/b.wav", "/media/c.wav"],
      found: [],
      remembered: ["/tmp", "/"],
      want: [],
    },
    {
      what: "a relative base adds no folder",
      base: "Autosaved.morvn",
      missing: ["rel/a.wav"],
      found: [],
      remembered: ["/srv/x/"],
      want: ["/srv/x"],
    },
  ])("$what", ({ base, missing, found, remembered, want }) => {
    expect(searchFolders(base, missing, found, remembered)).toEqual(want);
  });

  it("lists at most 24 folders", () => {
    const missing = Array.from({ length: 40 }, (_, i) => `/data/f${i}/a.wav`);
    const out = searchFolders("/data/p/x.morvn", missing, [], []);
    expect(out).toHaveLength(24);
    expect(out.some((d) => d === "/Users" || d === "/home")).toBe(false);
  });
});

describe("swapClipSource", () => {
  it("fits clips into a shorter source: 60 s → 40 s, off 50 → 39.99, dur 0.01", () => {
    const d = newProject("p");
    const doc: Doc = {
      ...d,
      sources: {
        old: { id: "old", path: "/a.wav", durationSec: 60, channels: 1, sampleRate: 48000, peaks: [] },
      },
      tracks: d.tracks.map((tr, i) =>
        i === 0
          ? {
              ...tr,
              clips: [
                {
                  id: "c1",
                  name: "a",
                  sourceId: "old",
                  start: 0,
                  off: 50,
                  dur: 8,
                  src: 60,
                  gain: 1,
                  fadeIn: 0,
                  fadeOut: 0,
                },
                {
                  id: "c2",
                  name: "a",
                  sourceId: "old",
                  start: 9,
                  off: 5,
                  dur: 50,
                  src: 60,
                  gain: 1,
                  fadeIn: 0,
                  fadeOut: 0,
                },
              ],
            }
          : tr,
      ),
    };
    const next = swapClipSource(doc, "old", {
      id: "new",
      path: "/b.wav",
      durationSec: 40,
      channels: 1,
      sampleRate: 48000,
      peaks: [],
    });
    const [c1, c2] = next.tracks[0]!.clips;
    expect(c1!.sourceId).toBe("new");
    expect(c1!.off).toBeCloseTo(39.99, 9);
    expect(c1!.dur).toBeCloseTo(0.01, 9);
    expect(c1!.src).toBe(40);
    expect(c2).toMatchObject({ off: 5, dur: 35, src: 40 });
    expect(next.sources.old).toBeDefined();
    expect(doc.tracks[0]!.clips[0]!.off).toBe(50);
  });
});

describe("openProject", () => {
  it("opens without a dialog when every file is where it was written", async () => {
    rig.audio.set("/show/media/a.wav", META5);
    rig.audio.set("/show/media/b.wav", META8);
    const overlays: string[] = [];
    const stop = busyOverlay.subscribe((o) => o && overlays.push(o.name));
    expect(await openProject(twoClipProject(), "/show/Interview.morvn")).toBe("opened");
    stop();
    const doc = rig.core.doc.peek();
    expect(doc).toMatchObject({ name: "Interview", path: "/show/Interview.morvn", dirty: false });
    expect(allClips(doc)).toHaveLength(3);
    expect(overlays[0]).toBe("Opening Interview — audio file 1 of 2");
    expect(overlays).toContain("Opening Interview — audio file 2 of 2");
    expect(rig.toasts.at(-1)).toBe("Project opened");
    expect(recents.peek()[0]).toEqual({ path: "/show/Interview.morvn", name: "Interview" });
    expect(busyOverlay.peek()).toBeNull();
  });

  it("finds files moved beside the project automatically", async () => {
    rig.audio.set("/show/audio/a.wav", META5);
    rig.audio.set("/show/audio/b.wav", META8);
    expect(await openProject(twoClipProject(), "/show/Interview.morvn")).toBe("opened");
    expect(rig.toasts.at(-1)).toBe("Found all 2 missing files automatically.");
    const paths = Object.values(rig.core.doc.peek().sources).map((s) => s.path);
    expect(paths.sort()).toEqual(["/show/audio/a.wav", "/show/audio/b.wav"]);
  });

  it("never relinks a file of another length automatically; by hand it names the duration", async () => {
    rig.audio.set("/show/audio/a.wav", { ...META5, durationSec: 9 });
    rig.audio.set("/show/audio/b.wav", META8);
    expect(await openProject(twoClipProject(), "/show/Interview.morvn")).toBe("pending");
    expect(missingList.peek()).toEqual([
      { origPath: "/show/media/a.wav", fileName: "a.wav", clipCount: 1, sourceMeta: META5 },
    ]);
    expect(autoFoundCount.peek()).toBe(1);
    expect(rig.live.size).toBe(1);
    rig.dialogs.push("/show/audio/a.wav");
    expect(await relinkOne("/show/media/a.wav")).toBe(false);
    expect(rig.toasts.at(-1)).toBe("New source doesn't match: length 0:09 instead of 0:05");
    expect(rig.live.size).toBe(1);
  });

  it("relinks from a folder, then the next save writes the new paths", async () => {
    rig.audio.set("/elsewhere/a.wav", META5);
    rig.audio.set("/elsewhere/b.wav", META8);
    expect(await openProject(twoClipProject(), "/show/Interview.morvn")).toBe("pending");
    expect(missingList.peek()!.map((m) => m.clipCount)).toEqual([1, 2]);
    rig.dialogs.push("/elsewhere");
    expect(await relinkFromFolder()).toEqual(["/show/media/a.wav", "/show/media/b.wav"]);
    expect(rig.toasts.at(-1)).toBe("Relinked 2 files from the folder.");
    finishOpen();
    const doc = rig.core.doc.peek();
    const saved = buildProjectFile(doc).project as ProjectObject;
    const paths = (saved.tracks as { clips: { sourcePath: string }[] }[]).flatMap((tr) =>
      tr.clips.map((c) => c.sourcePath),
    );
    expect(paths).toEqual(["/elsewhere/a.wav", "/elsewhere/b.wav", "/elsewhere/b.wav"]);
    expect(pendingOpen.peek()).toBeNull();
  });

  // Where the files are: [a, b] at their written paths, found beside the project, located by
  // hand, or nowhere.
  it.each([
    ["every file where it was written", "written", "opened", null, false],
    ["files found by the automatic search", "beside", "opened", null, true],
    ["a file located by hand", "elsewhere", "pending", "one", true],
    ["files relinked from a folder", "elsewhere", "pending", "folder", true],
    ["files left missing", "nowhere", "pending", "none", false],
  ] as const)(
    "%s: the project is unsaved exactly when a path changed",
    async (_, where, outcome, by, dirty) => {
      const dir = {
        written: "/show/media",
        beside: "/show/audio",
        elsewhere: "/elsewhere",
        nowhere: "/gone",
      }[where];
      rig.audio.set(`${dir}/a.wav`, META5);
      rig.audio.set(`${dir}/b.wav`, META8);
      expect(await openProject(twoClipProject(), "/show/Interview.morvn")).toBe(outcome);
      if (by === "one") {
        rig.dialogs.push("/elsewhere/a.wav");
        expect(await relinkOne("/show/media/a.wav")).toBe(true);
      } else if (by === "folder") {
        rig.dialogs.push("/elsewhere");
        await relinkFromFolder();
      }
      if (by !== null) finishOpen();
      expect(rig.core.doc.peek()).toMatchObject({ path: "/show/Interview.morvn", dirty });
      if (!dirty) return;
      // A save keeps the new place and marks the project saved.
      expect(await saveProject()).toBe(true);
      const saved = rig.texts.get("/show/Interview.morvn")!;
      expect(saved).toContain(`"${dir}/a.wav"`);
      expect(rig.core.doc.peek().dirty).toBe(false);
    },
  );

  it("opens what stays missing as placeholders", async () => {
    rig.audio.set("/show/media/a.wav", META5);
    expect(await openProject(twoClipProject(), "/show/Interview.morvn")).toBe("pending");
    finishOpen();
    const doc = rig.core.doc.peek();
    const offline = Object.values(doc.sources).filter((s) => s.offline);
    expect(offline).toHaveLength(1);
    expect(offline[0]!.offlineExpected).toEqual(META8);
    expect(rig.toasts.at(-1)).toBe("Opened — 2 clips are missing their audio file and show as placeholders");
  });

  it("a cancel keeps the previous document and releases the loaded sources", async () => {
    const before = rig.core.doc.peek();
    rig.audio.set("/show/media/a.wav", META5);
    expect(await openProject(twoClipProject(), "/show/Interview.morvn")).toBe("pending");
    expect(rig.live.size).toBe(1);
    cancelOpen();
    expect(rig.core.doc.peek()).toBe(before);
    expect(rig.live.size).toBe(0);
    expect(rig.toasts.at(-1)).toBe("Open cancelled");
  });

  it("a project that fails while applying releases its sources and keeps the document", async () => {
    rig.audio.set("/show/media/a.wav", META5);
    const before = rig.core.doc.peek();
    const bad = parseProject(
      JSON.stringify({
        version: 5,
        tracks: [{ clips: [{ sourcePath: "/show/media/a.wav", start: 0, dur: 1 }] }, { clips: "nope" }],
      }),
    );
    await expect(openProject(bad, "/show/x.morvn")).rejects.toThrow();
    expect(rig.core.doc.peek()).toBe(before);
    expect(rig.live.size).toBe(0);
  });

  it("a session opens unsaved, without a path", async () => {
    rig.audio.set("/show/media/a.wav", META5);
    rig.audio.set("/show/media/b.wav", META8);
    const p = twoClipProject();
    delete p.name;
    await openProject(p, "/show/Talk.sesx");
    expect(rig.core.doc.peek()).toMatchObject({ name: "Talk", path: null, dirty: true });
    expect(rig.toasts.at(-1)).toBe("Session imported — save as .morvn to continue");
  });
});

describe("relinkOffline", () => {
  it("finds placeholders in the project's folder later", async () => {
    await openProject(twoClipProject(), "/show/Interview.morvn");
    finishOpen();
    rig.audio.set("/show/found/a.wav", META5);
    await relinkOffline();
    expect(rig.toasts.at(-1)).toBe("Relinked 1 files.");
    const online = Object.values(rig.core.doc.peek().sources).filter((s) => !s.offline);
    expect(online.map((s) => s.path)).toContain("/show/found/a.wav");
  });
});

it("words the expected format of a missing file", () => {
  expect(expectedText(META5, "en-US")).toBe("0:05 · 1 channel · 48,000 Hz");
});

describe("rebuildStretchedClips", () => {
  it("renders a stretched clip again from its original when its own audio is gone", async () => {
    rig.audio.set("/show/orig.wav", META8);
    rig.on.set("stretch_audio", (args) => {
      const req = args.req as { sourceId: string; ratio: number };
      expect(req.ratio).toBe(1.25);
      return {
        id: "st1",
        path: "/app/stretched.wav",
        durationSec: 10,
        channels: 1,
        sampleRate: 48000,
        peaks: [],
      };
    });
    const project = parseProject(
      JSON.stringify({
        version: 5,
        tracks: [
          {
            clips: [
              {
                sourcePath: "/app/gone-stretched.wav",
                start: 0,
                off: 0,
                dur: 10,
                stretchRatio: 1.25,
                stretchOrigin: { path: "/show/orig.wav", off: 0, dur: 8, meta: META8 },
              },
            ],
          },
        ],
      }),
    );
    expect(await openProject(project, "/show/s.morvn")).toBe("pending");
    finishOpen();
    await new Promise((r) => setTimeout(r, 0));
    const clip = rig.core.doc.peek().tracks[0]!.clips[0]!;
    expect(clip.sourceId).toBe("st1");
    expect(clip.src).toBe(10);
    expect(rig.toasts.at(-1)).toBe("Rebuilt 1 stretched clips from their original files.");
    expect(rig.core.doc.peek().dirty).toBe(true);
  });
});

it("a file at another sample rate relinks by hand with a warning", async () => {
  rig.audio.set("/elsewhere/a.wav", { ...META5, sampleRate: 44100 });
  rig.audio.set("/show/media/b.wav", META8);
  expect(await openProject(twoClipProject(), "/show/Interview.morvn")).toBe("pending");
  rig.dialogs.push("/elsewhere/a.wav");
  expect(await relinkOne("/show/media/a.wav")).toBe(true);
  expect(rig.toasts.at(-1)).toBe("Relinked with warning: 44,100 Hz instead of 48,000 Hz");
});

describe("replaceSource", () => {
  it("swaps a source for a matching file as one undo step, and refuses one of another length", async () => {
    rig.audio.set("/show/media/a.wav", META5);
    rig.audio.set("/show/media/b.wav", META8);
    await openProject(twoClipProject(), "/show/Interview.morvn");
    const a = Object.values(rig.core.doc.peek().sources).find((s) => s.path.endsWith("a.wav"))!;
    rig.audio.set("/new/long.wav", { ...META5, durationSec: 30 });
    rig.dialogs.push("/new/long.wav");
    expect(await replaceSource(a.id)).toBe(false);
    expect(rig.toasts.at(-1)).toBe("New source doesn't match: length 0:30 instead of 0:05");
    rig.audio.set("/new/a2.wav", { ...META5, durationSec: 5.2 });
    rig.dialogs.push("/new/a2.wav");
    expect(await replaceSource(a.id)).toBe(true);
    const doc = rig.core.doc.peek();
    const c = doc.tracks[0]!.clips[0]!;
    expect(doc.sources[c.sourceId]!.path).toBe("/new/a2.wav");
    expect(c.src).toBe(5.2);
    expect(rig.toasts.at(-1)).toBe("Source swapped");
    expect(rig.core.histView.peek().rows.map((r) => r.k)).toEqual(["history.replaceSource"]);
    rig.core.undo();
    expect(rig.core.doc.peek().tracks[0]!.clips[0]!.sourceId).toBe(a.id);
  });
});
