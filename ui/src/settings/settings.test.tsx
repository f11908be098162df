import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import SettingsDialog from "./SettingsDialog";
import CommandPalette from "../commands/CommandPalette";
import { setTransport } from "../platform/bridge";
import { setCurrentLang } from "../platform/i18n";
import { initPrefs, prefs } from "../platform/prefs";
import { setSettingsStoreForTests, type KeyValueStore } from "../platform/settings";
import { resetOverlaysForTests } from "../platform/overlays";
import { registerCommand, resetRegistryForTests } from "../platform/commandRegistry";
import { filterPalette, moveActive } from "../commands/palette";
import { PALETTE_GROUPS } from "../commands/vocabulary";
import { t } from "../platform/i18n";
import { claudeCodeLine, installMessage, micOptions, qualityHint, tierLabel } from "./logic";
import { speechModels, type SpeechModel } from "../platform/speechModels";

class MemoryStore implements KeyValueStore {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

let store: MemoryStore;
let stopPrefs: () => void;
let container: HTMLElement;
let restoreTransport: () => void;

function core(answers: Record<string, string>) {
  restoreTransport = setTransport({
    post: (m) => {
      const { cmd } = JSON.parse(m) as { cmd: string };
      return Promise.resolve(answers[cmd] ?? `0Command ${cmd} not found`);
    },
  });
}

async function flush() {
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}

beforeEach(() => {
  setCurrentLang("en");
  store = new MemoryStore();
  setSettingsStoreForTests(store);
  container = document.createElement("div");
  document.body.appendChild(container);
});

afterEach(() => {
  render(null, container);
  container.remove();
  stopPrefs?.();
  restoreTransport?.();
  setSettingsStoreForTests(undefined);
  resetOverlaysForTests();
  resetRegistryForTests();
  speechModels.value = null;
});

const select = (label: string) => container.querySelector<HTMLSelectElement>(`select[aria-label="${label}"]`);

describe("the settings dialog", () => {
  it("shows a stored microphone that is not connected and removes it for the system default", async () => {
    store.setItem("mv.micDevice", "USB Mic");
    stopPrefs = initPrefs("en");
    core({ app_version: '1"1.3.5"', list_input_devices: '1["Built-in"]' });
    await act(() => render(<SettingsDialog onClose={() => undefined} />, container));
    await flush();
    const mic = select("Microphone (recording)")!;
    expect([...mic.options].map((o) => o.textContent)).toEqual([
      "System default",
      "USB Mic (not connected)",
      "Built-in",
    ]);
    expect(mic.value).toBe("USB Mic");
    expect(container.querySelector("#settings-version")?.textContent).toBe("1.3.5");
    await act(() => {
      mic.value = "";
      mic.dispatchEvent(new Event("change"));
    });
    expect(store.getItem("mv.micDevice")).toBe(null);
  });

  it("hides the nudge steps in pixel mode and shows 10 ms once fixed; the assistant section stays hidden without a bridge", async () => {
    stopPrefs = initPrefs("en");
    prefs.nudgeStepMs.value = 50;
    stopPrefs();
    stopPrefs = initPrefs("en");
    core({ app_version: '1"1.3.5"', list_input_devices: "1[]" });
    await act(() => render(<SettingsDialog onClose={() => undefined} />, container));
    await flush();
    expect(select("Nudge step (Alt+, / Alt+.)")).toBe(null);
    const mode = select("Nudge mode")!;
    await act(() => {
      mode.value = "fixed";
      mode.dispatchEvent(new Event("change"));
    });
    expect(select("Nudge step (Alt+, / Alt+.)")?.value).toBe("10");
    expect(store.getItem("mv.nudgeMode")).toBe("fixed");
    expect(container.textContent).not.toContain(t("ai.section"));
  });

  it("opens the sound settings for the microphone and says so when the system has no program for them", async () => {
    stopPrefs = initPrefs("en");
    const answers = ["0rec.noSoundSettings", "1null", "0the main thread is gone"];
    let asked = 0;
    restoreTransport = setTransport({
      post: (m) => {
        const { cmd } = JSON.parse(m) as { cmd: string };
        if (cmd !== "open_mic_settings") return Promise.resolve("1[]");
        return Promise.resolve(answers[asked++]!);
      },
    });
    await act(() => render(<SettingsDialog onClose={() => undefined} />, container));
    await flush();
    const button = [...container.querySelectorAll<HTMLButtonElement>("button")].find(
      (b) => b.textContent === "Open sound settings…",
    )!;
    const shown = () => container.querySelector(".set-message")?.textContent ?? null;
    const expected = [t("rec.noSoundSettings"), null, "the main thread is gone"];
    for (const want of expected) {
      await act(() => button.click());
      await flush();
      expect(shown()).toBe(want);
    }
    expect(asked).toBe(3);
    expect(t("rec.noSoundSettings")).toContain("pavucontrol");
  });

  it("a theme button stores the theme, and an unknown stored theme marks none", async () => {
    store.setItem("mv.theme", "foo");
    stopPrefs = initPrefs("en");
    core({});
    await act(() => render(<SettingsDialog onClose={() => undefined} />, container));
    const on = () =>
      [...container.querySelectorAll(".seg-btn.on")].map((b) => (b as HTMLElement).dataset.value);
    expect(on()).not.toContain("skymning");
    await act(() => container.querySelector<HTMLButtonElement>('.seg-btn[data-value="natt"]')!.click());
    expect(store.getItem("mv.theme")).toBe("natt");
    expect(on()).toContain("natt");
  });
});

describe("settings texts", () => {
  const models: SpeechModel[] = [
    { id: "sv-medium", lang: "sv", tier: "balanced", approxMb: 769, recommended: true, present: true },
    { id: "en-small", lang: "en", tier: "balanced", approxMb: 466, recommended: false, present: false },
  ];

  it("marks the recommended tier and tells the size, following the spoken language", () => {
    expect(tierLabel(models, "sv", "balanced", "settings.tierBalanced")).toBe("Balanced ★");
    expect(tierLabel(models, "en", "balanced", "settings.tierBalanced")).toBe("Balanced");
    expect(qualityHint(models, "sv", "balanced")).toBe(`${t("settings.qualityHint")} · ~769 MB · downloaded`);
    expect(qualityHint(models, "en", "balanced")).toBe(`${t("settings.qualityHint")} · ~466 MB`);
    expect(qualityHint(null, "sv", "balanced")).toBe(t("settings.qualityHint"));
    expect(tierLabel(null, "sv", "balanced", "settings.tierBalanced")).toBe("Balanced");
  });

  it("lists the system default, a missing stored device, then the connected ones", () => {
    expect(micOptions(null, ["A"]).map((o) => o.value)).toEqual(["", "A"]);
    expect(micOptions("A", ["A"]).map((o) => o.value)).toEqual(["", "A"]);
  });

  it.each([
    ["/opt/morvane/helper", "claude mcp add --scope user morvane -- '/opt/morvane/helper' mcp"],
    [
      '/home/o\'neil/$HOME/`x`/"h"',
      "claude mcp add --scope user morvane -- '/home/o'\\''neil/$HOME/`x`/\"h\"' mcp",
    ],
  ])("quotes the helper path %s for any shell", (path, line) => {
    expect(claudeCodeLine(path)).toBe(line);
  });

  it.each<[unknown, string]>([
    [{ results: [{ ok: true }] }, "Morvane is now in Codex."],
    [
      { results: [{ ok: true, restartNeeded: true }] },
      "Morvane is now in Codex. Restart Codex to see it there.",
    ],
    [{ results: [{ ok: true }, { ok: false }] }, "That did not work. Try again."],
  ])("an install answer %j says %s", (answer, text) => {
    expect(installMessage(answer, "Codex")).toBe(text);
  });
});

describe("the command palette", () => {
  const names = (id: string) => t(`cmd.${id}`);
  const all = () => true;

  it("searches names only: Ctrl matches nothing, zoom lists the zoom commands by group", () => {
    expect(filterPalette("Ctrl", names, all)).toEqual([]);
    const zoom = filterPalette("zoom", names, all).map((g) => [
      g.titleKey,
      g.entries.map((e) => names(e.id)),
    ]);
    expect(zoom).toEqual([
      ["cmdk.groupTools", ["Zoom tool (marquee)"]],
      [
        "cmdk.groupView",
        [
          "Zoom to selection",
          "Zoom to selected clip",
          "Zoom: 1 second in view",
          "Zoom: 10 seconds in view",
          "Zoom: 1 minute in view",
        ],
      ],
    ]);
    expect(filterPalette(" zoom", names, all)).toEqual([]);
    expect(filterPalette("", names, (id) => id === "settings")).toEqual([
      { titleKey: "cmdk.groupProject", entries: [{ id: "settings", icon: "gear", hint: "Ctrl+," }] },
    ]);
  });

  it("moves the active entry within the list", () => {
    expect(moveActive(0, 5, -1)).toBe(0);
    expect(moveActive(4, 5, 1)).toBe(4);
    expect(moveActive(2, 5, 1)).toBe(3);
  });

  it("every entry has a name in both languages and hints name Ctrl, not glyphs", () => {
    for (const g of PALETTE_GROUPS) {
      for (const e of g.entries) {
        expect(t(`cmd.${e.id}`)).not.toBe(`cmd.${e.id}`);
        expect(e.hint ?? "").not.toMatch(/[⌘⇧⌥⌫]/);
      }
    }
  });

  it("shows No matching commands. for a query nothing matches, and Enter runs the active entry", async () => {
    const ran: string[] = [];
    registerCommand("settings", () => undefined);
    registerCommand("help", () => undefined);
    let closed = 0;
    await act(() =>
      render(<CommandPalette onClose={() => (closed += 1)} onRun={(id) => ran.push(id)} />, container),
    );
    const input = container.querySelector<HTMLInputElement>(".cmdk-input")!;
    await act(() => {
      input.value = "Ctrl";
      input.dispatchEvent(new Event("input"));
    });
    expect(container.querySelector(".cmdk-empty")?.textContent).toBe("No matching commands.");
    await act(() => {
      input.value = "";
      input.dispatchEvent(new Event("input"));
    });
    await act(() => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
    });
    await act(() => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    expect(ran).toEqual(["help"]);
    expect(closed).toBe(1);
  });
});
