// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import { presetById } from "../document/djPlacement";
import { newProject, type Clip, type Doc } from "../document/model";
import { PageCore } from "../document/store";
import { makeClip } from "../document/testDocs";
import { deleteSelectedSpan, openPalette, palette, placePresetOnClip, type DjHost } from "./flow";
import { selectedSpan } from "../document/spanSelection";
import { textOf } from "../platform/i18n";

function clip(id: string, sourceId: string, over: Partial<Clip> = {}): Clip {
  return makeClip(id, { sourceId, src: 10, ...over });
}

function harness(doc: Doc, answer: (cmd: string, args: unknown) => Promise<unknown>) {
  const calls: string[] = [];
  const toasts: string[] = [];
  const core = new PageCore({
    initial: doc,
    invoke: async () => null,
    requestFrame: () => 0,
    cancelFrame: () => {},
  });
  let active: string | null = null;
  const host: DjHost = {
    core,
    invoke: (cmd, args) => {
      calls.push(cmd);
      return answer(cmd, args);
    },
    text: (key, v) => (v ? `${key} ${JSON.stringify(v)}` : key),
    toast: (s) => toasts.push(textOf(s)),
    playhead: () => 1,
    selection: () => [],
    timeSel: () => null,
    activeTrack: () => active,
    setActiveTrack: (id) => (active = id),
  };
  return { core, host, calls, toasts, active: () => active };
}

describe("placing a preset", () => {
  beforeEach(() => {
    palette.value = null;
    selectedSpan.value = null;
  });

  it("asks the beat analysis once, places on the song's bar, selects the span and says so", async () => {
    const d = newProject("p");
    d.tracks[1] = { ...d.tracks[1]!, clips: [clip("c1", "s1")] };
    const h = harness(d, async () => ({ bpm: 60, beatOffsetSec: 0, downbeatOffsetSec: 0 }));
    expect(openPalette(h.host)).toBe(true);
    expect(palette.value).toMatchObject({ clipId: "c1", origin: "playhead", mode: "edge" });
    expect(await placePresetOnClip(h.host, "c1", presetById("echo")!, "edge", 1)).toBe(true);
    const span = h.core.doc.value.tracks[1]!.clips[0]!.fx![0]!;
    expect([span.start, span.dur]).toEqual([6, 4]);
    expect(selectedSpan.value).toEqual({ clipId: "c1", spanId: span.id });
    expect(palette.value).toBeNull();
    expect(h.active()).toBe(d.tracks[1]!.id);
    expect(h.toasts).toEqual(['djfx.added {"name":"djfx.preset.echo","clip":"c1"}']);
    expect(h.core.histView.value.rows.map((r) => r.k)).toEqual(["history.djfxAdd"]);
    await placePresetOnClip(h.host, "c1", presetById("gate")!, "edge", 1);
    expect(h.calls).toEqual(["analyze_beats"]);

    expect(deleteSelectedSpan(h.host)).toBe(true);
    expect(h.core.doc.value.tracks[1]!.clips[0]!.fx!.map((s) => s.kind)).toEqual(["echo"]);
    expect(selectedSpan.value).toBeNull();
    expect(deleteSelectedSpan(h.host)).toBe(false);
  });

  it("a failed analysis places on the project bar; without clips the palette says why", async () => {
    const d = newProject("p");
    d.tracks[0] = { ...d.tracks[0]!, clips: [clip("c1", "s2")] };
    const h = harness(d, async () => Promise.reject(new Error("analyze_beats task failed: x")));
    expect(await placePresetOnClip(h.host, "c1", presetById("filterDown")!, "edge", 0)).toBe(true);
    const span = h.core.doc.value.tracks[0]!.clips[0]!.fx![0]!;
    expect([span.start, span.dur]).toEqual([6, 4]);
    const empty = harness(newProject("p"), async () => null);
    expect(openPalette(empty.host)).toBe(false);
    expect(empty.toasts).toEqual(["djfx.needsTrack"]);
  });
});
