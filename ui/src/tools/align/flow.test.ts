import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Clip, Doc, Track } from "../../document/model";
import { testClip, testSource } from "../testClips";
import { PageCore, freshProject } from "../../document/store";
import { setTransport } from "../../platform/bridge";
import { setCurrentLang } from "../../platform/i18n";
import { busyOverlay, jobs, resetJobsForTests } from "../../platform/jobs";
import { resetSidePanelForTests } from "../../platform/sidePanel";
import { hideToast, toast } from "../../platform/toast";
import { autoAlign, matchStretch } from "./flow";
import { coreAlignHost, registerStretchStep } from "./host";

interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

/** A core whose `align_clips` answers come from `answer` (an error text throws). */
function fakeCore(answer: (req: Record<string, number | string>, n: number) => unknown) {
  const requests: Record<string, number | string>[] = [];
  const restore = setTransport({
    async post(m) {
      const p = JSON.parse(m) as Posted;
      if (p.cmd !== "align_clips") return "1null";
      const req = p.args.req as Record<string, number | string>;
      requests.push(req);
      const v = answer(req, requests.length - 1);
      if (typeof v === "string") return "0" + v;
      return "1" + JSON.stringify(v);
    },
  });
  return { requests, restore };
}

const clip = testClip;
const source = (id: string) => testSource(id);

function setup(clipsA: Clip[], clipsB: Clip[] = []) {
  const d = freshProject();
  const tracks = d.tracks.map((t: Track, i: number) => ({
    ...t,
    clips: i === 0 ? clipsA : i === 1 ? clipsB : [],
  }));
  const doc: Doc = { ...d, tracks, sources: { sa: source("sa"), sb: source("sb"), sn: source("sn") } };
  const core = new PageCore({
    initial: doc,
    invoke: async () => null,
    requestFrame: () => 0,
    cancelFrame: () => {},
  });
  return core;
}

const startOf = (core: PageCore, id: string) =>
  core.doc.value.tracks.flatMap((t) => t.clips).find((c) => c.id === id)!.start;

beforeEach(() => setCurrentLang("en"));
afterEach(() => {
  resetJobsForTests();
  resetSidePanelForTests();
  hideToast();
});

