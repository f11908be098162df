// The lane, clip and track menus and the editing commands, run item by item on a small two-track
// project: each row opens a menu as a right-click does (or runs a command or key), picks the item
// and compares the clips it leaves with what the item says it does.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { runKeyAction } from "../platform/commandRegistry";
import { runCommand } from "../commands/run";
import { makeClip, makeSource, makeTrack } from "../document/testDocs";
import { newProject, type Clip, type Doc, type SourceEntry } from "../document/model";
import { PageCore } from "../document/store";
import { invoke, setTransport } from "../platform/bridge";
import { setCurrentLang } from "../platform/i18n";
import { prefs } from "../platform/prefs";
import { keepTranscriptWhileReachable, transcript } from "../tools/transcript/state";
import { ctxMenu, type CtxItem } from "./ContextMenu";
import { registerEditCommands } from "./editCommands";
import { openClipMenu, openLaneMenu, openTrackMenu } from "./editMenus";
import { Timeline } from "./timeline";
import { provideAreaServices } from "../app/services";

const FIXTURE_IDS = new Set(["a", "b", "c", "d"]);

/**
 * t1 = [a 0–10, b 12–22], t2 = [c 0–30] over one stereo 100 s source; `overlap` adds d 25–35 on
 * t2; `ownSource` puts b on a source of its own, "s2".
 */
function fixture(overlap = false, ownSource = false): Doc {
  const d = newProject("p");
  const clip = (id: string, start: number, dur: number, over: Partial<Clip> = {}) =>
    makeClip(id, { start, dur, ...over });
  return {
    ...d,
    sources: { s1: makeSource("s1", "/media/s1.wav", 100), s2: makeSource("s2", "/media/s2.wav", 100) },
    tracks: [
      makeTrack("t1", {
        clips: [clip("a", 0, 10, { fadeIn: 0.2 }), clip("b", 12, 10, ownSource ? { sourceId: "s2" } : {})],
      }),
      makeTrack("t2", { clips: [clip("c", 0, 30), ...(overlap ? [clip("d", 25, 10)] : [])] }),
    ],
  };
}

/** Every track's clips as "id start-end" (ids made by the edit shown as "+"), in list order. */
function lanes(doc: Doc): string[][] {
  const n = (x: number) => +x.toFixed(6);
  return doc.tracks.map((t) =>
    t.clips.map((c) => `${FIXTURE_IDS.has(c.id) ? c.id : "+"} ${n(c.start)}-${n(c.start + c.dur)}`),
  );
}

const half = (id: string): SourceEntry => makeSource(id, `/media/${id}.wav`, 100, { channels: 1 });

interface Row {
  name: string;
  /** Where the item is: a menu opened on a clip, a lane (track index, time) or a track header; a command; a key action. */
  on:
    | { clip: string; at?: number }
    | { lane: number; at: number }
    | { track: string }
    | { command: string }
    | { key: string; arg?: unknown };
  /** The item's id, or a submenu's id and the entry's English name. */
  item?: string | [string, string];
  sel: string[];
  range?: [number, number];
  overlap?: boolean;
  ownSource?: boolean;
  /** The clips afterwards; left out: unchanged. */
  lanes?: string[][];
  /** The clip selection afterwards. */
  after?: string[] | "copies";
  check?: (doc: Doc) => void;
}

const clipOf = (doc: Doc, id: string) => doc.tracks.flatMap((t) => t.clips).find((c) => c.id === id)!;

