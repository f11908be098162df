import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setCurrentLang } from "./i18n";
import { hideToast, showToast, toast, toastDuration } from "./toast";
import { quitFlow, crashQuit, QUIT_WAIT_MS, type QuitDeps } from "./quit";
import { updateNoticeText } from "./updates";
import { themeVariables, isThemeId } from "./theme";
import {
  activeTab,
  resizedWidth,
  resetSidePanelForTests,
  toggleTab,
  selectTab,
  registerPanelTab,
  panelTabs,
} from "./sidePanel";
import { hasCommand, resetRegistryForTests } from "./commandRegistry";
import { runCommand } from "../commands/run";
import type { JobEntry } from "./jobs";
import { soloOnly } from "../document/solo";
import { newProject } from "../document/model";

beforeEach(() => setCurrentLang("en"));
afterEach(() => {
  vi.useRealTimers();
  hideToast();
  resetSidePanelForTests();
  resetRegistryForTests();
});

describe("toasts", () => {
  it.each([
    [10, 2200],
    [100, 5500],
    [500, 9000],
  ])("a toast of %i characters stays %i ms", (n, ms) => {
    expect(toastDuration("x".repeat(n))).toBe(ms);
  });

  it("counts UTF-16 units and a second toast replaces the first with its own full time", () => {
    expect(toastDuration("😀".repeat(50))).toBe(5500);
    vi.useFakeTimers();
    showToast("x".repeat(100));
    vi.advanceTimersByTime(5000);
    showToast("second");
    vi.advanceTimersByTime(2199);
    expect(toast.value?.text).toBe("second");
    vi.advanceTimersByTime(1);
    expect(toast.value).toBe(null);
  });
});

function job(id: string, kind: string, status: JobEntry["status"], label = id): JobEntry {
  return { id, kind, label, status, progress: -1, stage: "", cancelable: true, createdAt: 0 };
}

interface FakeQuit {
  deps: QuitDeps;
  log: string[];
  list: JobEntry[];
  clock: { now: number };
}

function fakeQuit(over: Partial<QuitDeps> & { list?: JobEntry[]; answer?: boolean | "fail" } = {}): FakeQuit {
  const log: string[] = [];
  const clock = { now: 0 };
  const list = over.list ?? [];
  const deps: QuitDeps = {
    guard: async () => "go",
    unsaved: () => false,
    hasClip: () => false,
    projectName: () => "Pod 12",
    jobs: () => list,
    confirm: async (message, options) => {
      log.push(`confirm ${options.title}: ${message}`);
      if (over.answer === "fail") return true;
      return over.answer ?? true;
    },
    cancelJob: (id) => log.push(`cancel ${id}`),
    destroy: async () => void log.push("destroy"),
    sleep: async (ms) => {
      clock.now += ms;
      log.push(`sleep ${ms}`);
    },
    now: () => clock.now,
    ...over,
  };
  return { deps, log, list, clock };
}

describe("the quit flow", () => {
  it("closes an empty new project at once", async () => {
    const q = fakeQuit();
    expect(await quitFlow(q.deps)).toBe(true);
    expect(q.log).toEqual(["destroy"]);
  });

  it("asks before closing a saved project with clips", async () => {
    const q = fakeQuit({ hasClip: () => true });
    await quitFlow(q.deps);
    expect(q.log).toEqual(["confirm Quit: Quit Morvane? “Pod 12” is saved, but it will close.", "destroy"]);
  });

  it("asks about unsaved changes and keeps the window on cancel", async () => {
    const q = fakeQuit({ unsaved: () => true, answer: false });
    expect(await quitFlow(q.deps)).toBe(false);
    expect(q.log).toEqual(["confirm Quit: You have unsaved changes. Close anyway?"]);
  });

  it("a running import is not busy and is left alone", async () => {
    const q = fakeQuit({ list: [job("i", "import", "running")] });
    await quitFlow(q.deps);
    expect(q.log).toEqual(["destroy"]);
  });

  it("cancels a busy export, polls every 100 ms and quits when it has stopped", async () => {
    const list = [job("e", "export", "running", "Export “Pod”"), job("i", "import", "running")];
    const q = fakeQuit({ list, unsaved: () => true });
    q.deps.cancelJob = (id) => {
      q.log.push(`cancel ${id}`);
      setTimeout(() => undefined);
    };
    q.deps.sleep = async (ms) => {
      q.clock.now += ms;
      q.log.push(`sleep ${ms}`);
      if (q.clock.now >= 300) list[0] = { ...list[0]!, status: "cancelled" };
    };
    await quitFlow(q.deps);
    expect(q.log).toEqual([
      "confirm Quit: “Export “Pod”” is still running and stops if you quit, and you have unsaved changes. Quit anyway?",
      "cancel e",
      "sleep 100",
      "sleep 100",
      "sleep 100",
      "destroy",
    ]);
  });

  it("an export that never stops holds the quit back for at most 5 s", async () => {
    const q = fakeQuit({ list: [job("e", "export", "cancelling")] });
    await quitFlow(q.deps);
    expect(q.log[0]).toBe("confirm Quit: “e” is still running and stops if you quit. Quit anyway?");
    expect(q.log.filter((l) => l === "sleep 100")).toHaveLength(QUIT_WAIT_MS / 100);
    expect(q.log.at(-1)).toBe("destroy");
  });

  it("stops when the recording guard says so, and a failure leaves the window open", async () => {
    const guarded = fakeQuit({ unsaved: () => true, guard: async () => "stop" });
    expect(await quitFlow(guarded.deps)).toBe(false);
    expect(guarded.log).toEqual([]);
    const failing = fakeQuit({
      destroy: async () => {
        throw new Error("gone");
      },
    });
    expect(await quitFlow(failing.deps)).toBe(false);
  });

  it("the crash quit asks only about a running recording or an unplaced take", async () => {
    const run = async (recording: boolean, unplaced: boolean, answer: boolean) => {
      const log: string[] = [];
      const quit = await crashQuit({
        recordingActive: async () => recording,
        takeUnplaced: async () => unplaced,
        confirm: async (message, o) => {
          log.push(`${o.title} / ${o.okLabel}: ${message.split(",")[0]}`);
          return answer;
        },
        destroy: async () => void log.push("destroy"),
      });
      return { quit, log };
    };
    expect(await run(false, false, true)).toEqual({ quit: true, log: ["destroy"] });
    expect(await run(false, true, false)).toEqual({
      quit: false,
      log: ["Quit / Quit: The last take isn't on the timeline yet"],
    });
    expect(await run(true, false, true)).toEqual({
      quit: true,
      log: ["Recording in progress / Quit: A recording is still running", "destroy"],
    });
  });
});

