import { beforeEach, describe, expect, it, vi } from "vitest";
import { newProject as blank, resetIdCounterForTests, type Doc } from "../document/model";
import { setCurrentLang } from "../platform/i18n";
import { resetJobsForTests } from "../platform/jobs";
import { autosavePayload, chooseRecovery, restoreAutosave, startupRecoveryCheck } from "./autosave";
import { importFiles } from "./importFlow";
import {
  newProject,
  newProjectGraph,
  openPath,
  saveProject,
  withProjectExtension,
  collectProject,
} from "./lifecycle";
import { pendingOpen, missingList, recoveredPath } from "./openFlow";
import { recents, recentSummaries, resetRecentsForTests, startRecents } from "./recents";
import { makeRig, type Rig } from "./testRig";

const M5 = { durationSec: 5, channels: 1, sampleRate: 48000 };
let rig: Rig;

beforeEach(() => {
  setCurrentLang("en");
  resetIdCounterForTests();
  resetJobsForTests();
  resetRecentsForTests();
  pendingOpen.value = null;
  missingList.value = null;
  recoveredPath.value = null;
  rig = makeRig(blank("New project"));
});

async function twoClips(): Promise<void> {
  rig.audio.set("/in/a.wav", M5);
  rig.audio.set("/in/b.wav", { ...M5, durationSec: 8 });
  rig.settings.set("mv.multiImport", "tracks");
  await importFiles(["/in/a.wav", "/in/b.wav"]);
}

