// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import {
  CHOICES,
  SWITCHES,
  isRememberableDir,
  readChoice,
  readExportPreset,
  readLangPref,
  readPanelWidth,
  readProjectBookmarks,
  readRecents,
  readSnapCats,
  readSwitch,
  readWaveScale,
  rememberMediaDir,
  readMediaDirs,
  setSettingsStoreForTests,
  withRecent,
  writeLangPref,
  writeRecents,
  storeProjectBookmark,
  type KeyValueStore,
} from "./settings";

function memoryStore(init: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

afterEach(() => setSettingsStoreForTests(undefined));

describe("reading stored values", () => {
  it.each([
    ["mv.waveScale", "12", readWaveScale, 1.35],
    ["mv.waveScale", "abc", readWaveScale, 1.35],
    ["mv.waveScale", "0.5", readWaveScale, 0.5],
    ["mv.panelW", "279", readPanelWidth, 372],
    ["mv.panelW", "640", readPanelWidth, 640],
    ["mv.followMode", "Page", () => readChoice(CHOICES.followMode), "page"],
    ["mv.followMode", "off", () => readChoice(CHOICES.followMode), "off"],
    ["mv.scrub", "0", () => readSwitch(SWITCHES.scrub), false],
    ["mv.scrub", "no", () => readSwitch(SWITCHES.scrub), true],
    ["mv.stereoWave", "true", () => readSwitch(SWITCHES.stereoWave), false],
    ["mv.stereoWave", "1", () => readSwitch(SWITCHES.stereoWave), true],
    ["mv.lang", "fr", readLangPref, "system"],
    ["mv.lang", "sv", readLangPref, "sv"],
  ])("%s = %j", (key, value, read, want) => {
    setSettingsStoreForTests(memoryStore({ [key]: value }));
    expect(read()).toBe(want);
  });

  it("overlays stored objects on the defaults", () => {
    setSettingsStoreForTests(
      memoryStore({
        "mv.snapCats": '{"seconds":true}',
        "mv.exportPreset": '{"format":"MP3","bitrate":128,"limiter":"yes"}',
      }),
    );
    expect(readSnapCats()).toEqual({ clips: true, markers: true, playhead: true, seconds: true });
    expect(readExportPreset()).toMatchObject({
      format: "AAC",
      bitrate: 128,
      limiter: true,
      sampleRate: 48000,
    });
    setSettingsStoreForTests(memoryStore({ "mv.snapCats": "{not json" }));
    expect(readSnapCats()).toEqual({ clips: true, markers: true, playhead: true, seconds: false });
  });

  it("a store that throws reads every default and drops writes", () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    };
    setSettingsStoreForTests(broken);
    expect(readWaveScale()).toBe(1.35);
    expect(readLangPref()).toBe("system");
    expect(() => writeLangPref("sv")).not.toThrow();
    setSettingsStoreForTests(null);
    expect(readRecents()).toEqual([]);
  });

  it("choosing the system language removes the stored code", () => {
    const s = memoryStore({ "mv.lang": "sv" });
    setSettingsStoreForTests(s);
    writeLangPref("system");
    expect(s.data.has("mv.lang")).toBe(false);
  });
});

describe("recent projects", () => {
  it("keeps the last eight, newest first, without duplicates", () => {
    let list: { path: string; name: string }[] = [];
    for (let i = 1; i <= 9; i++) list = withRecent(list, { path: `/p/${i}.morvn`, name: `${i}` });
    expect(list.map((r) => r.name)).toEqual(["9", "8", "7", "6", "5", "4", "3", "2"]);
    list = withRecent(list, { path: "/p/7.morvn", name: "7" });
    expect(list.map((r) => r.name)).toEqual(["7", "9", "8", "6", "5", "4", "3", "2"]);
  });
  it("drops entries without a text path and removes the key when cleared", () => {
    const s = memoryStore({ "mv.recents": '[{"path":"/a.morvn","name":"A"},{"name":"B"},{"path":3}]' });
    setSettingsStoreForTests(s);
    expect(readRecents()).toEqual([{ path: "/a.morvn", name: "A" }]);
    writeRecents([]);
    expect(s.data.has("mv.recents")).toBe(false);
  });
});

describe("remembered folders and bookmarks", () => {
  it.each([
    ["/Users/", false],
    ["/usr", false],
    ["/home", false],
    ["relative/dir", false],
    ["/home/ada/../etc", false],
    ["/home/ada/Music", true],
    ["/Users/ada/Music", true],
  ])("%s rememberable: %s", (p, want) => expect(isRememberableDir(p)).toBe(want));

  it("remembers first, without duplicates, at most twelve", () => {
    setSettingsStoreForTests(memoryStore({ "mv.mediaDirs.v1": '["/tmp", 4, "/home/a/x"]' }));
    expect(readMediaDirs()).toEqual(["/home/a/x"]);
    for (let i = 0; i < 14; i++) rememberMediaDir(`/home/a/d${i}`);
    rememberMediaDir("/home/a/d5");
    const dirs = readMediaDirs();
    expect(dirs).toHaveLength(12);
    expect(dirs[0]).toBe("/home/a/d5");
    expect(new Set(dirs).size).toBe(12);
  });

  it("reads both bookmark forms and moves an entry to the resolved path", () => {
    setSettingsStoreForTests(
      memoryStore({
        "mv.projectSecurityBookmarks": JSON.stringify({
          "/a.morvn": "OLD",
          "/b.morvn": { grantPath: "/b", bookmark: "B", projectRelativePath: "b.morvn" },
          "/c.morvn": { grantPath: 3, bookmark: "C" },
          "rel.morvn": "X",
        }),
      }),
    );
    expect(readProjectBookmarks()).toEqual({
      "/a.morvn": { grantPath: "/a.morvn", bookmark: "OLD" },
      "/b.morvn": { grantPath: "/b", bookmark: "B", projectRelativePath: "b.morvn" },
    });
    storeProjectBookmark("/a.morvn", "/real/a.morvn", { grantPath: "/real", bookmark: "NEW" });
    expect(Object.keys(readProjectBookmarks()).sort()).toEqual(["/b.morvn", "/real/a.morvn"]);
  });
});
