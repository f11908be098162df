import { beforeEach, describe, expect, it } from "vitest";
import { newProject, type Clip, type Doc } from "../document/model";
import { makeClip } from "../document/testDocs";
import { setCurrentLang, textOf, type ShownText } from "../platform/i18n";
import { readVelquistInstalled, sendMixToVelquist, sendTrackToVelquist, velquistInstalled } from "./velquist";

const clip: Clip = makeClip("c", { sourceId: "s", dur: 1, src: 1 });

function setup(doc: Doc, answer: (args: unknown) => unknown) {
  const calls: unknown[] = [];
  const toasts: string[] = [];
  const host = {
    doc: () => doc,
    invoke: async (_cmd: string, args?: Record<string, unknown>) => {
      calls.push(args);
      const r = answer(args);
      if (r instanceof Error) throw r.message;
      return r;
    },
    toast: (x: ShownText) => toasts.push(textOf(x)),
  };
  return { host, calls, toasts };
}

beforeEach(() => setCurrentLang("en"));

describe("hand-off to the voice application", () => {
  it.each([
    [true, true],
    ["yes", false],
    [new Error("boom"), false],
  ])("the flag is %s → %s", async (answer, installed) => {
    velquistInstalled.value = !installed;
    await readVelquistInstalled(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    expect(velquistInstalled.value).toBe(installed);
  });

  it("sends a track by its index and name, or says there is nothing to send", async () => {
    const base = newProject("Ep 1");
    const doc: Doc = { ...base, tracks: [base.tracks[0]!, { ...base.tracks[1]!, clips: [clip] }] };
    const s = setup(doc, () => "/data/voice-out/x.wav");
    await sendTrackToVelquist(s.host, base.tracks[1]!.id);
    expect(s.calls).toEqual([{ req: { trackIndex: 1, label: base.tracks[1]!.name } }]);
    expect(s.toasts).toEqual([
      "Rendering and opening in Velquist…",
      "Opened in Velquist — enhance the voice there",
    ]);
    await sendTrackToVelquist(s.host, base.tracks[0]!.id);
    await sendTrackToVelquist(s.host, "gone");
    expect(s.toasts.slice(2)).toEqual(["No audio to send"]);
  });

  it("sends the mix under the project's name, else Mix, and shows the core's error", async () => {
    const base = newProject("");
    const doc: Doc = { ...base, tracks: [{ ...base.tracks[0]!, clips: [clip] }] };
    const s = setup(doc, () => new Error("err.velquistNotInstalled"));
    await sendMixToVelquist(s.host);
    expect(s.calls).toEqual([{ req: { trackIndex: null, label: "Mix" } }]);
    expect(s.toasts[1]).not.toBe("err.velquistNotInstalled");
    expect(s.toasts[1]).toMatch(/Velquist/);
  });
});