const ROWS: Row[] = [
  // Clip menu.
  {
    name: "split splits the clicked clip at the playhead",
    on: { clip: "a" },
    item: "split",
    sel: ["a"],
    lanes: [["a 0-5", "+ 5-10", "b 12-22"], ["c 0-30"]],
  },
  {
    name: "trim start trims only the clicked clip and selects it alone",
    on: { clip: "a" },
    item: "trim-start",
    sel: ["c", "a"],
    lanes: [["a 5-10", "b 12-22"], ["c 0-30"]],
    after: ["a"],
  },
  {
    name: "trim end",
    on: { clip: "a" },
    item: "trim-end",
    sel: ["a"],
    lanes: [["a 0-5", "b 12-22"], ["c 0-30"]],
  },
  {
    name: "duplicate of one clip keeps the selection",
    on: { clip: "a" },
    item: "duplicate",
    sel: ["a"],
    lanes: [["a 0-10", "b 12-22", "+ 10-20"], ["c 0-30"]],
    after: ["a"],
  },
  {
    name: "duplicate selected copies every selected clip and selects the copies",
    on: { clip: "b" },
    item: "duplicate",
    sel: ["a", "b"],
    lanes: [["a 0-10", "b 12-22", "+ 10-20", "+ 22-32"], ["c 0-30"]],
    after: "copies",
  },
  {
    name: "delete of one clip leaves the time selection's range alone",
    on: { clip: "a" },
    item: "delete",
    sel: ["a"],
    range: [2, 4],
    lanes: [["b 12-22"], ["c 0-30"]],
  },
  {
    name: "delete selected deletes the selected clips, not the range",
    on: { clip: "b" },
    item: "delete",
    sel: ["a", "b"],
    range: [2, 4],
    lanes: [[], ["c 0-30"]],
    after: [],
  },
  {
    name: "delete and close gap ripples the selected clips only",
    on: { clip: "a" },
    item: "delete-ripple",
    sel: ["a"],
    range: [2, 4],
    lanes: [["b 2-12"], ["c 0-30"]],
  },
  {
    name: "colour applies to every selected clip",
    on: { clip: "b" },
    item: ["colour", "○ Red"],
    sel: ["a", "b"],
    check: (d) => expect([clipOf(d, "a").color, clipOf(d, "b").color]).toEqual(["#e5645a", "#e5645a"]),
  },
  {
    name: "normalize sets the gain from the clip's peak",
    on: { clip: "a" },
    item: ["sound", "Normalize (−3 dB)"],
    sel: ["a"],
    check: (d) => expect(clipOf(d, "a").gain).toBeCloseTo(Math.pow(10, -3 / 20) / 0.5, 6),
  },
  {
    name: "clear fades",
    on: { clip: "a" },
    item: ["sound", "Clear fades"],
    sel: ["a"],
    check: (d) => expect(clipOf(d, "a").fadeIn).toBe(0),
  },
  {
    name: "reveal the whole file",
    on: { clip: "b" },
    item: ["sound", "Reveal the whole file"],
    sel: ["b"],
    lanes: [["a 0-10", "b 12-112"], ["c 0-30"]],
  },
  {
    name: "split stereo puts the right channel on a new track below",
    on: { clip: "c" },
    item: ["sound", "Split stereo → two tracks"],
    sel: ["c"],
    lanes: [["a 0-10", "b 12-22"], ["c 0-30"], ["+ 0-30"]],
    check: (d) => expect(clipOf(d, "c").sourceId).toBe("sL"),
  },
  {
    name: "select all on the track",
    on: { clip: "a" },
    item: ["arrange", "Select all on the track"],
    sel: ["a"],
    after: ["a", "b"],
  },
  {
    name: "group selected",
    on: { clip: "b" },
    item: ["arrange", "Group selected"],
    sel: ["a", "b"],
    check: (d) => {
      expect(clipOf(d, "a").groupId).toBeDefined();
      expect(clipOf(d, "b").groupId).toBe(clipOf(d, "a").groupId);
    },
  },
  {
    name: "bring to front",
    on: { clip: "c" },
    item: ["arrange", "Bring to front"],
    sel: ["c"],
    overlap: true,
    lanes: [
      ["a 0-10", "b 12-22"],
      ["d 25-35", "c 0-30"],
    ],
  },
  {
    name: "loop, mute and lock toggle their flag",
    on: { clip: "a" },
    item: "loop",
    sel: ["a"],
    check: (d) => expect(clipOf(d, "a").loop).toBe(true),
  },
  {
    name: "mute",
    on: { clip: "a" },
    item: "mute",
    sel: ["a"],
    check: (d) => expect(clipOf(d, "a").muted).toBe(true),
  },
  {
    name: "lock",
    on: { clip: "a" },
    item: "lock",
    sel: ["a"],
    check: (d) => expect(clipOf(d, "a").locked).toBe(true),
  },

  // Lane menu.
  {
    name: "ripple delete › selected clips deletes the clips, not the time selection",
    on: { lane: 0, at: 11 },
    item: "ripple-clips",
    sel: ["b"],
    range: [2, 4],
    lanes: [["a 0-10"], ["c 0-30"]],
    after: [],
  },
  {
    name: "ripple delete › time selection in selected clips",
    on: { lane: 0, at: 11 },
    item: "ripple-range-selected",
    sel: ["b"],
    range: [14, 16],
    lanes: [["a 0-10", "b 12-14", "+ 14-20"], ["c 0-30"]],
  },
  {
    name: "ripple delete › time selection in this track",
    on: { lane: 0, at: 11 },
    item: "ripple-range-track",
    sel: [],
    range: [2, 4],
    lanes: [["a 0-2", "+ 2-8", "b 10-20"], ["c 0-30"]],
  },
  {
    name: "ripple delete › time selection in all tracks",
    on: { lane: 0, at: 11 },
    item: "ripple-range-all",
    sel: [],
    range: [2, 4],
    lanes: [
      ["a 0-2", "+ 2-8", "b 10-20"],
      ["c 0-2", "+ 2-28"],
    ],
  },
  {
    name: "close the gap here",
    on: { lane: 0, at: 11 },
    item: "close-gap",
    sel: [],
    lanes: [["a 0-10", "b 10-20"], ["c 0-30"]],
  },
  {
    name: "add marker",
    on: { lane: 1, at: 40 },
    item: "marker",
    sel: [],
    check: (d) => expect(d.markers.map((m) => m.t)).toEqual([5]),
  },
  {
    name: "remove track (after the warning)",
    on: { lane: 0, at: 40 },
    item: "remove-track",
    sel: [],
    lanes: [["c 0-30"]],
  },

  // Track menu.
  {
    name: "duplicate track",
    on: { track: "t1" },
    item: "duplicate-track",
    sel: [],
    lanes: [["a 0-10", "b 12-22"], ["+ 0-10", "+ 12-22"], ["c 0-30"]],
  },
  {
    name: "mute and solo",
    on: { track: "t2" },
    item: "mute",
    sel: [],
    check: (d) => expect(d.tracks.map((t) => t.mute)).toEqual([false, true]),
  },
  {
    name: "solo",
    on: { track: "t2" },
    item: "solo",
    sel: [],
    check: (d) => expect(d.tracks.map((t) => t.solo)).toEqual([false, true]),
  },
  {
    name: "remove track",
    on: { track: "t2" },
    item: "remove-track",
    sel: [],
    lanes: [["a 0-10", "b 12-22"]],
  },

  // The command ids (native menu, palette) and the key.
  {
    name: "the Duplicate command copies the primary clip only, in its group, and keeps the selection",
    on: { command: "duplicate" },
    sel: ["a", "b"],
    lanes: [["a 0-10", "b 12-22", "+ 22-32"], ["c 0-30"]],
    after: ["a", "b"],
  },
  {
    name: "Ctrl+D duplicates the whole selection",
    on: { key: "key:duplicate" },
    sel: ["a", "b"],
    lanes: [["a 0-10", "b 12-22", "+ 10-20", "+ 22-32"], ["c 0-30"]],
    after: "copies",
  },
  {
    name: "the Delete command prefers the time selection",
    on: { command: "delete" },
    sel: ["b"],
    range: [2, 4],
    lanes: [
      ["a 0-2", "+ 4-10", "b 12-22"],
      ["c 0-2", "+ 4-30"],
    ],
  },
];

