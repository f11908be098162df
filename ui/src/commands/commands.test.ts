import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { handleKeyDown, type KeyContext, type KeyLike } from "./keys";
import {
  hasCommand,
  openProjectPath,
  registerCommand,
  registerKeyAction,
  registerLazyCommands,
  registerOpenFlow,
  resetRegistryForTests,
} from "../platform/commandRegistry";
import { runCommand, subscribeCommandSources } from "./run";
import { setTransport } from "../platform/bridge";
import { busyOverlay, exportOverlay, resetJobsForTests } from "../platform/jobs";
import { anyOverlayOpen, resetOverlaysForTests, showOverlay } from "../platform/overlays";
import { hideToast, toast } from "../platform/toast";
import { setCurrentLang } from "../platform/i18n";

function press(key: string, init: Partial<KeyLike> = {}): KeyLike & { prevented: boolean } {
  const e = {
    key,
    code:
      init.code ??
      (key === " " ? "Space" : key.length === 1 && /[a-z]/i.test(key) ? `Key${key.toUpperCase()}` : ""),
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    target: null,
    prevented: false,
    preventDefault() {
      e.prevented = true;
    },
    ...init,
  };
  return e;
}

function context(over: Partial<KeyContext> = {}): KeyContext & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    quit: () => calls.push("quit"),
    toggleMaximize: () => calls.push("maximize"),
    toggleHelp: () => calls.push("help"),
    overlayOpen: () => false,
    trackCount: () => 2,
    ...over,
  };
}

beforeEach(() => {
  setCurrentLang("en");
});

afterEach(() => {
  resetRegistryForTests();
  resetJobsForTests();
  resetOverlaysForTests();
  hideToast();
});

describe("runCommand", () => {
  it("runs a registered id once and does nothing for an unknown one", () => {
    const run = vi.fn();
    registerCommand("undo", run);
    runCommand("undo");
    runCommand("no-such-command");
    expect(run).toHaveBeenCalledTimes(1);
  });

  it("ignores settings while a modal view shows", () => {
    const open = vi.fn();
    registerCommand("settings", open);
    const close = showOverlay("settings");
    runCommand("settings");
    expect(open).not.toHaveBeenCalled();
    close();
    runCommand("settings");
    expect(open).toHaveBeenCalledTimes(1);
  });

  it("settings from the palette still opens: the palette is no modal", () => {
    const open = vi.fn();
    registerCommand("settings", open);
    showOverlay("palette", "palette");
    runCommand("settings");
    expect(open).toHaveBeenCalledTimes(1);
  });

  it("refuses busy-refused ids during a blocking job while undo still runs", () => {
    const importRun = vi.fn();
    const undo = vi.fn();
    registerCommand("import", importRun);
    registerCommand("undo", undo);
    busyOverlay.value = { name: "Import", pct: 10, cancelable: true, jobId: "job-1" };
    runCommand("import");
    runCommand("undo");
    expect(importRun).not.toHaveBeenCalled();
    expect(toast.value?.text).toBe("Wait until the current job is done, then try again.");
    expect(undo).toHaveBeenCalledTimes(1);
  });

  const overlays = {
    busy: () => (busyOverlay.value = { name: "Opening", pct: 10, cancelable: false, jobId: "open-project" }),
    export: () => (exportOverlay.value = { title: null, pct: 10, jobId: "export-1" }),
  };
  it.each(
    (["busy", "export"] as const).flatMap((o) =>
      ["new", "open", "restore-autosave", "recent::/x/a.morvn", "import"].map((id) => [id, o] as const),
    ),
  )("refuses %s under the %s overlay", (id, overlay) => {
    const opened: string[] = [];
    const run = vi.fn();
    registerCommand(id, run);
    registerOpenFlow((p) => void opened.push(p));
    overlays[overlay]();
    runCommand(id);
    expect(run).not.toHaveBeenCalled();
    expect(opened).toEqual([]);
    expect(toast.value?.text).toBe("Wait until the current job is done, then try again.");
  });

  it("opens the whole path after recent::, also when it holds ::", () => {
    const opened: string[] = [];
    registerOpenFlow((p) => void opened.push(p));
    runCommand("recent::/a/b::c.morvn");
    expect(opened).toEqual(["/a/b::c.morvn"]);
  });

  it("keeps paths until an open flow registers, then opens them in order", () => {
    openProjectPath("/x/one.morvn");
    runCommand("recent::/x/two.morvn");
    const opened: string[] = [];
    registerOpenFlow((p) => void opened.push(p));
    expect(opened).toEqual(["/x/one.morvn", "/x/two.morvn"]);
  });

  it("an unregistered command is unknown and a later registration replaces an earlier one until it goes", () => {
    expect(hasCommand("mixer")).toBe(false);
    const a = vi.fn();
    const b = vi.fn();
    registerCommand("mixer", a);
    const stopB = registerCommand("mixer", b);
    runCommand("mixer");
    stopB();
    runCommand("mixer");
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([1, 1]);
  });
});