describe("auto-align", () => {
  // A 0–20 s and B 18.5–38.5 s with their automatic 1.5 s crossfade; the core's answer moves B.
  it.each([
    ["one track, B moved out of the overlap", true, 2, 20.5, [0, 0]],
    ["one track, B moved into a longer overlap", true, -1, 17.5, [2.5, 2.5]],
    ["two tracks: no crossfade rule", false, 2, 20.5, [1.5, 1.5]],
  ])("%s: the fades follow the automatic crossfade rule", async (_, oneTrack, offset, start, fades) => {
    const faded = 1.5 / 20;
    const a = clip("a", "sa", 0, 20, { fadeOut: faded, autoFadeOut: true });
    const b = clip("b", "sb", 18.5, 20, { fadeIn: faded, autoFadeIn: true });
    const core = oneTrack ? setup([a, b]) : setup([a], [b]);
    const fake = fakeCore(() => ({ offsetSec: offset, confidence: 9 }));
    await autoAlign(coreAlignHost(core, () => ["a", "b"]));
    const all = core.doc.value.tracks.flatMap((t) => t.clips);
    const of = (id: string) => all.find((c) => c.id === id)!;
    expect(of("b").start).toBe(start);
    expect([of("a").fadeOut * 20, of("b").fadeIn * 20].map((x) => +x.toFixed(9))).toEqual(fades);
    expect(core.histView.value.rows.map((r) => r.k)).toEqual(["history.align"]);
    fake.restore();
  });

  it.each([
    [[], "Select exactly two clips to align"],
    [["a"], "Select exactly two clips to align"],
    [["a", "locked"], "The clip that would move is locked"],
    [["a", "far"], "The clips have to overlap — drag them roughly into place first"],
  ])("with %j it refuses before any request: %s", async (selection, text) => {
    const core = setup(
      [clip("a", "sa", 0, 60)],
      [clip("locked", "sb", 10, 60, { locked: true }), clip("far", "sn", 59.2, 30)],
    );
    const fake = fakeCore(() => ({ offsetSec: 0, confidence: 9 }));
    await autoAlign(coreAlignHost(core, () => selection));
    expect(fake.requests).toEqual([]);
    expect(toast.value?.text).toBe(text);
    fake.restore();
  });

  it("moves B by the answer in one undo step, measuring the whole overlap", async () => {
    const core = setup([clip("a", "sa", 0, 60)], [clip("b", "sb", 10, 60, { off: 2 })]);
    const fake = fakeCore(() => ({ offsetSec: 0.25, confidence: 12 }));
    await autoAlign(coreAlignHost(core, () => ["b", "a"]));
    expect(fake.requests).toEqual([
      {
        referenceSourceId: "sa",
        referenceOff: 10,
        movingSourceId: "sb",
        movingOff: 2,
        dur: 50,
        maxShiftSec: 30,
      },
    ]);
    expect(startOf(core, "b")).toBe(10.25);
    expect(toast.value?.text).toBe("Moved 250 ms into sync");
    expect(jobs.value[0]).toMatchObject({
      kind: "project",
      status: "done",
      detail: "250 ms",
      cancelable: false,
    });
    expect(core.histView.value.rows.map((r) => r.k)).toEqual(["history.align"]);
    core.undo();
    expect(startOf(core, "b")).toBe(10);
    fake.restore();
  });

  it("an answer of −12 s for a B at 5 s moves it to 0, and says a weak match is weak", async () => {
    const core = setup([clip("a", "sa", 0, 60)], [clip("b", "sb", 5, 60)]);
    const fake = fakeCore(() => ({ offsetSec: -12, confidence: 2.5 }));
    await autoAlign(coreAlignHost(core, () => ["a", "b"]));
    expect(startOf(core, "b")).toBe(0);
    expect(toast.value?.text).toBe("Moved -5000 ms — weak match, give it a listen (Ctrl+Z undoes)");
    fake.restore();
  });

  it.each([
    [{ offsetSec: 0.00005, confidence: 9 }, "The clips are already in sync", "done"],
    ["err.alignNoMatch", "Found no agreement between the clips", "failed"],
    ["err.alignTooShort", "Align failed: ", "failed"],
  ] as const)("an answer %j shows %s", async (answer, text, status) => {
    const core = setup([clip("a", "sa", 0, 60)], [clip("b", "sb", 10, 60)]);
    const fake = fakeCore(() => answer);
    await autoAlign(coreAlignHost(core, () => ["a", "b"]));
    expect(toast.value?.text.startsWith(text)).toBe(true);
    expect(jobs.value[0]!.status).toBe(status);
    expect(startOf(core, "b")).toBe(10);
    expect(core.histView.value.rows).toEqual([]);
    fake.restore();
  });
});