let restore: () => void = () => undefined;
let stops: (() => void)[] = [];

beforeEach(() => {
  setCurrentLang("en");
  prefs.ripple.value = false;
  stops.push(provideAreaServices());
  restore = setTransport({
    async post(message: string) {
      const { cmd } = JSON.parse(message) as { cmd: string };
      if (cmd === "clip_peak") return "10.5";
      if (cmd === "split_stereo") return `1${JSON.stringify([half("sL"), half("sR")])}`;
      if (cmd === "shell:dialog.confirm") return "1true";
      return "0no core here";
    },
  });
});

afterEach(() => {
  stops.forEach((s) => s());
  stops = [];
  ctxMenu.value = null;
  transcript.value = null;
  restore();
});

function rig(row: Row) {
  const core = new PageCore({
    invoke,
    initial: fixture(row.overlap, row.ownSource),
    requestFrame: () => 0,
    cancelFrame: () => undefined,
  });
  const tl = new Timeline(core, { invoke, requestFrame: () => 0, toast: () => undefined });
  stops.push(
    () => tl.dispose(),
    () => core.dispose(),
  );
  stops.push(registerEditCommands(tl, invoke));
  tl.interaction.selection.value = [...row.sel];
  tl.interaction.timeSel.value = row.range ? { from: row.range[0], to: row.range[1] } : null;
  tl.transport.playhead.value = 5;
  return { core, tl };
}

function pick(id: string | [string, string]): void {
  const items = ctxMenu.value?.items ?? [];
  const entry = (list: CtxItem[], match: (e: Extract<CtxItem, { name: string }>) => boolean) => {
    const e = list.find((x) => "name" in x && match(x)) as Extract<CtxItem, { name: string }> | undefined;
    if (!e) throw new Error(`no item ${String(id)} in ${list.map((x) => ("name" in x ? x.name : "-"))}`);
    expect(e.disabled ?? false).toBe(false);
    return e;
  };
  if (typeof id === "string") {
    entry(items, (e) => e.id === id).action();
    return;
  }
  entry(items, (e) => e.id === id[0]).action();
  entry(ctxMenu.value?.items ?? [], (e) => e.name === id[1]).action();
}