describe("commands whose code loads on first use", () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("are listed at once; presses before the code is there load it once and run the loaded commands", async () => {
    const ran: string[] = [];
    let finish!: () => void;
    const load = vi.fn(
      () =>
        new Promise<void>((resolve) => {
          finish = () => {
            registerCommand("export", () => ran.push("export"));
            registerCommand("transcribe", () => ran.push("transcribe"));
            resolve();
          };
        }),
    );
    let pending: Promise<void> | null = null;
    registerLazyCommands(["export", "transcribe"], () => (pending ??= load()));
    expect(hasCommand("export") && hasCommand("transcribe")).toBe(true);
    runCommand("export");
    runCommand("transcribe");
    runCommand("export");
    expect(ran).toEqual([]);
    finish();
    await settle();
    expect(load).toHaveBeenCalledTimes(1);
    expect(ran.sort()).toEqual(["export", "export", "transcribe"]);
    runCommand("transcribe");
    expect(ran.filter((id) => id === "transcribe")).toHaveLength(2);
  });

  it("a failed load is reported and the next press tries again; an id the code never registers is reported", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const ran: string[] = [];
    let attempts = 0;
    registerLazyCommands(["export", "duck"], async () => {
      attempts += 1;
      if (attempts === 1) throw new Error("chunk missing");
      registerCommand("export", () => ran.push("export"));
    });
    runCommand("export");
    await settle();
    expect(ran).toEqual([]);
    expect(errors).toHaveBeenCalledTimes(1);
    runCommand("export");
    await settle();
    expect(ran).toEqual(["export"]);
    runCommand("duck");
    await settle();
    expect(errors).toHaveBeenCalledTimes(2);
    expect(String(errors.mock.calls[1]?.[1])).toContain("did not register duck");
    errors.mockRestore();
  });
});

describe("command sources", () => {
  it("menu events run commands; the start-up file is fetched only once an open flow exists", async () => {
    const posted: string[] = [];
    const restore = setTransport({
      post: (m) => {
        const { cmd } = JSON.parse(m) as { cmd: string };
        posted.push(cmd);
        return Promise.resolve(cmd === "take_pending_open" ? '1"/home/u/a.morvn"' : "1null");
      },
    });
    try {
      const ran: string[] = [];
      const stop = subscribeCommandSources((id) => ran.push(id));
      await Promise.resolve();
      window.__MORVANE_IPC__!.event("menu", "history");
      window.__MORVANE_IPC__!.event("menu", 42);
      window.__MORVANE_IPC__!.event("open-project-file", "/home/u/b.morvn");
      expect(ran).toEqual(["history"]);
      expect(posted).not.toContain("take_pending_open");

      const opened: string[] = [];
      registerOpenFlow((p) => void opened.push(p));
      await new Promise((r) => setTimeout(r, 0));
      expect(posted).toContain("take_pending_open");
      expect(opened).toEqual(["/home/u/b.morvn", "/home/u/a.morvn"]);
      stop();
      window.__MORVANE_IPC__!.event("menu", "jobs");
      expect(ran).toEqual(["history"]);
    } finally {
      restore();
    }
  });

  it("a request heard as an event is not opened again when the start-up fetch answers it", async () => {
    const restore = setTransport({
      post: (m) => {
        const { cmd } = JSON.parse(m) as { cmd: string };
        return Promise.resolve(cmd === "take_pending_open" ? '1"/home/u/a.morvn"' : "1null");
      },
    });
    try {
      const stop = subscribeCommandSources(() => undefined);
      await Promise.resolve();
      window.__MORVANE_IPC__!.event("open-project-file", "/home/u/a.morvn");
      const opened: string[] = [];
      registerOpenFlow((p) => void opened.push(p));
      await new Promise((r) => setTimeout(r, 0));
      expect(opened).toEqual(["/home/u/a.morvn"]);
      stop();
    } finally {
      restore();
    }
  });
});

