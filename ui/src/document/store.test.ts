// @vitest-environment node
import { describe, expect, it } from "vitest";
import { PageCore, freshProject, restoreSnapshot } from "./store";
import { setCurrentLang } from "../platform/i18n";
import { newProject } from "./model";
import { addBus, addTrack, setMasterGain } from "./ops";
import type { EditGraph } from "./editGraph";

function harness() {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const toasts: string[] = [];
  let frames: (() => void)[] = [];
  const core = new PageCore({
    initial: newProject("p"),
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return null;
    },
    toast: (k) => toasts.push(k),
    requestFrame: (cb) => frames.push(cb),
    cancelFrame: (h) => {
      frames[h - 1] = () => undefined;
    },
  });
  const frame = async () => {
    const run = frames;
    frames = [];
    run.forEach((f) => f());
    await Promise.resolve();
  };
  const graphs = () =>
    calls.filter((c) => c.cmd === "set_edit_graph").map((c) => c.args!.project as EditGraph);
  return { core, calls, toasts, frame, graphs };
}

describe("the page core", () => {
  it("edits push one step, mark the document dirty and reach the engine once per frame", async () => {
    const { core, frame, graphs } = harness();
    await frame();
    expect(graphs()).toHaveLength(1);
    core.edit((d) => addTrack(d), { label: "history.addTrack" });
    core.edit((d) => setMasterGain(d, { gain: 0.5 }), {
      label: "history.masterGain",
      coalesceKey: "history.masterGain",
    });
    await frame();
    expect(graphs()).toHaveLength(2);
    expect(graphs()[1]!.tracks).toHaveLength(4);
    expect(core.doc.value.dirty).toBe(true);
    expect(core.histView.value.rows.map((r) => r.k)).toEqual(["history.addTrack", "history.masterGain"]);
  });

  it("undo restores the earlier graph and a new edit clears the redo branch", async () => {
    const { core, frame, graphs, toasts } = harness();
    await frame();
    core.edit((d) => addTrack(d), { label: "history.addTrack" });
    await frame();
    core.undo();
    await frame();
    expect(graphs().map((g) => g.tracks.length)).toEqual([3, 4, 3]);
    core.edit((d) => setMasterGain(d, { gain: 0.2 }), { label: "history.masterGain" });
    core.redo();
    expect(toasts).toEqual(["app.nothingToRedo"]);
  });

  it("a load empties the history and resends an identical graph", async () => {
    const { core, frame, graphs, calls } = harness();
    await frame();
    core.edit((d) => setMasterGain(d, { gain: 0.2 }));
    core.load({ ...core.doc.value, dirty: false });
    await frame();
    expect(core.histView.value).toEqual({ rows: [], pos: 0 });
    expect(graphs()).toHaveLength(2);
    expect(calls.some((c) => c.cmd === "perf_log")).toBe(true);
    core.dispose();
  });

  it("a load whose graph cannot be built replaces nothing", async () => {
    const { core, frame, graphs } = harness();
    await frame();
    core.edit((d) => setMasterGain(d, { gain: 0.2 }), { label: "history.masterGain" });
    const before = core.doc.value;
    const broken = {
      ...before,
      tracks: [{ ...before.tracks[0]!, eq: { enabled: true, highPassHz: null, bands: 3 } }],
    };
    expect(() => core.load(broken as unknown as typeof before)).toThrow();
    await frame();
    expect(core.doc.value).toBe(before);
    expect(core.histView.value.rows).toHaveLength(1);
    expect(graphs().at(-1)!.tracks).toHaveLength(3);
    core.dispose();
  });

  it("new tracks and buses take their default names from the current language", () => {
    setCurrentLang("sv");
    const d = addBus(addBus(addTrack(newProject("p"))));
    setCurrentLang("en");
    expect([d.tracks.at(-1)!.name, d.buses.map((b) => b.name)]).toEqual(["Spår 4", ["Buss 1", "Buss 2"]]);
  });

  it("a fresh project is named in the current language", () => {
    setCurrentLang("sv");
    const d = freshProject();
    setCurrentLang("en");
    expect([d.name, d.tracks.map((t) => t.name)]).toEqual(["Nytt projekt", ["Spår 1", "Spår 2", "Spår 3"]]);
  });

  it("restoring a snapshot repairs what it lacks", () => {
    const d = newProject("p");
    const r = restoreSnapshot(d, { tracks: [], masterGain: 7 });
    expect([r.masterGain, r.buses, r.master, r.tempo.bpm, r.abByTrack]).toEqual([2, [], null, 120, {}]);
  });
});