async function runRow(tl: Timeline, row: Row): Promise<void> {
  const on = row.on;
  if ("clip" in on) openClipMenu(tl, invoke, on.clip, 100, 100, on.at);
  else if ("lane" in on) openLaneMenu(tl, on.lane, on.at, 100, 100);
  else if ("track" in on) openTrackMenu(tl, on.track, 100, 100);
  if ("command" in on) runCommand(on.command);
  else if ("key" in on) runKeyAction(on.key, on.arg);
  else pick(row.item!);
  await settle();
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("every editing item of the lane, clip and track menus", () => {
  it.each(ROWS)("$name", async (row) => {
    const { core, tl } = rig(row);
    const before = core.doc.peek();
    await runRow(tl, row);
    const doc = core.doc.peek();
    expect(lanes(doc)).toEqual(row.lanes ?? lanes(before));
    if (row.after === "copies") {
      const made = doc.tracks.flatMap((t) => t.clips.map((c) => c.id)).filter((id) => !FIXTURE_IDS.has(id));
      expect(tl.interaction.selection.value).toEqual(made);
    } else if (row.after) expect(tl.interaction.selection.value).toEqual(row.after);
    row.check?.(doc);
    if (row.lanes || row.check) expect(core.histView.peek().rows.length).toBe(1);
  });

  it("the duplicate command keeps the copy in the primary clip's group", async () => {
    const { core, tl } = rig({ name: "", on: { command: "duplicate" }, sel: [] });
    core.replace({
      ...core.doc.peek(),
      tracks: core.doc
        .peek()
        .tracks.map((t) => ({ ...t, clips: t.clips.map((c) => ({ ...c, groupId: "g1" })) })),
    });
    tl.interaction.selection.value = ["c", "a", "b"];
    runCommand("duplicate");
    const copies = core.doc
      .peek()
      .tracks.flatMap((t) => t.clips)
      .filter((c) => !FIXTURE_IDS.has(c.id));
    expect(copies.map((c) => [c.start, c.groupId])).toEqual([[22, "g1"]]);
    expect(tl.interaction.selection.value).toEqual(["c", "a", "b"]);
  });
});

describe("deleting the last clip of the transcribed source", () => {
  const usesS2 = (d: Doc) => d.tracks.some((t) => t.clips.some((c) => c.sourceId === "s2"));
  // b alone uses "s2", whose transcript shows.
  const rows: (Omit<Row, "ownSource" | "name"> & { name: string; kept: boolean })[] = [
    { name: "the Delete key", on: { key: "key:delete", arg: { ripple: false } }, sel: ["b"], kept: false },
    {
      name: "the Delete key on another clip",
      on: { key: "key:delete", arg: { ripple: false } },
      sel: ["a"],
      kept: true,
    },
    { name: "the clip menu's delete", on: { clip: "b" }, item: "delete", sel: ["b"], kept: false },
    {
      name: "the clip menu's delete and close gap",
      on: { clip: "b" },
      item: "delete-ripple",
      sel: ["b"],
      kept: false,
    },
    {
      name: "ripple delete › selected clips",
      on: { lane: 0, at: 11 },
      item: "ripple-clips",
      sel: ["b"],
      kept: false,
    },
    { name: "a range over the whole clip", on: { command: "delete" }, sel: [], range: [11, 23], kept: false },
    { name: "a range over part of it", on: { command: "delete" }, sel: [], range: [11, 15], kept: true },
    {
      name: "ripple delete › time selection in this track",
      on: { lane: 0, at: 40 },
      item: "ripple-range-track",
      sel: [],
      range: [11, 23],
      kept: false,
    },
    { name: "cut", on: { command: "cut-clips" }, sel: ["b"], kept: false },
    { name: "removing its track", on: { track: "t1" }, item: "remove-track", sel: [], kept: false },
    { name: "removing another track", on: { track: "t2" }, item: "remove-track", sel: [], kept: true },
  ];
  it.each(rows)(
    "by $name: the transcript stays while Undo can bring b back, then only while a clip uses s2 ($kept)",
    async (row) => {
      const { core, tl } = rig({ ...row, ownSource: true });
      const stop = keepTranscriptWhileReachable(core);
      try {
        transcript.value = { sourceId: "s2", segments: [{ start: 0, end: 1, text: "hej", words: [] }] };
        await runRow(tl, row);
        expect(core.histView.peek().rows).toHaveLength(1);
        expect(transcript.value?.sourceId).toBe("s2");
        core.undo();
        expect(usesS2(core.doc.peek())).toBe(true);
        expect(transcript.value?.sourceId).toBe("s2");
        core.redo();
        expect(usesS2(core.doc.peek())).toBe(row.kept);
        core.history.resetHistory();
        expect(transcript.value !== null).toBe(row.kept);
      } finally {
        stop();
      }
    },
  );
});