describe("save and open", () => {
  it("Save As names the project after the file, adds .morvn, and the next save writes in place", async () => {
    await twoClips();
    rig.dialogs.push("/home/u/Interview");
    expect(await saveProject(true)).toBe(true);
    const doc = rig.core.doc.peek();
    expect(doc).toMatchObject({ name: "Interview", path: "/home/u/Interview.morvn", dirty: false });
    expect(rig.toasts.at(-1)).toBe("Saved: Interview.morvn");
    expect(recents.peek()[0]).toEqual({ path: "/home/u/Interview.morvn", name: "Interview" });
    const first = rig.texts.get("/home/u/Interview.morvn")!;
    expect(await saveProject(false)).toBe(true);
    expect(rig.dialogs).toHaveLength(0);
    expect(rig.texts.get("/home/u/Interview.morvn")).toBe(first);
  });

  it("a file saved, opened again and saved again has identical bytes", async () => {
    await twoClips();
    rig.dialogs.push("/home/u/Interview.morvn");
    await saveProject(true);
    const first = rig.texts.get("/home/u/Interview.morvn")!;
    await newProject();
    await openPath("/home/u/Interview.morvn");
    const doc = rig.core.doc.peek();
    expect(doc.tracks.flatMap((tr) => tr.clips.map((c) => [c.name, c.start]))).toEqual([
      ["a", 0],
      ["b", 0],
    ]);
    expect(doc.dirty).toBe(false);
    await saveProject(false);
    expect(rig.texts.get("/home/u/Interview.morvn")).toBe(first);
  });

  it("Save As onto a name that gets .morvn asks before replacing that file", async () => {
    await twoClips();
    rig.texts.set("/home/u/Show.morvn", "{}");
    rig.dialogs.push("/home/u/Show");
    rig.confirms.push(false);
    expect(await saveProject(true)).toBe(false);
    expect(rig.texts.get("/home/u/Show.morvn")).toBe("{}");
    expect(rig.core.doc.peek().dirty).toBe(true);
  });

  it.each([
    ["/a/Show", "/a/Show.morvn"],
    ["/a/Show.morv", "/a/Show.morv"],
    ["/a/Show.MORVN", "/a/Show.MORVN"],
    ["/a/show.wav", "/a/show.wav.morvn"],
  ])("withProjectExtension(%s) = %s", (p, want) => expect(withProjectExtension(p)).toBe(want));

  it("a failing save leaves the document unsaved and says why", async () => {
    await twoClips();
    rig.on.set("save_project_file", () => {
      throw "Permission denied";
    });
    rig.dialogs.push("/ro/x.morvn");
    expect(await saveProject(true)).toBe(false);
    expect(rig.toasts.at(-1)).toBe("Could not save: Permission denied");
    expect(rig.core.doc.peek()).toMatchObject({ dirty: true, path: null });
  });

  it("an interrupted save offers to reveal the kept version", async () => {
    await twoClips();
    rig.on.set("save_project_file", () => {
      throw "err.projectSaveInterrupted";
    });
    rig.dialogs.push("/a/x.morvn");
    rig.confirms.push(true);
    await saveProject(true);
    expect(rig.called("reveal_save_backup")).toEqual([{ path: "/a/x.morvn" }]);
  });

  it("a file that cannot be read keeps the document and reports it", async () => {
    await twoClips();
    const before = rig.core.doc.peek();
    rig.texts.set("/a/bad.morvn", "not json");
    rig.confirms.push(true);
    await openPath("/a/bad.morvn");
    expect(rig.core.doc.peek()).toBe(before);
    expect(rig.toasts.at(-1)).toMatch(/^Couldn't open: /);
  });

  it("a .sesx file is not opened until the session importer is there", async () => {
    rig.texts.set("/a/talk.sesx", "<sesx/>");
    await openPath("/a/talk.sesx");
    expect(rig.toasts.at(-1)).toMatch(/^Couldn't open: /);
  });

  it("open asks about unsaved work; Cancel and a failing dialog change nothing", async () => {
    await twoClips();
    rig.texts.set("/a/x.morvn", JSON.stringify({ version: 5, tracks: [] }));
    const before = rig.core.doc.peek();
    rig.confirms.push(false, "fail");
    await openPath("/a/x.morvn");
    await openPath("/a/x.morvn");
    expect(rig.core.doc.peek()).toBe(before);
    expect(rig.confirmTexts).toEqual([
      "You have unsaved changes. Open another project anyway?",
      "You have unsaved changes. Open another project anyway?",
    ]);
    expect(rig.toasts.at(-1)).toBe("Could not show the confirmation dialog — nothing was changed.");
  });
});

describe("newProject", () => {
  it("asks about unsaved work, or names a saved project that holds clips, or nothing", async () => {
    await newProject();
    expect(rig.confirmTexts).toEqual([]);
    await twoClips();
    rig.confirms.push(false);
    await newProject();
    expect(rig.confirmTexts.at(-1)).toBe("You have unsaved changes. Create a new project anyway?");
    rig.dialogs.push("/a/Show.morvn");
    await saveProject(true);
    rig.confirms.push(true);
    await newProject();
    expect(rig.confirmTexts.at(-1)).toMatch(/This closes “Show” and starts over/);
    const doc: Doc = rig.core.doc.peek();
    expect(doc).toMatchObject({ name: "New project", path: null, dirty: false });
    expect(doc.tracks.map((tr) => tr.clips.length)).toEqual([0, 0, 0]);
    expect(rig.called("retain_sources").at(-1)).toEqual({ ids: [] });
    expect(rig.called("set_edit_graph").at(-1)).toEqual({ project: newProjectGraph(doc) });
    expect(rig.toasts.at(-1)).toBe("New empty project");
  });

  it("sends the exact graph of three empty tracks", () => {
    const g = newProjectGraph(blank("p")) as { tracks: unknown[] };
    expect(g.tracks).toHaveLength(3);
    expect(g.tracks[0]).toEqual({
      vol: 1,
      pan: 0,
      volPoints: [],
      panPoints: [],
      mute: false,
      solo: false,
      eqEnabled: false,
      highPassHz: null,
      bands: [],
      compressor: null,
      deesser: null,
      gate: null,
      delay: null,
      reverb: null,
      outputBusId: null,
      sends: [],
      clips: [],
    });
  });
});

describe("recents", () => {
  it("nine projects opened in turn keep the last eight, newest first", async () => {
    startRecents(rig.env.invoke);
    for (let i = 1; i <= 9; i++) rig.texts.set(`/p/${i}.morvn`, JSON.stringify({ version: 5, tracks: [] }));
    for (let i = 1; i <= 9; i++) await openPath(`/p/${i}.morvn`);
    expect(recents.peek().map((r) => r.name)).toEqual(["9", "8", "7", "6", "5", "4", "3", "2"]);
    expect(JSON.parse(rig.settings.get("mv.recents")!)).toHaveLength(8);
    expect(rig.called("set_recent_projects").at(-1)).toEqual({ recents: recents.peek() });
  });

  it("summarises the first five: a project, a session by existence, a missing file", async () => {
    rig.texts.set(
      "/p/a.morvn",
      JSON.stringify({
        version: 5,
        tracks: [{ clips: [{ sourcePath: "/x.wav", start: 60, dur: 65 }] }, { clips: [] }, { clips: [] }],
      }),
    );
    rig.texts.set("/p/t.sesx", "<x/>");
    rig.settings.set(
      "mv.recents",
      JSON.stringify([
        { path: "/p/a.morvn", name: "a" },
        { path: "/p/t.sesx", name: "t" },
        { path: "/p/gone.morvn", name: "gone" },
      ]),
    );
    startRecents(rig.env.invoke);
    await new Promise((r) => setTimeout(r, 0));
    const s = recentSummaries.peek();
    expect(s.get("/p/a.morvn")).toMatchObject({ tracks: 3, clips: 1, durationSec: 125 });
    expect(s.get("/p/t.sesx")).toEqual({ sesx: true });
    expect(s.get("/p/gone.morvn")).toEqual({ missing: true });
  });
});

describe("collectProject", () => {
  it("copies the online sources, saves under the project's name and counts the offline one", async () => {
    await twoClips();
    const doc = rig.core.doc.peek();
    const [a, b] = Object.values(doc.sources);
    rig.core.replace({ ...doc, sources: { ...doc.sources, [b!.id]: { ...b!, offline: true } } });
    rig.on.set("collect_project_files", () => [
      { sourceId: a!.id, path: "/port/media/a.wav", relativePath: "media/a.wav" },
    ]);
    rig.dialogs.push("/port");
    await collectProject();
    const after = rig.core.doc.peek();
    expect(after.path).toBe("/port/New_project.morvn");
    expect(after.sources[a!.id]).toMatchObject({ path: "/port/media/a.wav", projectPath: "media/a.wav" });
    expect(rig.texts.get("/port/New_project.morvn")).toContain('"sourcePath": "media/a.wav"');
    expect(rig.toasts.at(-1)).toBe(
      "Portable project saved: New_project.morvn — 1 source files are missing and were not copied",
    );
    expect(JSON.parse(rig.settings.get("mv.projectSecurityBookmarks")!)["/port/New_project.morvn"]).toEqual({
      grantPath: "/port",
      projectRelativePath: "New_project.morvn",
      bookmark: "bm:/port",
    });
  });
});

describe("one loading guard for every flow that replaces the document", () => {
  const WAIT = "Wait until the current job is done, then try again.";
  const project = (name: string) =>
    JSON.stringify({
      version: 5,
      name,
      tracks: [{ clips: [{ sourcePath: "/in/a.wav", sourceMeta: M5, start: 0, off: 0, dur: 5 }] }],
    });
  const payload = (name: string) => `{"savedAt":1700000000000,"project":${project(name)}}`;

  /** Holds the first flow at a wait until `release`; `reached` once it waits there. */
  function gate() {
    let release = () => {};
    const state = { reached: false };
    const held = new Promise<void>((r) => (release = r));
    return { state, held, release: () => release() };
  }

  const holdAtImport = (g: ReturnType<typeof gate>) =>
    rig.on.set("import_audio", async () => {
      g.state.reached = true;
      await g.held;
      return undefined;
    });
  const holdAtConfirm = (g: ReturnType<typeof gate>) =>
    (rig.env.confirm = async () => {
      g.state.reached = true;
      await g.held;
      return true;
    });

  type Flow = () => Promise<unknown>;
  const firsts: [string, (g: ReturnType<typeof gate>) => Flow, string][] = [
    [
      "a restore",
      (g) => {
        holdAtImport(g);
        return () => restoreAutosave(payload("Restored"));
      },
      "Restored",
    ],
    [
      "an open",
      (g) => {
        rig.texts.set("/p/opened.morvn", project("Opened"));
        holdAtImport(g);
        return () => openPath("/p/opened.morvn");
      },
      "Opened",
    ],
    [
      "the start-up recovery question",
      (g) => {
        rig.settings.set("mv.autosave", payload("Recovered"));
        holdAtConfirm(g);
        return () => startupRecoveryCheck();
      },
      "Recovered",
    ],
    [
      "New",
      (g) => {
        rig.core.replace({ ...rig.core.doc.peek(), name: "Old", dirty: true });
        holdAtConfirm(g);
        return () => newProject();
      },
      "New project",
    ],
  ];
  const seconds: [string, Flow][] = [
    ["open", () => openPath("/p/other.morvn", true)],
    ["a recent", () => openPath("/p/other.morvn")],
    ["a session", () => openPath("/p/other.sesx", true)],
    ["New", () => newProject()],
    ["a restore", () => restoreAutosave(payload("Second"))],
    ["the restore menu", () => chooseRecovery()],
  ];

  it.each(
    firsts.flatMap(([a, start, name]) => seconds.map(([b, second]) => [a, b, start, second, name] as const)),
  )("%s holds it: %s is refused and replaces nothing", async (_a, _b, start, second, name) => {
    rig.audio.set("/in/a.wav", M5);
    rig.texts.set("/p/other.morvn", project("Other"));
    rig.texts.set("/p/other.sesx", "<sesx/>");
    const g = gate();
    const first = start(g)();
    await vi.waitFor(() => expect(g.state.reached).toBe(true));
    const before = rig.calls.length;
    await second();
    expect(rig.toasts.at(-1)).toBe(WAIT);
    // The refused flow called nothing at all.
    expect(rig.calls.slice(before).map((c) => c.cmd)).toEqual([]);
    g.release();
    await first;
    expect(rig.core.doc.peek().name).toBe(name);
    expect(rig.called("retain_sources")).toHaveLength(1);
    // Released at the end: the next flow runs.
    await openPath("/p/other.morvn", true);
    expect(rig.core.doc.peek().name).toBe("Other");
  });
});

describe("the autosave of a collected project", () => {
  it.each([
    ["collected (project-relative)", "/port/New_project.morvn", "media/a.wav", "/port/media/a.wav"],
    ["saved, its audio elsewhere", "/home/u/Show.morvn", undefined, "/port/media/a.wav"],
    ["never saved", null, undefined, "/port/media/a.wav"],
  ])("%s writes the absolute path", (_, path, projectPath, want) => {
    const doc = rig.core.doc.peek();
    const src = {
      id: "s1",
      path: "/port/media/a.wav",
      durationSec: 5,
      channels: 1,
      sampleRate: 48000,
      peaks: [],
    };
    const clip = {
      id: "c1",
      name: "a",
      sourceId: "s1",
      start: 0,
      off: 0,
      dur: 5,
      src: 5,
      gain: 1,
      fadeIn: 0,
      fadeOut: 0,
    };
    const withClip: Doc = {
      ...doc,
      path,
      sources: { s1: projectPath ? { ...src, projectPath } : src },
      tracks: [{ ...doc.tracks[0]!, clips: [clip] }, ...doc.tracks.slice(1)],
    };
    const payload = JSON.parse(autosavePayload(withClip, 5)) as {
      project: { tracks: { clips: { sourcePath: string }[] }[] };
    };
    expect(payload.project.tracks[0]!.clips[0]!.sourcePath).toBe(want);
  });

  it("comes back from a crash with its media", async () => {
    await twoClips();
    const [a, b] = Object.values(rig.core.doc.peek().sources);
    rig.audio.set("/port/media/a.wav", M5);
    rig.audio.set("/port/media/b.wav", { ...M5, durationSec: 8 });
    rig.on.set("collect_project_files", () => [
      { sourceId: a!.id, path: "/port/media/a.wav", relativePath: "media/a.wav" },
      { sourceId: b!.id, path: "/port/media/b.wav", relativePath: "media/b.wav" },
    ]);
    rig.dialogs.push("/port");
    await collectProject();
    // The originals go; only the collected copies are left.
    rig.audio.delete("/in/a.wav");
    rig.audio.delete("/in/b.wav");
    rig.core.edit((d) => ({ ...d, name: "Edited" }));
    const text = autosavePayload(rig.core.doc.peek(), 5);
    await newProject();
    await restoreAutosave(text);
    const doc = rig.core.doc.peek();
    expect(pendingOpen.peek()).toBeNull();
    expect(Object.values(doc.sources).map((s) => [s.path, s.offline ?? false])).toEqual([
      ["/port/media/a.wav", false],
      ["/port/media/b.wav", false],
    ]);
    expect(doc.tracks.flatMap((tr) => tr.clips.map((c) => c.name))).toEqual(["a", "b"]);
  });
});

describe("saving a recovered project", () => {
  function proposals(): string[] {
    const seen: string[] = [];
    rig.env.saveDialog = (o) => {
      seen.push(o.defaultPath ?? "");
      return Promise.resolve(null);
    };
    return seen;
  }

  async function crashAfterSave(): Promise<string> {
    await twoClips();
    rig.dialogs.push("/home/u/Show.morvn");
    await saveProject(true);
    rig.core.edit((d) => ({ ...d, name: "Show" }));
    return autosavePayload(rig.core.doc.peek(), 5);
  }

  it.each([
    [
      "restored from a saved project",
      async () => restoreAutosave(await crashAfterSave()),
      "/home/u/Show.morvn",
    ],
    [
      "restored, edited and restored again",
      async () => {
        await restoreAutosave(await crashAfterSave());
        rig.core.edit((d) => ({ ...d, name: "Show" }));
        const again = autosavePayload(rig.core.doc.peek(), 6);
        await newProject();
        await restoreAutosave(again);
      },
      "/home/u/Show.morvn",
    ],
    [
      "restored from a project never saved",
      async () => {
        await twoClips();
        rig.core.edit((d) => ({ ...d, name: "Draft" }));
        await restoreAutosave(autosavePayload(rig.core.doc.peek(), 5));
      },
      "Draft.morvn",
    ],
    [
      "a new project after a restore",
      async () => {
        await restoreAutosave(await crashAfterSave());
        rig.confirms.push(true);
        await newProject();
      },
      "New project.morvn",
    ],
  ])("%s: Save proposes the path it names", async (_, before, want) => {
    await before();
    expect(rig.core.doc.peek().path).toBeNull();
    const seen = proposals();
    expect(await saveProject(false)).toBe(false);
    expect(seen).toEqual([want]);
  });

  it("once saved, the proposal is gone", async () => {
    await restoreAutosave(await crashAfterSave());
    rig.dialogs.push("/home/u/Show.morvn");
    expect(await saveProject(false)).toBe(true);
    const seen = proposals();
    await saveProject(true);
    expect(seen).toEqual(["Show.morvn"]);
  });
});
