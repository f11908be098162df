import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h, render } from "preact";
import { useLayoutEffect } from "preact/hooks";
import { act } from "preact/test-utils";
import { newProject, resetIdCounterForTests } from "../document/model";
import { CrashBoundary } from "../platform/crash";
import { setCurrentLang } from "../platform/i18n";
import { addMarkerAt } from "../document/ops";
import {
  AUTOSAVE_DELAY_MS,
  autosavePayload,
  chooseRecovery,
  newestFirst,
  openWhenStarted,
  recoveryCandidate,
  recoveryChoice,
  resetStartupForTests,
  startAutosave,
  startupRecoveryCheck,
  warmAutosave,
} from "./autosave";
import { lanesDoc, makeClip, makeSource } from "../document/testDocs";
import { prewriteClips } from "./projectFile";
import { pendingOpen, runAfterLoadHooks } from "./openFlow";
import { resetRecentsForTests } from "./recents";
import { makeRig, type Rig } from "./testRig";

const M5 = { durationSec: 5, channels: 1, sampleRate: 48000 };
let rig: Rig;

function payload(savedAt: number, clips: number, name = "Show"): string {
  const list = Array.from({ length: clips }, (_, i) => ({
    sourcePath: "/in/a.wav",
    sourceMeta: M5,
    start: i * 5,
    off: 0,
    dur: 5,
  }));
  return JSON.stringify({ savedAt, project: { version: 5, name, tracks: [{ clips: list }, { clips: [] }] } });
}

beforeEach(() => {
  setCurrentLang("en");
  resetIdCounterForTests();
  resetRecentsForTests();
  pendingOpen.value = null;
  recoveryChoice.value = null;
  resetStartupForTests();
  rig = makeRig(newProject("Show"));
  rig.audio.set("/in/a.wav", M5);
});
afterEach(() => vi.useRealTimers());

