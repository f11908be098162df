// The "dj-fx" command and the palette in the frame's overlays; the palette loads on first use.
// Also the seam the clip menu calls: `djfxMenuEntries` builds its "DJ effect" submenu.

import { registerCommand, registerKeyAction } from "../platform/commandRegistry";
import type { DjPreset, PlaceMode } from "../document/djPlacement";
import { DJ_PRESETS, selOverlaps } from "../document/djPlacement";
import type { PageCore } from "../document/store";
import { currentCore, useCore } from "../document/appCore";
import { invoke } from "../platform/bridge";
import { t } from "../platform/i18n";
import { lazyView } from "../platform/lazy";
import { registerSlot } from "../platform/slots";
import { showToast } from "../platform/toast";
import { timelineOf, type DjMenuEntry, type TimelineService } from "../commands/services";
import { deleteSelectedSpan, openPalette, palette, placePresetOnClip, type DjHost } from "./flow";
import type { FxPaletteProps } from "./FxPalette";
import type { SpanLayerProps } from "./SpanLayer";
import { findClip } from "./ops";

const FxPalette = lazyView<FxPaletteProps>(() => import("./FxPalette"), "none");
const SpanLayer = lazyView<SpanLayerProps>(() => import("./SpanLayer"), "none");

/** The spans over the lanes, loaded once some clip holds one. */
function SpanLayerSlot() {
  const core = useCore();
  const any = core.doc.value.tracks.some((tr) => tr.clips.some((c) => (c.fx?.length ?? 0) > 0));
  return any ? <SpanLayer tl={timelineOf(core)} /> : null;
}

export function liveDjHost(core: PageCore, tl: TimelineService): DjHost {
  const ia = tl.interaction;
  return {
    core,
    invoke: (cmd, args) => invoke(cmd, args),
    text: (key, values) => t(key, values),
    toast: showToast,
    playhead: () => tl.transport.playhead.peek(),
    selection: () => ia.selection.peek(),
    timeSel: () => ia.timeSel.peek(),
    activeTrack: () => ia.activeTrack.peek(),
    setActiveTrack: (id) => (ia.activeTrack.value = id),
  };
}

function PaletteSlot() {
  const core = useCore();
  const tl = timelineOf(core);
  const state = palette.value;
  if (!state) return null;
  const hit = findClip(core.doc.value, state.clipId);
  if (!hit) return null;
  const host = liveDjHost(core, tl);
  return (
    <FxPalette
      state={state}
      clipName={hit.clip.name}
      clipStart={hit.clip.start}
      clipEnd={hit.clip.start + hit.clip.dur}
      timeSel={tl.interaction.timeSel.value}
      onMode={(mode) => (palette.value = { ...state, mode })}
      onChoose={(p) => void placePresetOnClip(host, state.clipId, p, state.mode, state.at)}
      onClose={() => (palette.value = null)}
    />
  );
}

/** The clip menu's "DJ effect" submenu for a clip clicked at `time`. */
export function djfxMenuEntries(core: PageCore, clipId: string, time: number): DjMenuEntry[] {
  const tl = timelineOf(core);
  const hit = findClip(core.doc.peek(), clipId);
  if (!hit) return [];
  const host = liveDjHost(core, tl);
  const range = selOverlaps(tl.interaction.timeSel.peek(), hit.clip.start, hit.clip.start + hit.clip.dur);
  const mode: PlaceMode = range ? "range" : "edge";
  const item = (p: DjPreset): DjMenuEntry => ({
    kind: "item",
    label: t("djfx.preset." + p.id),
    run: () => void placePresetOnClip(host, clipId, p, mode, time),
  });
  return [
    { kind: "heading", label: t("djfx.menuTitle", { clip: hit.clip.name }) },
    { kind: "heading", label: t(range ? "djfx.groupOutRange" : "djfx.groupOutEdge") },
    ...DJ_PRESETS.filter((p) => p.group === "out").map(item),
    { kind: "heading", label: t(range ? "djfx.groupInRange" : "djfx.groupInEdge") },
    ...DJ_PRESETS.filter((p) => p.group === "in").map(item),
    { kind: "separator" },
    { kind: "item", label: t("djfx.moreOptions"), run: () => void openPalette(host, { clipId, time }) },
  ];
}

export function registerDjfxViews(): () => void {
  const stops = [
    registerSlot("overlays", SpanLayerSlot),
    registerSlot("overlays", PaletteSlot),
    registerCommand("dj-fx", () => {
      const core = currentCore();
      openPalette(liveDjHost(core, timelineOf(core)));
    }),
    // Delete removes the selected span before anything else; the timeline's Delete (clips,
    // ranges) asks `deleteSelectedSpan` first, and this one serves while no timeline is there.
    registerKeyAction("key:delete", () => deleteSelectedSpan({ core: currentCore() })),
  ];
  return () => stops.forEach((stop) => stop());
}
