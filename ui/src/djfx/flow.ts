// Placing DJ spans from the palette and the clip menu: which clip the palette opens on, the
// beat analysis asked for before a placement, the undo step, the selected span and the toast.
// The views call these; nothing here touches the DOM.

import { signal } from "@preact/signals";
import type { BeatAnalysis, DjPreset, PlaceMode } from "../document/djPlacement";
import { spanNameKey } from "../document/djPlacement";
import type { PageCore } from "../document/store";
import type { Invoke } from "../platform/invokeType";
import type { TimeSel } from "../document/timeSel";
import { selectedSpan, spanPanel } from "../document/spanSelection";
import {
  DJFX_ADD_LABEL,
  DJFX_REMOVE_LABEL,
  addPreset,
  findClip,
  initialMode,
  paletteTarget,
  removeSpan,
} from "./ops";
import type { ShownText } from "../platform/i18n";

export interface PaletteState {
  trackId: string;
  clipId: string;
  at: number;
  origin: "click" | "playhead" | "clipStart";
  mode: PlaceMode;
}

export const palette = signal<PaletteState | null>(null);

export interface DjHost {
  core: PageCore;
  invoke: Invoke;
  text(key: string, values?: Record<string, string | number>): string;
  toast(text: ShownText): void;
  playhead(): number;
  selection(): readonly string[];
  timeSel(): TimeSel | null;
  activeTrack(): string | null;
  setActiveTrack(id: string): void;
}

/** Opens the palette on a clip (the one given, else the selection's, else under the playhead). */
export function openPalette(host: DjHost, args: { clipId?: string; time?: number } = {}): boolean {
  const doc = host.core.doc.peek();
  const req: Parameters<typeof paletteTarget>[1] = {
    selection: host.selection(),
    playhead: host.playhead(),
  };
  if (args.clipId !== undefined) req.clipId = args.clipId;
  if (args.time !== undefined) req.time = args.time;
  const active = host.activeTrack();
  if (active !== null) req.activeTrackId = active;
  const target = paletteTarget(doc, req);
  if (!target.ok) {
    host.toast(host.text(target.reason));
    return false;
  }
  const clip = findClip(doc, target.clip.clipId)!.clip;
  palette.value = {
    trackId: target.clip.trackId,
    clipId: target.clip.clipId,
    at: target.at,
    origin: target.origin,
    mode: initialMode(clip, host.timeSel()),
  };
  return true;
}

// Sources whose analysis was asked for in this page, answered or not: a source without a
// beat is not asked again on every placement.
const asked = new Set<string>();

/** The source's beat analysis, asked from the core the first time; a failure places without it. */
async function ensureAnalysis(host: DjHost, sourceId: string): Promise<void> {
  const core = host.core;
  if (core.analyses.peek()[sourceId] || asked.has(sourceId)) return;
  asked.add(sourceId);
  try {
    const a = (await host.invoke("analyze_beats", {
      sourceId,
      numerator: core.doc.peek().tempo.numerator,
    })) as BeatAnalysis | null;
    if (a && typeof a.bpm === "number" && Number.isFinite(a.bpm) && a.bpm > 0) {
      core.analyses.value = { ...core.analyses.peek(), [sourceId]: a };
    }
  } catch {
    // Placement goes on without a song beat.
  }
}

/** Adds a preset to a clip in a mode; true when it was added. */
export async function placePresetOnClip(
  host: DjHost,
  clipId: string,
  preset: DjPreset,
  mode: PlaceMode,
  at: number,
): Promise<boolean> {
  const first = findClip(host.core.doc.peek(), clipId);
  if (!first) return false;
  await ensureAnalysis(host, first.clip.sourceId);
  const hit = findClip(host.core.doc.peek(), clipId);
  if (!hit) return false;
  let added: ReturnType<typeof addPreset>["span"];
  host.core.edit(
    (d) => {
      const r = addPreset(d, clipId, preset, { mode, at, sel: host.timeSel() }, host.core.analyses.peek());
      added = r.span;
      return r.doc;
    },
    { label: DJFX_ADD_LABEL },
  );
  if (!added) return false;
  selectedSpan.value = { clipId, spanId: added.id };
  palette.value = null;
  host.setActiveTrack(hit.track.id);
  host.toast(host.text("djfx.added", { name: host.text(spanNameKey(added)), clip: hit.clip.name }));
  return true;
}

/** Removes a span; the selection goes with it. */
export function removeSpanFlow(host: Pick<DjHost, "core">, clipId: string, spanId: string): void {
  host.core.edit((d) => removeSpan(d, clipId, spanId), { label: DJFX_REMOVE_LABEL });
  const sel = selectedSpan.peek();
  if (sel && sel.clipId === clipId && sel.spanId === spanId) selectedSpan.value = null;
  const open = spanPanel.peek();
  if (open && open.clipId === clipId && open.spanId === spanId) spanPanel.value = null;
}

/**
 * The timeline's Delete: removes the selected span first and answers true; a selected span that
 * no longer exists is deselected and the key goes on.
 */
export function deleteSelectedSpan(host: Pick<DjHost, "core">): boolean {
  const sel = selectedSpan.peek();
  if (!sel) return false;
  const hit = findClip(host.core.doc.peek(), sel.clipId);
  if (!hit || !hit.clip.fx?.some((s) => s.id === sel.spanId)) {
    selectedSpan.value = null;
    return false;
  }
  removeSpanFlow(host, sel.clipId, sel.spanId);
  return true;
}