describe("update notices", () => {
  it.each<[Record<string, unknown>, string | null]>([
    [
      { status: "ready", requested: false },
      "A new version is ready — it starts the next time you open Morvane.",
    ],
    [{ status: "up_to_date", requested: false, version: "1.3.5" }, null],
    [{ status: "up_to_date", requested: true, version: "1.3.5" }, "Morvane is up to date (1.3.5)."],
    [{ status: "up_to_date", requested: true }, "Morvane is up to date ()."],
    [{ status: "checking", requested: true }, "Checking for updates…"],
    [{ status: "downloading", requested: true, version: "1.4.0" }, "Downloading Morvane 1.4.0…"],
    [{ status: "failed", requested: true, error: "boom" }, "The update failed. Try again later."],
    [
      { status: "failed", requested: true, error: "upd.errVerify" },
      "The update couldn't be verified and was not installed.",
    ],
    [{ status: "failed", requested: false, error: "boom" }, null],
    [
      { status: "unavailable", requested: true },
      "This build gets its updates from your distribution. Update Morvane with your system's software updates.",
    ],
    [{ status: "unavailable", requested: false }, null],
  ])("%j shows %j", (payload, text) => {
    expect(updateNoticeText(payload)).toBe(text);
  });
});

describe("themes", () => {
  it.each<[string, string, string]>([
    ["skymning", "--bg-app", "#100c0a"],
    ["vinter", "--accent", "#a8cae8"],
    ["natt", "--accent", "#9aa7c4"],
    ["foo", "--bg-app", "#100c0a"],
  ])("%s sets %s to %s", (id, name, value) => {
    expect(themeVariables(id)[name]).toBe(value);
  });

  it("every theme sets the same 21 variables and an unknown id is no theme", () => {
    const names = Object.keys(themeVariables("skymning"));
    expect(names).toHaveLength(21);
    expect(Object.keys(themeVariables("natt"))).toEqual(names);
    expect(isThemeId("foo")).toBe(false);
  });
});

describe("the side panel", () => {
  it("the history command opens the panel, then closes it; another tab switches", () => {
    const stop = registerPanelTab({
      id: "history",
      icon: "history",
      labelKey: "history.title",
      view: () => null,
    });
    registerPanelTab({ id: "markers", icon: "wave", labelKey: "markers.title", view: () => null });
    registerPanelTab({ id: "clip", icon: "cursor", labelKey: "clippanel.title", view: () => null });
    expect(panelTabs.value.map((t) => t.id)).toEqual(["clip", "markers", "history"]);
    runCommand("history");
    expect(activeTab.value).toBe("history");
    runCommand("markers");
    expect(activeTab.value).toBe("markers");
    runCommand("markers");
    expect(activeTab.value).toBe(null);
    selectTab("history");
    toggleTab("history");
    expect(activeTab.value).toBe(null);
    expect(hasCommand("clip")).toBe(false);
    stop();
    expect(hasCommand("history")).toBe(false);
  });

  it.each([
    [372, -500, 640],
    [372, 200, 280],
    [372, -28, 400],
  ])("from %i px, moving the handle by %i px gives %i px", (w, dx, out) => {
    expect(resizedWidth(w, dx)).toBe(out);
  });
});

describe("hearing one track alone", () => {
  it("solos the track alone, and clears every solo when it already is the only one", () => {
    const doc = newProject("P");
    const both = { ...doc, tracks: doc.tracks.map((t, i) => (i < 2 ? { ...t, solo: true } : t)) };
    const first = soloOnly(both, 2);
    expect(first.cleared).toBe(false);
    expect(first.doc.tracks.map((t) => t.solo)).toEqual([false, true, false]);
    expect(first.doc.tracks[2]).toBe(both.tracks[2]);
    const second = soloOnly(first.doc, 2);
    expect(second.cleared).toBe(true);
    expect(second.doc.tracks.map((t) => t.solo)).toEqual([false, false, false]);
  });
});
