// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  readComp,
  readDelay,
  readEq,
  readGate,
  readMasterRecord,
  readPluginSlots,
  readReverb,
} from "./effectRecords";
import { applyProject, type ProjectObject } from "./projectFile";
import { autoMasterSettings, firstUseComp, firstUseEq, firstUseReverb } from "../document/model";
import { buildEditGraph } from "../document/editGraph";
import fixtureText from "../../../tests/edit_graph/page_graphs.json?raw";

const slot = (extra: Record<string, unknown> = {}) => ({
  id: "p1",
  name: "Balance",
  kind: "audio-unit",
  enabled: true,
  missing: false,
  componentType: "aufx",
  componentSubType: "bal ",
  manufacturer: "x42 ",
  parameters: { "0": -6 },
  ...extra,
});

describe("effect records from a file", () => {
  it.each([
    ["absent eq", () => readEq(undefined), undefined],
    ["null eq", () => readEq(null), undefined],
    ["empty eq takes the first-use values", () => readEq({}), firstUseEq()],
    [
      "a band missing members takes them from its first-use band",
      () => readEq({ enabled: false, highPassHz: null, bands: [{ gainDb: 3 }, { freq: 500 }] }),
      {
        enabled: false,
        highPassHz: null,
        bands: [
          { freq: 120, gainDb: 3, q: 0.9 },
          { freq: 500, gainDb: 0, q: 0.9 },
        ],
      },
    ],
    ["a high-pass in Hz", () => readEq({ highPassHz: 80 })?.highPassHz, 80],
    [
      "out-of-range values are left to the engine",
      () => readEq({ bands: [{ gainDb: 2000 }] })?.bands[0]?.gainDb,
      2000,
    ],
    [
      "a compressor missing its makeup",
      () => readComp({ enabled: true, thresholdDb: -20 }),
      { ...firstUseComp(), thresholdDb: -20 },
    ],
    [
      "a reverb with nothing but enabled",
      () => readReverb({ enabled: false }),
      { ...firstUseReverb(), enabled: false },
    ],
    ["no master", () => readMasterRecord(null), null],
    [
      "a master without its compressor",
      () => readMasterRecord({ tiltLowDb: 2 }),
      { ...autoMasterSettings(), tiltLowDb: 2 },
    ],
    [
      "a plug-in slot missing its name, flags and parameters",
      () =>
        readPluginSlots([{ id: "p", componentType: "aufx", componentSubType: "bal ", manufacturer: "x42 " }]),
      [{ ...slot({ id: "p", name: "", parameters: {} }) }],
    ],
    ["an empty slot list", () => readPluginSlots([]), undefined],
    // An LV2 plug-in under its own kind; files that recorded it as "audio-unit" read as before.
    ["an LV2 slot", () => readPluginSlots([slot({ kind: "lv2" })]), [slot({ kind: "lv2" })]],
    ["an LV2 slot of an older file", () => readPluginSlots([slot()]), [slot()]],
  ])("%s", (_name, read, want) => {
    expect(read()).toEqual(want);
  });

  it.each([
    ["an eq that is a number", () => readEq(5), "project eq is not an object"],
    ["bands that are not a list", () => readEq({ bands: "four" }), "project eq member bands is not a list"],
    ["a band that is not an object", () => readEq({ bands: [null] }), "project eq band 1 is not an object"],
    [
      "a band gain given as text",
      () => readEq({ bands: [{ gainDb: "2000" }] }),
      "project eq band 1 member gainDb is not a number",
    ],
    [
      "a high-pass given as text",
      () => readEq({ highPassHz: "80" }),
      "member highPassHz is not a number or null",
    ],
    [
      "more bands than the engine takes",
      () => readEq({ bands: new Array(65).fill({}) }),
      "more than 64 bands",
    ],
    [
      "enabled given as a number",
      () => readGate({ enabled: 1 }),
      "project gate member enabled is not true or false",
    ],
    [
      "a delay time as text",
      () => readDelay({ timeMs: "250" }),
      "project delay member timeMs is not a number",
    ],
    [
      "a master compressor that is a list",
      () => readMasterRecord({ compressor: [] }),
      "master compressor is not an object",
    ],
    ["a master that is text", () => readMasterRecord("on"), "project master is not an object"],
    ["plug-in slots that are an object", () => readPluginSlots({}), "pluginSlots is not a list"],
    ["a slot without its codes", () => readPluginSlots([{ id: "p" }]), "has no componentType"],
    ["a slot of an unknown kind", () => readPluginSlots([slot({ kind: "vst" })]), 'kind "vst" is unknown'],
    [
      "a parameter given as text",
      () => readPluginSlots([slot({ parameters: { "0": "-6" } })]),
      "parameter 0 is not a number",
    ],
    [
      "more slots than the engine takes",
      () => readPluginSlots(new Array(17).fill(slot())),
      "more than 16 slots",
    ],
  ])("refuses %s", (_name, read, message) => {
    expect(read).toThrow(message);
  });
});

// A project holding every record kind, with a few members missing, and the graph the page
// builds from it. The core's edit-graph test reads the graphs in the fixture below with the
// core's own reader; this test keeps the fixture equal to what the page builds (on a change,
// the failure shows the new graphs to put there).

function fixtureProjects(): ProjectObject[] {
  const clip = { sourcePath: "/m/a.wav", start: 0, off: 0, dur: 2 };
  return [
    { version: 5, tracks: [{ clips: [clip] }] },
    {
      version: 5,
      tracks: [
        {
          clips: [clip],
          eq: { bands: [{ gainDb: 2000 }, {}, {}, {}] },
          comp: { enabled: true },
          deesser: {},
          gate: { holdMs: 10 },
          delay: { timeMs: 1e9 },
          reverb: { mix: 0.5 },
          pluginSlots: [slot(), slot({ enabled: false }), slot({ kind: "session" })],
          sends: [{ busId: "b1", gain: 0.5 }],
          outputBusId: "b2",
        },
        { clips: [clip], eq: { highPassHz: 80 } },
      ],
      buses: [
        { id: "b1", reverb: {} },
        { id: "b2", delay: { feedback: 0.9 } },
      ],
      master: { compressor: { ratio: 2 } },
    },
  ];
}

describe("what the page sends the core", () => {
  it("every project the page accepts gives a graph, kept in the core's fixture", () => {
    const graphs = fixtureProjects().map((p) => {
      const applied = applyProject(p, { loaded: new Map(), filePath: "/p/Show.morvn", fallbackName: "Show" });
      const g = buildEditGraph(applied.doc);
      // Ids are minted afresh on every apply; the fixture holds stable ones.
      g.tracks.forEach((t, i) =>
        t.clips.forEach((c, j) => {
          c.id = `c${i}-${j}`;
          c.sourceId = "s1";
        }),
      );
      return g;
    });
    expect(graphs).toEqual(JSON.parse(fixtureText));
  });
});
