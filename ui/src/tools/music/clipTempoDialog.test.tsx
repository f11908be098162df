import { describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { PageCore, freshProject } from "../../document/store";
import type { Doc } from "../../document/model";
import { resetJobsForTests } from "../../platform/jobs";
import { dialogHost } from "../../app/testDialogs";
import { testClip, testSource } from "../testClips";
import ClipTempoDialog from "./ClipTempoDialog";
import { coreMusicHost } from "./host";

let container: HTMLDivElement;

dialogHost((el) => (container = el), resetJobsForTests);

function open() {
  const d = freshProject();
  const clip = testClip("a", "sa", 0, 10, { detectedBpm: 120 });
  const doc: Doc = {
    ...d,
    tracks: d.tracks.map((tr, i) => ({ ...tr, clips: i === 0 ? [clip] : [] })),
    sources: { sa: testSource("sa") },
  };
  const core = new PageCore({
    initial: doc,
    invoke: async () => null,
    requestFrame: () => 0,
    cancelFrame: () => {},
  });
  const requests: unknown[] = [];
  const host = coreMusicHost(core, {
    selection: () => ["a"],
    invoke: async <T,>(cmd: string, args: Record<string, unknown>) => {
      requests.push({ cmd, args });
      return { ...testSource("stretch-1"), durationSec: 12 } as T;
    },
    toast: () => {},
  });
  let closed = 0;
  act(() => {
    render(<ClipTempoDialog host={host} clipId="a" onClose={() => (closed += 1)} />, container);
  });
  const field = (name: string) => container.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
  const type = (name: string, value: string) =>
    act(() => {
      const el = field(name);
      el.value = value;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  return { core, requests, field, type, closed: () => closed };
}

const textOf = (sel: string) => container.querySelector(sel)?.textContent ?? null;

describe("clip-tempo dialog", () => {
  it("opens on the clip's tempo with the new BPM focused, and follows the fields both ways", () => {
    const d = open();
    expect([d.field("from").value, d.field("target").value, d.field("percent").value]).toEqual([
      "120",
      "120",
      "0",
    ]);
    expect(document.activeElement).toBe(d.field("target"));
    d.type("target", "50");
    expect(textOf(".ct-result")).toBe("Too far: the length can change to half or double at most");
    expect(d.field("percent").value).toBe("");
    expect(container.querySelector<HTMLButtonElement>(".ct-apply")!.disabled).toBe(true);
    d.type("percent", "-50");
    expect(d.field("target").value).toBe("240");
    expect(textOf(".ct-result")).toBe("Length changes -50.0% → 0:05.000");
    d.type("target", "99,5");
    expect(d.field("percent").value).toBe("20.6");
    expect(textOf(".ct-warn")).toBe("A change this large may be audible");
  });

  it("Enter in the new BPM applies: the dialog closes and the clip is stretched by 1.2", async () => {
    const d = open();
    d.type("target", "100");
    await act(async () => {
      d.field("target").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      await Promise.resolve();
    });
    expect(d.closed()).toBe(1);
    expect(d.requests[0]).toEqual({
      cmd: "stretch_audio",
      args: { req: { sourceId: "sa", off: 0, dur: 10, ratio: 1.2 } },
    });
  });
});
