import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { setCurrentLang } from "../platform/i18n";
import type { Track } from "../document/model";
import { makeClip, makeTrack } from "../document/testDocs";
import { newProject, type Doc } from "../document/model";
import { PageCore } from "../document/store";
import { withTrack } from "../mixer/mix";
import { changeTrack, updateTrack } from "./register";
import ProcessingRack, { type RackTools, type UnitService } from "./ProcessingRack";
import type { InstalledUnit } from "./rack";

afterEach(() => {
  document.body.innerHTML = "";
});

const tools: RackTools = {
  onAutoFix: () => {},
  onAB: () => {},
  abAvailable: false,
  abShowingOriginal: false,
  onDenoise: () => {},
  onRepair: () => {},
  onVoiceStrength: () => {},
  velquistInstalled: false,
  onSendVoice: () => {},
};

const balance: InstalledUnit = {
  name: "Stereo Balance Control",
  vendor: "x42",
  componentType: "aufx",
  componentSubType: "bal1",
  manufacturer: "Gare",
  hostable: true,
};

function track(): Track {
  const slot = (id: string, sub: string) => ({
    id,
    name: id,
    kind: "audio-unit" as const,
    enabled: true,
    missing: false,
    componentType: "aufx",
    componentSubType: sub,
    manufacturer: "Gare",
    parameters: {},
  });
  return makeTrack("t3", { name: "Voice", pluginSlots: [slot("t3-au-1", "bal1"), slot("t3-au-2", "gone")] });
}

describe("the processing rack", () => {
  it("marks a slot whose plug-in was uninstalled Missing with its power disabled once the list loads", async () => {
    setCurrentLang("en");
    const units: UnitService = { list: vi.fn(async () => [balance]), parameters: vi.fn(async () => []) };
    const container = document.createElement("div");
    document.body.appendChild(container);
    await act(async () => {
      render(
        <ProcessingRack
          track={track()}
          onChangeTrack={() => {}}
          onUpdateTrack={() => {}}
          units={units}
          tools={tools}
        />,
        container,
      );
    });
    await act(async () => {
      await Promise.resolve();
    });
    const rows = [...container.querySelectorAll(".plugin-slot")];
    expect(rows.map((r) => r.querySelector(".slot-state")!.textContent)).toEqual(["On", "Missing"]);
    expect(rows.map((r) => r.classList.contains("missing"))).toEqual([false, true]);
    expect(rows.map((r) => r.querySelector<HTMLButtonElement>(".slot-power")!.disabled)).toEqual([
      false,
      true,
    ]);
    expect(units.list).toHaveBeenCalledTimes(1);
  });

  it("adding a plug-in makes the next free slot id with its parameters and opens its panel", async () => {
    setCurrentLang("en");
    const param = {
      id: 0,
      name: "Trim/Gain [dB]",
      unit: "dB",
      min: -20,
      max: 20,
      defaultValue: 0,
      value: 0,
      writable: true,
      logarithmic: false,
    };
    const units: UnitService = { list: async () => [balance], parameters: async () => [param] };
    const changes: Track[] = [];
    const container = document.createElement("div");
    document.body.appendChild(container);
    await act(async () => {
      render(
        <ProcessingRack
          track={track()}
          onChangeTrack={(t) => changes.push(t)}
          onUpdateTrack={(_, update) => changes.push(update(track()))}
          units={units}
          tools={tools}
        />,
        container,
      );
    });
    await act(async () => {
      container.querySelector<HTMLButtonElement>(".rack-add")!.click();
    });
    await act(async () => {
      container.querySelector<HTMLButtonElement>(".rack-unit")!.click();
    });
    await act(async () => {
      await Promise.resolve();
    });
    const added = changes[0]!.pluginSlots![2]!;
    expect([added.id, added.name, added.parameters]).toEqual([
      "t3-au-3",
      "x42 · Stereo Balance Control",
      { "0": 0 },
    ]);
    expect(container.querySelector(".rack-picker")).toBeNull();
  });

  // The parameters of a new plug-in arrive later; what changed on the track meanwhile stays.
  it.each([
    [
      "a volume change",
      (core: PageCore) => core.edit((d) => withTrack(d, { ...d.tracks[0]!, vol: 0.5 }), {}),
      (d: Doc) => [d.tracks[0]!.vol, slotIds(d)],
      [0.5, ["t3-au-1", "t3-au-2", "t3-au-3"]],
    ],
    [
      "a trim of its clip",
      (core: PageCore) =>
        core.edit((d) => withTrack(d, { ...d.tracks[0]!, clips: [makeClip("k", { dur: 4 })] }), {}),
      (d: Doc) => [d.tracks[0]!.clips.map((c) => c.dur), slotIds(d)],
      [[4], ["t3-au-1", "t3-au-2", "t3-au-3"]],
    ],
    [
      "a slot removed",
      (core: PageCore) =>
        core.edit(
          (d) => withTrack(d, { ...d.tracks[0]!, pluginSlots: d.tracks[0]!.pluginSlots!.slice(1) }),
          {},
        ),
      (d: Doc) => [slotIds(d)],
      [["t3-au-2", "t3-au-3"]],
    ],
    [
      "the track removed",
      (core: PageCore) => core.edit((d) => ({ ...d, tracks: [] }), {}),
      (d: Doc) => [d.tracks.length],
      [0],
    ],
  ])(
    "adding a plug-in keeps %s made while its parameters were asked for",
    async (_, meanwhile, read, want) => {
      setCurrentLang("en");
      let answer: (list: []) => void = () => undefined;
      const units: UnitService = {
        list: async () => [balance],
        parameters: () => new Promise((resolve) => (answer = resolve)),
      };
      const initial = { ...newProject("p"), tracks: [{ ...track(), clips: [makeClip("k")] }] };
      const core = new PageCore({
        invoke: async () => null,
        initial,
        requestFrame: () => 0,
        cancelFrame: () => 0,
      });
      const container = document.createElement("div");
      document.body.appendChild(container);
      const view = () => (
        <ProcessingRack
          track={core.doc.value.tracks[0]}
          onChangeTrack={(next) => changeTrack(core, next)}
          onUpdateTrack={(id, update) => updateTrack(core, id, update)}
          units={units}
          tools={tools}
        />
      );
      await act(async () => render(view(), container));
      await act(async () => container.querySelector<HTMLButtonElement>(".rack-add")!.click());
      await act(async () => container.querySelector<HTMLButtonElement>(".rack-unit")!.click());
      meanwhile(core);
      await act(async () => render(view(), container));
      await act(async () => answer([]));
      expect(read(core.doc.peek())).toEqual(want);
    },
  );
});

function slotIds(d: Doc): string[] {
  return (d.tracks[0]!.pluginSlots ?? []).map((s) => s.id);
}
