import { signal } from "@preact/signals";
import { describe, expect, it } from "vitest";
import { isEdit, type EditOutcome } from "../document/clipEdit";
import { newProject, type Clip, type Doc } from "../document/model";
import { prefs } from "../platform/prefs";
import { clipboard, copyOrCut } from "./editCommands";
import type { Timeline } from "./timeline";

function clip(id: string, start: number): Clip {
  return { id, name: id, sourceId: "s1", start, off: 0, dur: 2, src: 10, gain: 1, fadeIn: 0, fadeOut: 0 };
}

/** The parts of a timeline that copy and cut read: the document, the selections and the commit. */
function fakeTimeline(doc: Doc, sel: { clips: string[]; range: { from: number; to: number } | null }) {
  const d = signal(doc);
  const tl = {
    core: { doc: d },
    interaction: {
      selection: signal(sel.clips),
      timeSel: signal(sel.range),
      rangeTrack: signal<string | null>(null),
      commit(o: EditOutcome) {
        if (isEdit(o)) d.value = o.doc;
        return isEdit(o);
      },
    },
  };
  return { tl: tl as unknown as Timeline, doc: d };
}

const lane = () => {
  const d = newProject("p");
  return { ...d, tracks: [{ ...d.tracks[0]!, id: "t1", clips: [clip("a", 0), clip("b", 3), clip("c", 6)] }] };
};

describe("cut", () => {
  it("of a range never ripples, even with the ripple setting on", () => {
    prefs.ripple.value = true;
    const { tl, doc } = fakeTimeline(lane(), { clips: [], range: { from: 3, to: 5 } });
    copyOrCut(tl, true);
    expect(doc.value.tracks[0]!.clips.map((c) => [c.id, c.start])).toEqual([
      ["a", 0],
      ["c", 6],
    ]);
    expect(clipboard.value!.clips.map((c) => c.start)).toEqual([3]);
    prefs.ripple.value = false;
  });

  it("of clips ripples with the ripple setting on", () => {
    prefs.ripple.value = true;
    const { tl, doc } = fakeTimeline(lane(), { clips: ["b"], range: null });
    copyOrCut(tl, true);
    expect(doc.value.tracks[0]!.clips.map((c) => [c.id, c.start])).toEqual([
      ["a", 0],
      ["c", 4],
    ]);
    prefs.ripple.value = false;
  });
});