describe("autosave", () => {
  it("edits 1 s apart for 10 s write once, 1.8 s after the last", async () => {
    vi.useFakeTimers();
    const stop = startAutosave();
    for (let i = 0; i <= 10; i++) {
      rig.core.edit((d) => addMarkerAt(d, { t: i }));
      await vi.advanceTimersByTimeAsync(i < 10 ? 1000 : 0);
    }
    expect(rig.called("write_recovery")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 1);
    expect(rig.called("write_recovery")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(rig.called("write_recovery")).toHaveLength(1);
    const text = rig.called("write_recovery")[0]!.payload as string;
    expect(rig.settings.get("mv.autosave")).toBe(text);
    expect(JSON.parse(text).project.markers).toHaveLength(11);
    stop();
  });

  it("saving clears both copies; nothing is written for a saved document", async () => {
    vi.useFakeTimers();
    const stop = startAutosave();
    rig.core.edit((d) => addMarkerAt(d, { t: 1 }));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(rig.settings.has("mv.autosave")).toBe(true);
    rig.core.replace({ ...rig.core.doc.peek(), dirty: false, path: "/a/Show.morvn" });
    expect(rig.settings.has("mv.autosave")).toBe(false);
    expect(rig.called("clear_active_recovery")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2);
    expect(rig.called("write_recovery")).toHaveLength(1);
    stop();
  });

  it("warns once only when both places fail", async () => {
    vi.useFakeTimers();
    rig.on.set("write_recovery", () => {
      throw "disk full";
    });
    const stop = startAutosave();
    rig.core.edit((d) => addMarkerAt(d, { t: 1 }));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(rig.toasts).toEqual([]);
    rig.settings.set = () => {
      throw new Error("quota");
    };
    rig.core.edit((d) => addMarkerAt(d, { t: 2 }));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    rig.core.edit((d) => addMarkerAt(d, { t: 3 }));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(rig.toasts).toEqual(["Autosave couldn't be written (storage full). Save with Ctrl+S."]);
    stop();
  });
});

describe("warming the autosave after a load", () => {
  // 600 clips on two tracks, plus one whose source is gone and one stretched: neither is reused.
  const big = () => {
    const clips = Array.from({ length: 600 }, (_, i) => makeClip(`c${i}`, { start: i * 10 }));
    const odd = [
      makeClip("gone", { sourceId: "nope" }),
      makeClip("st", { stretchOrigin: { path: "/in/a.wav", off: 0, dur: 10 } }),
    ];
    return {
      ...lanesDoc([clips.slice(0, 300), [...clips.slice(300), ...odd]], {
        sources: { s1: makeSource("s1", "/in/a.wav", 100) },
      }),
      path: "/show/Show.morvn",
    };
  };

  it("walks every reusable clip, pausing every slice of clips", () => {
    expect([...prewriteClips(big(), {}, 256)]).toHaveLength(2); // after clips 256 and 512 of 600
    expect([...prewriteClips(big(), {}, 200)]).toHaveLength(3);
  });

  it("runs in timer slices of a few milliseconds, stops when asked, and leaves the payload as it was", () => {
    const queue: (() => void)[] = [];
    const timers = {
      set: (f: () => void) => (queue.push(f), f),
      clear: (h: unknown) => {
        const i = queue.indexOf(h as () => void);
        if (i >= 0) queue.splice(i, 1);
      },
    };
    // Every clock reading is 5 ms later: each slice takes one step of 256 clips.
    let clock = 0;
    const now = () => (clock += 5);
    const doc = big();
    warmAutosave(doc, timers, now);
    let slices = 0;
    while (queue.length > 0) {
      queue.shift()!();
      slices += 1;
    }
    expect(slices).toBe(3);
    expect(autosavePayload(doc, 5)).toBe(autosavePayload(structuredClone(doc), 5));

    const stop = warmAutosave(big(), timers, now);
    queue.shift()!();
    expect(queue).toHaveLength(1);
    stop();
    expect(queue).toHaveLength(0);
  });

  it("starts after every load while the autosave runs", () => {
    const sets: number[] = [];
    const stop = startAutosave({ set: (_f, ms) => sets.push(ms), clear: () => undefined });
    runAfterLoadHooks();
    expect(sets).toEqual([0]);
    stop();
    runAfterLoadHooks();
    expect(sets).toEqual([0]);
  });
});

describe("recovery choice", () => {
  it.each([
    ["no text", null, undefined],
    ["not JSON", "{", undefined],
    ["no savedAt", '{"project":{"tracks":[{"clips":[{}]}]}}', undefined],
    ["no clip", payload(5, 0), undefined],
    ["one clip", payload(5, 1), { id: "x", savedAt: 5, name: "Show", clips: 1 }],
  ])("recoveryCandidate: %s", (_, text, want) => {
    expect(recoveryCandidate("x", text)).toEqual(want);
  });

  it("newestFirst sorts by time and keeps the local copy on a tie", () => {
    const item = { id: "local", savedAt: 5, name: null, clips: 1 };
    const list = [
      { id: "a", savedAt: 3, name: null, clips: 1 },
      { id: "b", savedAt: 5, name: null, clips: 2 },
      { id: "c", savedAt: 9, name: null, clips: 1 },
    ];
    expect(newestFirst(item, list).map((i) => i.id)).toEqual(["c", "local", "a"]);
  });
});

describe("startupRecoveryCheck", () => {
  it("offers the newer core file; Recover restores it unsaved", async () => {
    rig.settings.set("mv.autosave", payload(1000, 1, "Older"));
    rig.on.set("load_active_recovery", () => payload(2000, 2, "Newer"));
    rig.confirms.push(true);
    await startupRecoveryCheck();
    expect(rig.confirmTexts[0]).toMatch(/^There's unsaved work from .*1970.* Recover it now\?/);
    const doc = rig.core.doc.peek();
    expect(doc).toMatchObject({ name: "Newer", path: null, dirty: true });
    expect(doc.tracks[0]!.clips).toHaveLength(2);
    expect(rig.toasts.at(-1)).toMatch(/^Autosaved project restored \(/);
  });

  it("Not now hands a local copy to the core, sets it aside, then removes it", async () => {
    rig.settings.set("mv.autosave", payload(3000, 1));
    rig.on.set("load_active_recovery", () => payload(2000, 1));
    rig.confirms.push(false);
    await startupRecoveryCheck();
    expect(rig.calls.map((c) => c.cmd)).toEqual([
      "load_active_recovery",
      "write_recovery",
      "set_aside_recovery",
    ]);
    expect(rig.settings.has("mv.autosave")).toBe(false);
    expect(rig.core.doc.peek().tracks[0]!.clips).toHaveLength(0);
  });

  it("keeps the local copy when the core cannot take it", async () => {
    rig.settings.set("mv.autosave", payload(3000, 1));
    rig.on.set("write_recovery", () => {
      throw "read-only";
    });
    rig.confirms.push(false);
    await startupRecoveryCheck();
    expect(rig.settings.has("mv.autosave")).toBe(true);
  });

  it("asks nothing about an autosave without clips", async () => {
    rig.settings.set("mv.autosave", payload(3000, 0));
    await startupRecoveryCheck();
    expect(rig.confirmTexts).toEqual([]);
  });
});

describe("files the system asks to open at start", () => {
  const WAIT = "Wait until the current job is done, then try again.";
  const UNSAVED = "You have unsaved changes. Open another project anyway?";
  const given = (name: string) => JSON.stringify(JSON.parse(payload(0, 1, name)).project);

  it.each([
    ["nothing to recover", [], [], "Given", 1],
    ["Not now", [false], ["recover"], "Given", 1],
    ["Recover, then open over it", [true, true], ["recover", UNSAVED], "Given", 1],
    ["Recover, then keep it", [true, false], ["recover", UNSAVED], "Left", 2],
  ] as const)(
    "%s: the file waits for the question and opens after it",
    async (_, answers, asked, shown, clips) => {
      if (answers.length > 0) rig.settings.set("mv.autosave", payload(5000, 2, "Left"));
      rig.texts.set("/p/Given.morvn", given("Given"));
      rig.confirms.push(...answers);
      // The start-up file arrives before the check has even begun, as a path heard early does.
      const opened = openWhenStarted("/p/Given.morvn", false);
      const checked = startupRecoveryCheck();
      await Promise.all([opened, checked]);
      expect(rig.confirmTexts.map((t) => (t.startsWith("There's unsaved work") ? "recover" : t))).toEqual(
        asked,
      );
      expect(rig.toasts).not.toContain(WAIT);
      expect(rig.core.doc.peek().name).toBe(shown);
      expect(rig.core.doc.peek().tracks[0]!.clips).toHaveLength(clips);
    },
  );

  it("opens several requests in the order they came, each once", async () => {
    rig.texts.set("/p/One.morvn", given("One"));
    rig.texts.set("/p/Two.morvn", given("Two"));
    const opens = [openWhenStarted("/p/One.morvn", false), openWhenStarted("/p/Two.morvn", false)];
    await startupRecoveryCheck();
    await Promise.all(opens);
    expect(rig.called("open_project_file").map((c) => c.path)).toEqual(["/p/One.morvn", "/p/Two.morvn"]);
    expect(rig.core.doc.peek().name).toBe("Two");
    expect(rig.toasts).not.toContain(WAIT);
  });
});

describe("chooseRecovery", () => {
  it("none: a toast; one: restored without a dialog; several: the dialog", async () => {
    await chooseRecovery();
    expect(rig.toasts.at(-1)).toBe("No autosaved version to restore");
    rig.on.set("list_recoveries", () => [{ id: "snap-1", savedAt: 10, name: "Show", clips: 1 }]);
    rig.on.set("load_recovery", () => payload(10, 1, "FromCore"));
    await chooseRecovery();
    expect(rig.core.doc.peek().name).toBe("FromCore");
    rig.settings.set("mv.autosave", payload(20, 1));
    rig.confirms.push(true);
    await chooseRecovery();
    expect(recoveryChoice.peek()?.items.map((i) => i.id)).toEqual(["local", "snap-1"]);
  });

  it("restoring over unsaved work asks first; Cancel leaves everything", async () => {
    rig.core.edit((d) => addMarkerAt(d, { t: 1 }));
    const before = rig.core.doc.peek();
    rig.settings.set("mv.autosave", payload(20, 1));
    rig.confirms.push(false);
    await chooseRecovery();
    expect(rig.confirmTexts).toEqual(["You have unsaved changes. Restore the autosaved version anyway?"]);
    expect(rig.core.doc.peek()).toBe(before);
  });

  it("a payload from a newer version is refused with its reason", async () => {
    rig.settings.set(
      "mv.autosave",
      JSON.stringify({ savedAt: 1, project: { version: 99, tracks: [{ clips: [{}] }] } }),
    );
    await chooseRecovery();
    expect(rig.toasts.at(-1)).toMatch(/^Couldn't restore autosave: /);
  });
});

it("the payload is the project as a save writes it, compact", () => {
  const text = autosavePayload(newProject("P"), 42);
  expect(text.startsWith('{"savedAt":42,"project":{')).toBe(true);
  expect(text).not.toContain("\n");
});

describe("the crash screen", () => {
  // The views' owner stops the autosave when it unmounts, as the application does.
  function Views(props: { broken: boolean }) {
    useLayoutEffect(() => startAutosave(), []);
    if (props.broken) throw new Error("boom");
    return null;
  }

  it.each([
    ["an edit waiting for its autosave", 1, 1],
    ["an autosave already written", AUTOSAVE_DELAY_MS, 1],
    ["a saved document", 0, 0],
  ])("with %s writes what is pending at once", async (_, waited, writes) => {
    vi.useFakeTimers();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const box = document.createElement("div");
    document.body.appendChild(box);
    await act(() => render(h(CrashBoundary, null, h(Views, { broken: false })), box));
    if (waited > 0) {
      rig.core.edit((d) => addMarkerAt(d, { t: 7 }));
      await vi.advanceTimersByTimeAsync(waited);
    }
    await act(() => render(h(CrashBoundary, null, h(Views, { broken: true })), box));
    await vi.advanceTimersByTimeAsync(0);
    expect(box.querySelector(".crash-card")).not.toBeNull();
    const written = rig.called("write_recovery");
    expect(written).toHaveLength(writes);
    if (writes > 0) {
      expect(JSON.parse(written[0]!.payload as string).project.markers).toHaveLength(1);
      expect(rig.settings.get("mv.autosave")).toBe(written[0]!.payload);
    }
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2);
    expect(rig.called("write_recovery")).toHaveLength(writes);
    render(null, box);
    box.remove();
    errors.mockRestore();
  });
});
