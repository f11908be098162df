// The timeline's and the transport's command ids and key actions, registered with the page's one
// registry while the lanes view is mounted. The native menu, the palette, the toolbar and the
// keyboard handler reach them only through the registry.

import { signal } from "@preact/signals";
import { registerCommand, registerKeyAction } from "../platform/commandRegistry";
import {
  findClip,
  isEdit,
  moveSelectedByTrack,
  splitAllAt,
  splitSelected,
  strictlyInside,
} from "../document/clipEdit";
import { showToast } from "../platform/toast";
import { tr } from "../platform/i18n";
import type { Tool } from "./hitTest";
import { TOOLS } from "./hitTest";
import { fitHeights, scaleHeights } from "./laneHeights";
import { editPoints, hasRange, stepPoint } from "./selection";
import type { Timeline } from "./timeline";

/** Whether the Selection / View panel shows. */
export const selectionPanelOpen = signal(false);

/** Fit the time selection, or say that one is needed. */
function fitSelection(tl: Timeline): void {
  const sel = tl.interaction.timeSel.peek();
  if (!hasRange(sel)) {
    showToast(tr("app.selectRangeFirst"));
    return;
  }
  tl.view.fitRange(sel.from, sel.to);
}

/** Fit the primary clip, or say that one is needed. */
function fitClip(tl: Timeline): void {
  const sel = tl.interaction.selection.peek();
  const id = sel[sel.length - 1];
  const place = id ? findClip(tl.core.doc.peek(), id) : undefined;
  if (!place) {
    showToast(tr("app.selectClipFirst"));
    return;
  }
  tl.view.fitRange(place.clip.start, place.clip.start + place.clip.dur);
}

/** "split": the selected clips at the playhead, at zero crossings when snapping is on. */
async function splitAtPlayhead(tl: Timeline): Promise<void> {
  const ia = tl.interaction;
  const at = tl.transport.playhead.peek();
  const selection = ia.selection.peek();
  const doc = tl.core.doc.peek();
  const clips = selection
    .map((id) => findClip(doc, id)?.clip)
    .filter((c): c is NonNullable<typeof c> => c !== undefined && strictlyInside(c, at));
  const points = clips.length > 0 ? await ia.splitPoints(clips, at) : {};
  ia.commit(splitSelected(tl.core.doc.peek(), { selection: ia.selection.peek(), t: at, points }), {
    label: "history.split",
  });
}

async function splitAllAtPlayhead(tl: Timeline): Promise<void> {
  const ia = tl.interaction;
  const at = tl.transport.playhead.peek();
  const clips = tl.core.doc.peek().tracks.flatMap((tr) => tr.clips.filter((c) => strictlyInside(c, at)));
  const points = clips.length > 0 ? await ia.splitPoints(clips, at) : {};
  ia.commit(splitAllAt(tl.core.doc.peek(), { t: at, points }), { label: "history.split" });
}

/** Alt+wheel over the headers and Alt+= / Alt+−: every lane taller or shorter, one coalesced step. */
export function scaleAllHeights(tl: Timeline, factor: number): void {
  tl.core.edit((d) => scaleHeights(d, { factor }), {
    label: "history.resizeTrack",
    coalesceKey: "history.resizeTrackWheel",
  });
}

export function registerTimelineCommands(tl: Timeline): () => void {
  const { view, interaction: ia, transport: tr, core } = tl;
  const tool = (name: Tool) =>
    registerCommand(`tool-${name}`, () => ia.setTool(name), { active: () => ia.tool.value === name });
  const playhead = () => tr.playhead.peek();
  const stops = [
    ...TOOLS.map(tool),
    registerCommand("fit-timeline", () => view.fitProject()),
    registerCommand("fit-tracks", () =>
      core.edit((d) => fitHeights(d, { viewportHeight: view.height.peek() }), {
        label: "history.resizeTrack",
      }),
    ),
    registerCommand("fit-selection", () => fitSelection(tl)),
    registerCommand("fit-clip", () => fitClip(tl)),
    registerCommand("zoom-1s", () => view.zoomToSeconds(1, playhead())),
    registerCommand("zoom-10s", () => view.zoomToSeconds(10, playhead())),
    registerCommand("zoom-60s", () => view.zoomToSeconds(60, playhead())),
    registerCommand("loop-selection", () => tr.toggleLoop(), { active: () => tr.loopSelection.value }),
    registerCommand("skip-selection", () => tr.toggleSkip(), { active: () => tr.skipSelection.value }),
    registerCommand("selection-view", () => (selectionPanelOpen.value = !selectionPanelOpen.peek()), {
      active: () => selectionPanelOpen.value,
    }),
    registerCommand("select-all", () => ia.selectAll()),
    registerCommand("deselect", () => (ia.selection.value = [])),
    registerCommand("split", () => splitAtPlayhead(tl)),
    registerCommand("split-all", () => splitAllAtPlayhead(tl)),
    registerKeyAction("key:play-pause", () => void tr.togglePlay()),
    registerKeyAction("key:shuttle", (arg) => {
      const dir = (arg as { dir: -1 | 0 | 1 }).dir;
      if (dir === 0) void tr.shuttleStop();
      else void tr.shuttle(dir);
    }),
    registerKeyAction("key:step", (arg) => {
      const { dir, coarse } = arg as { dir: -1 | 1; coarse: boolean };
      tr.step(dir, coarse, view.visibleWidth / view.zoom.peek());
    }),
    registerKeyAction("key:jump", (arg) => {
      const { dir, markers } = arg as { dir: -1 | 1; markers: boolean };
      const to = stepPoint(editPoints(core.doc.peek(), markers), playhead(), dir);
      if (to !== null) tr.seekTo(to);
    }),
    registerKeyAction("key:move-track", (arg) => {
      const dir = (arg as { dir: -1 | 1 }).dir;
      const outcome = moveSelectedByTrack(core.doc.peek(), { selection: ia.selection.peek(), dir });
      if (isEdit(outcome) && outcome.doc === core.doc.peek()) return;
      ia.commit(outcome, { label: "history.moveClip", crossfade: false });
    }),
    registerKeyAction("key:drop-playhead", () => {
      const at = ia.pointerTime.peek();
      if (at === null) return false;
      tr.seekTo(at);
    }),
    registerKeyAction("key:zoom", (arg) => view.zoomAround((arg as { factor: number }).factor, playhead())),
    registerKeyAction("key:track-height", (arg) => scaleAllHeights(tl, (arg as { factor: number }).factor)),
    registerKeyAction("key:fit-selection-or-clip", () => {
      if (hasRange(ia.timeSel.peek())) fitSelection(tl);
      else fitClip(tl);
    }),
    registerKeyAction("key:home", () => tr.seekTo(0)),
    registerKeyAction("key:end", () => tr.seekTo(view.duration.peek())),
    registerKeyAction("key:page", (arg) => view.pageScroll((arg as { dir: 1 | -1 }).dir)),
    registerKeyAction("key:escape", () => {
      if (!ia.escape()) ia.clearAll();
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
