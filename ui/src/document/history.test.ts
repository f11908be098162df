// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { History, HISTORY_LIMIT, historyTimeText, rowState, sameSnapshot } from "./history";
import { contentOf, newProject, type Doc } from "./model";
import { lanesDoc, makeClip } from "./testDocs";
import { setMasterGain } from "./ops";

/** A page in miniature: one document, one history, a log and the two toasts. */
function harness() {
  let doc: Doc = newProject("p");
  const log: string[] = [];
  const toasts: string[] = [];
  const h = new History({
    snapshot: () => contentOf(doc),
    restore: (s) => {
      doc = { ...doc, ...s };
    },
    onNothingToUndo: () => toasts.push("app.nothingToUndo"),
    onNothingToRedo: () => toasts.push("app.nothingToRedo"),
    log: (l) => log.push(l),
  });
  const edit = (gain: number) => {
    doc = setMasterGain(doc, { gain });
    h.noteLiveChange();
  };
  return { h, log, toasts, edit, gain: () => doc.masterGain };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "Date", "performance"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("coalescing", () => {
  it("a five-second drag pushing every frame under one key is one entry", () => {
    const { h, edit } = harness();
    for (let f = 0; f < 300; f++) {
      h.pushHistory(true, "history.editClip", "history.editClip:c1");
      edit(1 + f / 1000);
      vi.advanceTimersByTime(1000 / 60);
    }
    expect(h.pastLength()).toBe(1);
  });
  it("two drags 400 ms apart are two entries; another key within 350 ms is its own", () => {
    const { h, edit } = harness();
    h.pushHistory(true, "history.editClip", "history.editClip:c1");
    edit(0.9);
    vi.advanceTimersByTime(400);
    h.pushHistory(true, "history.editClip", "history.editClip:c1");
    edit(0.8);
    vi.advanceTimersByTime(100);
    h.pushHistory(true, "history.editClip", "history.editClip:c2");
    edit(0.7);
    expect(h.histView().rows.map((r) => r.k)).toEqual([
      "history.editClip",
      "history.editClip",
      "history.editClip",
    ]);
  });
  it("an uncoalesced push is never merged", () => {
    const { h, edit } = harness();
    h.pushHistory(false, "history.split");
    edit(0.5);
    h.pushHistory(false, "history.split");
    edit(0.4);
    expect(h.pastLength()).toBe(2);
  });
});

describe("undo and redo", () => {
  it("steps back and forward and says when there is nothing to do", () => {
    const { h, edit, gain, toasts } = harness();
    h.undo();
    h.pushHistory(false, "history.masterGain");
    edit(0.5);
    h.pushHistory(false, "history.masterGain");
    edit(0.25);
    h.undo();
    expect(gain()).toBe(0.5);
    h.undo();
    expect(gain()).toBe(1);
    h.undo();
    h.redo();
    h.redo();
    expect(gain()).toBe(0.25);
    h.redo();
    expect(toasts).toEqual(["app.nothingToUndo", "app.nothingToUndo", "app.nothingToRedo"]);
  });
  it("a phantom push keeps the redo branch; a real change clears it", () => {
    const { h, edit, gain, toasts } = harness();
    h.pushHistory(false, "history.masterGain");
    edit(0.5);
    h.undo();
    h.pushHistory(false, "history.resizeTrack"); // pressed a resize handle, no drag
    h.redo();
    expect(gain()).toBe(0.5);
    h.undo();
    h.pushHistory(false, "history.masterGain");
    edit(0.3);
    h.redo();
    expect(toasts).toEqual(["app.nothingToRedo"]);
  });
  it("two pushes without a change in between leave one entry, the second", () => {
    const { h, edit } = harness();
    h.pushHistory(false, "history.addMarker");
    h.pushHistory(false, "history.split");
    edit(0.5);
    expect(h.histView().rows.map((r) => r.k)).toEqual(["history.split"]);
  });
  it("keeps at most 200 entries", () => {
    const { h, edit, gain, toasts } = harness();
    for (let i = 1; i <= HISTORY_LIMIT + 1; i++) {
      h.pushHistory(false, "history.masterGain");
      edit(i / 1000);
    }
    expect(h.pastLength()).toBe(HISTORY_LIMIT);
    for (let i = 0; i < HISTORY_LIMIT; i++) h.undo();
    expect(gain()).toBe(0.001);
    h.undo();
    expect(toasts).toEqual(["app.nothingToUndo"]);
  });
  it("jumps several steps at once and back", () => {
    const { h, edit, gain } = harness();
    for (let i = 1; i <= 7; i++) {
      h.pushHistory(false, "history.masterGain");
      edit(i / 10);
    }
    h.jumpHistory(3);
    expect(gain()).toBe(0.3);
    expect(h.histView().pos).toBe(3);
    expect(h.histView().rows).toHaveLength(7);
    h.jumpHistory(7);
    expect(gain()).toBe(0.7);
    h.jumpHistory(99);
    expect(h.histView().pos).toBe(7);
  });
});

describe("deferred entries", () => {
  it("undo and redo across a job's deferred entry", () => {
    const { h, edit, gain } = harness();
    const entry = h.pushDeferredHistory("history.matchTempo");
    // Nothing has changed while the job runs, yet the next push does not fold the entry away.
    h.pushHistory(false, "history.masterGain");
    expect(h.histView().rows.map((r) => r.k)).toEqual(["history.matchTempo", "history.masterGain"]);
    vi.advanceTimersByTime(2000);
    edit(0.6); // the job's result lands
    h.undo();
    expect(gain()).toBe(1);
    expect(h.histView()).toMatchObject({ pos: 1 });
    h.undo();
    expect(gain()).toBe(1);
    h.redo();
    h.redo();
    expect(gain()).toBe(0.6);
    expect(h.discardDeferredHistory(entry)).toBe(false);
  });
  it("a failed job's entry is removed only while nothing changed", () => {
    const { h, edit } = harness();
    const a = h.pushDeferredHistory("history.matchTempo");
    expect(h.discardDeferredHistory(a)).toBe(true);
    expect(h.pastLength()).toBe(0);
    const b = h.pushDeferredHistory("history.matchTempo");
    edit(0.5);
    expect(h.discardDeferredHistory(b)).toBe(false);
    expect(h.pastLength()).toBe(1);
  });
  it("a deferred entry is not dropped by undo even though nothing changed yet", () => {
    const { h, toasts } = harness();
    h.pushDeferredHistory("history.align");
    h.undo();
    expect(toasts).toEqual([]);
    expect(h.histView()).toEqual({ rows: [{ k: "history.align", at: expect.any(Number) }], pos: 0 });
  });
  it("a failed job after an undo restores the redo branch it found", () => {
    const { h, edit, gain } = harness();
    h.pushHistory(false, "history.masterGain");
    edit(0.5);
    h.undo();
    const e = h.pushDeferredHistory("history.matchTempo");
    expect(h.discardDeferredHistory(e)).toBe(true);
    h.redo();
    expect(gain()).toBe(0.5);
  });
});

describe("diagnostics and the panel's data", () => {
  it("writes one perf line per step", () => {
    const { h, edit, log } = harness();
    h.pushHistory(false, "history.masterGain");
    edit(0.5);
    h.undo();
    h.pushHistory(false, "history.masterGain");
    edit(0.2);
    expect(log).toEqual([
      'HIST push "history.masterGain" deferred=false folded=false keptFuture=0 · past=1 future=0',
      "HIST undo pressed · past=1 future=0",
      "HIST jump to=0 · past=0 future=1",
      'HIST push "history.masterGain" deferred=false folded=false keptFuture=1 · past=1 future=1',
      "HIST branch cleared future=1 · past=1 future=0",
    ]);
  });
  it("a failing log never breaks editing", () => {
    const h = new History({
      snapshot: () => contentOf(newProject("p")),
      restore: () => undefined,
      onNothingToUndo: () => undefined,
      onNothingToRedo: () => undefined,
      log: () => {
        throw new Error("no bridge");
      },
    });
    expect(h.pushHistory()).toBeDefined();
  });
  it("marks rows and formats times", () => {
    expect([0, 1, 2, 3].map((y) => rowState(y, 2))).toEqual(["done", "done", "current", "undone"]);
    expect(historyTimeText(new Date(2026, 0, 2, 7, 5).getTime())).toBe("07:05");
  });
});

describe("comparing snapshots", () => {
  const base = lanesDoc([[makeClip("a"), makeClip("b", { start: 10 })], [makeClip("c")]]);
  const snap = contentOf(base);
  const withClip = (ti: number, ci: number, over: object) =>
    contentOf({
      ...base,
      tracks: base.tracks.map((t, i) =>
        i !== ti ? t : { ...t, clips: t.clips.map((c, j) => (j === ci ? { ...c, ...over } : c)) },
      ),
    });
  it.each([
    ["the same records", snap, true],
    ["every record rebuilt with the same content", structuredClone(snap), true],
    ["one clip rebuilt unchanged", withClip(0, 1, {}), true],
    ["the last clip of a track changed", withClip(0, 1, { gain: 0.5 }), false],
    ["a clip gained a member", withClip(1, 0, { locked: true }), false],
    [
      "a clip more",
      contentOf({ ...base, tracks: [base.tracks[0]!, { ...base.tracks[1]!, clips: [] }] }),
      false,
    ],
    [
      "a track's own field",
      contentOf({ ...base, tracks: [{ ...base.tracks[0]!, mute: true }, base.tracks[1]!] }),
      false,
    ],
    ["a marker", contentOf({ ...base, markers: [{ id: "m1", t: 1, name: "1" }] }), false],
    ["the master gain", { ...snap, masterGain: 0.5 }, false],
    ["the tempo rebuilt unchanged", { ...snap, tempo: { ...snap.tempo } }, true],
  ])("%s", (_, other, same) => {
    expect(sameSnapshot(snap, other)).toBe(same);
    expect(sameSnapshot(other, snap)).toBe(same);
  });
});