describe("keyboard handler", () => {
  it("Ctrl+Q quits from a text field, where Space types and Ctrl+Z is the field's", () => {
    const input = document.createElement("input");
    const play = vi.fn();
    const undo = vi.fn();
    registerKeyAction("key:play-pause", play);
    registerCommand("undo", undo);
    const ctx = context();
    const q = press("q", { ctrlKey: true, target: input });
    handleKeyDown(q, ctx);
    const space = press(" ", { target: input });
    handleKeyDown(space, ctx);
    const z = press("z", { ctrlKey: true, target: input });
    handleKeyDown(z, ctx);
    expect(ctx.calls).toEqual(["quit"]);
    expect([q.prevented, space.prevented, z.prevented]).toEqual([true, false, false]);
    expect(play).not.toHaveBeenCalled();
    expect(undo).not.toHaveBeenCalled();
  });

  it("a blocking job's overlay stops keys from the moment it starts until the moment it ends", () => {
    // No view renders here: the overlay must count from its signal alone, because a key
    // pressed right after "Project opened" comes before the frame's effects have run.
    const save = vi.fn();
    registerCommand("save", save);
    const ctx = context({ overlayOpen: () => anyOverlayOpen.peek() });
    const ctrlS = () => press("s", { ctrlKey: true });
    const cases: [() => void, number][] = [
      [() => (busyOverlay.value = { name: "Opening", pct: 0, cancelable: false, jobId: "open" }), 0],
      [() => (busyOverlay.value = null), 1],
      [() => (exportOverlay.value = { title: null, pct: 40, jobId: "e" }), 1],
      [() => (exportOverlay.value = { title: null, pct: null, jobId: null }), 2],
    ];
    for (const [step, calls] of cases) {
      step();
      handleKeyDown(ctrlS(), ctx);
      expect(save).toHaveBeenCalledTimes(calls);
    }
  });

  it("? toggles the help over an overlay, where other keys do nothing", () => {
    const play = vi.fn();
    registerKeyAction("key:play-pause", play);
    const ctx = context({ overlayOpen: () => true });
    const q = press("?", { shiftKey: true, code: "Slash" });
    handleKeyDown(q, ctx);
    handleKeyDown(press(" "), ctx);
    expect(ctx.calls).toEqual(["help"]);
    expect(q.prevented).toBe(true);
    expect(play).not.toHaveBeenCalled();
  });

  it("a digit past the last track does nothing and keeps the default", () => {
    const solo = vi.fn();
    registerKeyAction("key:solo", solo);
    const three = press("3", { code: "Digit3" });
    handleKeyDown(three, context({ trackCount: () => 2 }));
    expect(solo).not.toHaveBeenCalled();
    expect(three.prevented).toBe(false);
    const two = press("2", { code: "Digit2" });
    handleKeyDown(two, context({ trackCount: () => 2 }));
    expect(solo).toHaveBeenCalledWith({ n: 2 });
    expect(two.prevented).toBe(true);
  });

  it("a row whose action nobody registered keeps the key's default", () => {
    const e = press(" ");
    handleKeyDown(e, context());
    expect(e.prevented).toBe(false);
  });

  // Each case: the press, then what it runs and whether the default is cancelled.
  it.each<[string, Partial<KeyLike> & { key: string }, string, unknown, boolean]>([
    ["Ctrl+Z", { key: "z", ctrlKey: true }, "undo", undefined, true],
    ["Super+Z", { key: "z", metaKey: true }, "undo", undefined, true],
    ["Ctrl+Shift+Z", { key: "Z", ctrlKey: true, shiftKey: true }, "redo", undefined, true],
    ["Ctrl+S", { key: "s", ctrlKey: true }, "save", undefined, true],
    ["Ctrl+Shift+S", { key: "S", ctrlKey: true, shiftKey: true }, "save-as", undefined, true],
    ["Ctrl+N", { key: "n", ctrlKey: true }, "new", undefined, true],
    ["Ctrl+E", { key: "e", ctrlKey: true }, "rack", undefined, true],
    ["Ctrl+,", { key: ",", code: "Comma", ctrlKey: true }, "settings", undefined, true],
    ["Ctrl+P", { key: "p", ctrlKey: true }, "key:palette", undefined, true],
    ["Ctrl+D", { key: "d", ctrlKey: true }, "key:duplicate", undefined, true],
    ["Space with Shift", { key: " ", code: "Space", shiftKey: true }, "key:play-pause", undefined, true],
    ["Left", { key: "ArrowLeft", code: "ArrowLeft" }, "key:step", { dir: -1, coarse: false }, true],
    [
      "Shift+Right",
      { key: "ArrowRight", code: "ArrowRight", shiftKey: true },
      "key:step",
      { dir: 1, coarse: true },
      true,
    ],
    [
      "Ctrl+Left",
      { key: "ArrowLeft", code: "ArrowLeft", ctrlKey: true },
      "key:jump",
      { dir: -1, markers: false },
      true,
    ],
    [
      "Ctrl+Shift+Right",
      { key: "ArrowRight", code: "ArrowRight", ctrlKey: true, shiftKey: true },
      "key:jump",
      { dir: 1, markers: true },
      true,
    ],
    [
      "Alt+Left",
      { key: "ArrowLeft", code: "ArrowLeft", altKey: true },
      "key:jump",
      { dir: -1, markers: false },
      true,
    ],
    ["Alt+Up", { key: "ArrowUp", code: "ArrowUp", altKey: true }, "key:move-track", { dir: -1 }, true],
    ["Alt+.", { key: ".", code: "Period", altKey: true }, "key:nudge", { dir: 1, steps: 1 }, true],
    [
      "Alt+Shift+,",
      { key: "<", code: "Comma", altKey: true, shiftKey: true },
      "key:nudge",
      { dir: -1, steps: 10 },
      true,
    ],
    ["Backspace", { key: "Backspace" }, "key:delete", { ripple: false }, true],
    ["Shift+Delete", { key: "Delete", shiftKey: true }, "key:delete", { ripple: true }, true],
    ["Swedish +", { key: "+", code: "Minus" }, "key:zoom", { factor: 1.8 }, true],
    ["Swedish -", { key: "-", code: "Slash" }, "key:zoom", { factor: 1 / 1.8 }, true],
    ["US =", { key: "=", code: "Equal" }, "key:zoom", { factor: 1.8 }, true],
    [
      "Alt+= (physical)",
      { key: "=", code: "Equal", altKey: true },
      "key:track-height",
      { factor: 1.25 },
      true,
    ],
    ["Alt+0", { key: "0", code: "Digit0", altKey: true }, "fit-tracks", undefined, true],
    ["0", { key: "0", code: "Digit0" }, "fit-timeline", undefined, true],
    ["S", { key: "s" }, "key:snap", undefined, false],
    ["Shift+S", { key: "S", shiftKey: true }, "key:fit-selection-or-clip", undefined, true],
    ["Shift+L", { key: "L", shiftKey: true }, "loop-selection", undefined, true],
    ["L", { key: "l" }, "key:shuttle", { dir: 1 }, true],
    ["K", { key: "k" }, "key:shuttle", { dir: 0 }, true],
    ["Q", { key: "q" }, "trim-start", undefined, false],
    ["*", { key: "*", code: "Digit8", shiftKey: true }, "marker", undefined, false],
    ["Shift+N", { key: "N", shiftKey: true }, "key:cue-note", undefined, true],
    ["B", { key: "b" }, "tool-blade", undefined, false],
    ["Cyrillic V key", { key: "м", code: "KeyV" }, "tool-cursor", undefined, false],
    ["Shift+X", { key: "X", shiftKey: true }, "key:return-on-stop", undefined, true],
    ["Page Down", { key: "PageDown" }, "key:page", { dir: 1 }, true],
    ["Home", { key: "Home" }, "key:home", undefined, false],
    ["Escape", { key: "Escape" }, "key:escape", undefined, false],
  ])("%s", (_name, init, target, arg, prevented) => {
    const got: [string, unknown][] = [];
    if (target.startsWith("key:")) registerKeyAction(target, (a) => void got.push([target, a]));
    else registerCommand(target, () => void got.push([target, undefined]));
    const e = press(init.key, init);
    handleKeyDown(e, context());
    expect(got).toEqual([[target, arg]]);
    expect(e.prevented).toBe(prevented);
  });

  it("Ctrl+F maximizes; Ctrl+Shift+N is not New", () => {
    const ctx = context();
    const news = vi.fn();
    registerCommand("new", news);
    handleKeyDown(press("f", { ctrlKey: true }), ctx);
    handleKeyDown(press("N", { ctrlKey: true, shiftKey: true }), ctx);
    expect(ctx.calls).toEqual(["maximize"]);
    expect(news).not.toHaveBeenCalled();
  });
});