describe("measuring drift", () => {
  // A from 0 to 200 s, B from 10 to 210 s: a 190 s overlap, windows of 20 s at 10, 95 and 180.
  const pairDoc = () => setup([clip("a", "sa", 0, 200)], [clip("b", "sb", 10, 200)]);
  const offsets = (list: number[]) => (_req: unknown, n: number) =>
    n < list.length ? { offsetSec: list[n], confidence: 9 } : { offsetSec: 0.04, confidence: 9 };

  it("needs 45 s of overlap", async () => {
    const core = setup([clip("a", "sa", 0, 60)], [clip("b", "sb", 16, 60)]);
    const fake = fakeCore(offsets([0, 0, 0]));
    await matchStretch(coreAlignHost(core, () => ["a", "b"]));
    expect(fake.requests).toEqual([]);
    expect(toast.value?.text).toBe("The clips have to overlap for at least 45 seconds to measure drift");
    fake.restore();
  });

  it.each([
    [[0, 0.017, 0.034], "No measurable tempo drift — the audio is left alone"],
    [
      [0, 0.2, 0.1],
      "The drift is uneven (100 ms off the line) — different takes, one stretch will not fix it",
    ],
    [[0, 8.5, 17], "The drift is 11.11% — too much to be the same recording, nothing stretched"],
  ])("offsets %j change nothing: %s", async (list, text) => {
    const core = pairDoc();
    const fake = fakeCore(offsets(list));
    await matchStretch(coreAlignHost(core, () => ["a", "b"]));
    expect(fake.requests.map((r) => [r.referenceOff, r.dur])).toEqual([
      [10, 20],
      [95, 20],
      [180, 20],
    ]);
    expect(toast.value?.text).toBe(text);
    expect(jobs.value[0]!.status).toBe("done");
    expect(core.histView.value.rows).toEqual([]);
    expect(busyOverlay.value).toBeNull();
    fake.restore();
  });

  it("stretches B by the ratio, aligns it again and undoes both in one step", async () => {
    const core = pairDoc();
    const stretched: [string, string, number][] = [];
    const stop = registerStretchStep(async (trackId, clipId, ratio) => {
      stretched.push([trackId, clipId, ratio]);
      core.replace({
        ...core.doc.peek(),
        tracks: core.doc.peek().tracks.map((t) => ({
          ...t,
          clips: t.clips.map((c) => (c.id === clipId ? { ...c, sourceId: "sn", dur: c.dur * ratio } : c)),
        })),
      });
    });
    const fake = fakeCore(offsets([0, 0.255, 0.51]));
    const host = coreAlignHost(core, () => ["a", "b"]);
    const seenOverlay: unknown[] = [];
    const running = matchStretch(host);
    seenOverlay.push(busyOverlay.value?.name);
    await running;
    expect(seenOverlay).toEqual(["Measuring tempo drift…"]);
    expect(stretched).toHaveLength(1);
    expect(stretched[0]!.slice(0, 2)).toEqual([core.doc.value.tracks[1]!.id, "b"]);
    expect(stretched[0]![2]).toBeCloseTo(1 / (1 - 0.003), 9);
    // The re-alignment measures from the new overlap's start, at most 30 s.
    expect(fake.requests[3]).toMatchObject({ movingSourceId: "sn", referenceOff: 10, dur: 30 });
    expect(startOf(core, "b")).toBeCloseTo(10.04, 9);
    expect(toast.value?.text).toBe(
      "Stretched 0.30% (510 ms drift) and moved 40 ms into sync — give it a listen, Ctrl+Z undoes",
    );
    expect(core.histView.value.rows.map((r) => r.k)).toEqual(["history.matchTempo"]);
    core.undo();
    const b = core.doc.value.tracks[1]!.clips[0]!;
    expect([b.sourceId, b.start, b.dur]).toEqual(["sb", 10, 200]);
    stop();
    fake.restore();
  });

  it.each([
    [[0, 0.15, 0.3], "Stretched 0.30% (300 ms drift) — give it a listen, Ctrl+Z undoes"],
    [
      [0, 0.2, 0.1],
      "The drift is uneven (100 ms off the line) — different takes, one stretch will not fix it",
    ],
  ])("windows centred at 10, 60 and 110 s with offsets %j: %s", async (list, text) => {
    // A 120 s overlap: windows of 20 s at 80, 130 and 180.
    const core = setup([clip("a", "sa", 0, 200)], [clip("b", "sb", 80, 200)]);
    const stop = registerStretchStep(async () => {});
    const fake = fakeCore((_req, n) => ({ offsetSec: n < 3 ? list[n] : 0, confidence: 9 }));
    await matchStretch(coreAlignHost(core, () => ["a", "b"]));
    expect(fake.requests.slice(0, 3).map((r) => r.referenceOff)).toEqual([80, 130, 180]);
    expect(toast.value?.text).toBe(text);
    stop();
    fake.restore();
  });

  it("a stretch that fails leaves no undo step and the clip as it was", async () => {
    const core = pairDoc();
    const stop = registerStretchStep(async () => {
      throw new Error("stretch task failed: no memory");
    });
    const fake = fakeCore(offsets([0, 0.255, 0.51]));
    await matchStretch(coreAlignHost(core, () => ["a", "b"]));
    expect(toast.value?.text).toBe("Align failed: stretch task failed: no memory");
    expect(jobs.value[0]!.status).toBe("failed");
    expect(core.histView.value.rows).toEqual([]);
    expect(busyOverlay.value).toBeNull();
    stop();
    fake.restore();
  });

  it("a failed measurement says so and changes nothing", async () => {
    const core = pairDoc();
    const fake = fakeCore(() => "err.alignNoMatch");
    await matchStretch(coreAlignHost(core, () => ["a", "b"]));
    expect(toast.value?.text).toBe("Found no agreement between the clips");
    expect(core.histView.value.rows).toEqual([]);
    fake.restore();
  });
});
