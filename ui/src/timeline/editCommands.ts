// The editing commands and key actions of the timeline: trims, nudge, duplicate, group, the
// deletes, crossfade, the clipboard, markers and cue marks, and removing tracks. Each turns the
// page state (selection, time selection, playhead, active track) into one document operation and
// commits it as one undo step through the interaction's commit, which also shows the message.

import { signal } from "@preact/signals";
import { registerCommand, registerKeyAction } from "../platform/commandRegistry";
import { findClip, isEdit, type EditOutcome } from "../document/clipEdit";
import { providedService } from "../commands/services";
import {
  deleteRange,
  deleteRequested,
  deleteSelected,
  duplicateOne,
  duplicateSelected,
  groupClips,
  nudge,
  nudgeStep,
  trimToPlayhead,
  trimToSelection,
  ungroupClips,
} from "../document/clipOps";
import {
  copyRange,
  copySelectedClips,
  copyToast,
  pasteClips,
  rangeScope,
  resolveSources,
  type Clipboard,
  type SourceResolver,
} from "../document/clipboard";
import { crossfadeSelected, setAutoCrossfadeSource } from "../document/fades";
import { cueMarkToEdit, toggleCueMark } from "../document/markOps";
import type { SourceEntry, SourceMeta } from "../document/model";
import { addMarkerAt } from "../document/ops";
import { planRemoveTracks, removeTracks, tracksToRemove } from "../document/trackOps";
import { matchesFingerprint } from "../document/fingerprint";
import { Channel } from "../platform/bridge";
import { askConfirm } from "../platform/confirm";
import { t, tr } from "../platform/i18n";
import { prefs } from "../platform/prefs";
import { showToast } from "../platform/toast";
import type { Invoke } from "../platform/invokeType";
import { hasRange } from "./selection";
import type { Timeline } from "./timeline";

/** The page's clip clipboard: kept across projects opened in the same page. */
export const clipboard = signal<Clipboard | null>(null);

/** The cue mark whose note is being edited. */
export const cueNoteEditing = signal<{ clipId: string; index: number } | null>(null);

const noTexts = { duration: () => "", channels: () => "", sampleRate: () => "" };

/** Imports a path again for a paste; a file that fails or does not match gives null. */
export function importResolver(invoke: Invoke): SourceResolver {
  return {
    async importMatching(path: string, meta: SourceMeta): Promise<SourceEntry | null> {
      const info = (await invoke("import_audio", {
        path,
        channel: new Channel(),
        jobId: null,
      })) as SourceEntry;
      if (!info || typeof info.id !== "string") return null;
      if (!matchesFingerprint(info, meta, noTexts).ok) {
        await invoke("remove_source", { id: info.id }).catch(() => undefined);
        return null;
      }
      return info;
    },
  };
}

function primaryTrackId(tl: Timeline): string | null {
  const sel = tl.interaction.selection.peek();
  const id = sel[sel.length - 1];
  const place = id ? findClip(tl.core.doc.peek(), id) : undefined;
  return place ? tl.core.doc.peek().tracks[place.track]!.id : null;
}

/** Copy, and for cut remove what was copied (a range never ripples). */
export function copyOrCut(tl: Timeline, cut: boolean): void {
  const ia = tl.interaction;
  const doc = tl.core.doc.peek();
  const sel = ia.selection.peek();
  const range = ia.timeSel.peek();
  if (hasRange(range)) {
    const scope = rangeScope(doc, sel, ia.rangeTrack.peek());
    const board = copyRange(doc, { from: range.from, to: range.to, scope });
    if (!board) {
      say("app.selectionNoOverlap");
      return;
    }
    clipboard.value = board;
    if (!cut) {
      const m = copyToast(board, true);
      say(m.key, m.values);
      return;
    }
    const ids = scope ?? undefined;
    commitDelete(
      tl,
      deleteRange(doc, { from: range.from, to: range.to, ripple: false, ...(ids ? { ids } : {}) }),
      "history.deleteRange",
    );
    return;
  }
  const board = copySelectedClips(doc, sel);
  if (!board) return;
  clipboard.value = board;
  if (!cut) {
    const m = copyToast(board, false);
    say(m.key, m.values);
    return;
  }
  commitDelete(
    tl,
    deleteSelected(doc, { selection: sel, ripple: prefs.ripple.peek() }),
    "history.deleteClip",
  );
}

/** Commits a deletion (never crossfaded). */
export function commitDelete(tl: Timeline, outcome: EditOutcome, label: string): boolean {
  return tl.interaction.commit(outcome, { label, crossfade: false });
}

function say(key: string, values?: Record<string, string | number>): void {
  showToast(tr(key, values));
}

export async function paste(tl: Timeline, original: boolean, invoke: Invoke): Promise<void> {
  const ia = tl.interaction;
  const board = clipboard.peek();
  if (!board) {
    say("app.nothingToPaste");
    return;
  }
  const { added, map } = await resolveSources(tl.core.doc.peek(), board, importResolver(invoke));
  const doc = tl.core.doc.peek();
  const active = ia.activeTrack.peek();
  const activeIdx = active ? doc.tracks.findIndex((x) => x.id === active) : -1;
  const baseTrack = original || activeIdx < 0 ? board.baseTrack : activeIdx;
  const at = original ? board.baseStart : tl.transport.playhead.peek();
  ia.commit(pasteClips(doc, { board, at, baseTrack, added, map }), { label: "history.paste" });
}

/** The Delete key and the delete menu ids. */
export function deleteNow(tl: Timeline, ripple: boolean): void {
  const ia = tl.interaction;
  const range = ia.timeSel.peek();
  const r = deleteRequested(tl.core.doc.peek(), {
    selection: ia.selection.peek(),
    range: hasRange(range) ? range : null,
    ripple,
  });
  if (commitDelete(tl, r.outcome, r.label) && r.range && ripple) ia.timeSel.value = null;
}

/** "remove-track" and the track and lane menus: asks first when clips would go. */
export async function removeTracksNow(tl: Timeline, pressed: string | null): Promise<void> {
  const ia = tl.interaction;
  const doc = tl.core.doc.peek();
  const ids = tracksToRemove(doc, {
    pressed,
    trackSel: ia.trackSel.peek().ids,
    primaryClipTrack: pressed ? null : primaryTrackId(tl),
  });
  const plan = planRemoveTracks(doc, ids);
  if ("error" in plan) {
    say(plan.error);
    return;
  }
  if (plan.ask) {
    const yes = await askConfirm(
      t("app.confirmDeleteTracks", { n: plan.ids.length, clips: plan.clips }),
      { title: t("app.deleteTracksTitle"), kind: "warning" },
      false,
    );
    if (!yes) return;
  }
  tl.core.edit((d) => removeTracks(d, { ids: plan.ids }), { label: "history.deleteTrack" });
  ia.trackSel.value = { ids: [], anchor: null };
  say("app.tracksDeleted", { n: plan.ids.length });
}

export function registerEditCommands(tl: Timeline, invoke: Invoke): () => void {
  const { interaction: ia, transport: tr, core } = tl;
  setAutoCrossfadeSource(() => prefs.autoCrossfade.peek());
  const sel = () => ia.selection.peek();
  const doc = () => core.doc.peek();
  const play = () => tr.playhead.peek();
  const run = (o: EditOutcome, label: string, crossfade = true) => ia.commit(o, { label, crossfade });
  const stops = [
    registerCommand("trim-start", () =>
      run(trimToPlayhead(doc(), { selection: sel(), t: play(), side: "start" }), "history.split"),
    ),
    registerCommand("trim-end", () =>
      run(trimToPlayhead(doc(), { selection: sel(), t: play(), side: "end" }), "history.split"),
    ),
    registerCommand("trim-to-selection", () => {
      const r = ia.timeSel.peek();
      run(trimToSelection(doc(), { selection: sel(), from: r?.from ?? 0, to: r?.to ?? 0 }), "history.trim");
    }),
    registerKeyAction("key:nudge", (arg) => {
      const { dir, steps } = arg as { dir: -1 | 1; steps: number };
      const step = nudgeStep(prefs.nudgeMode.peek(), tl.view.zoom.peek(), prefs.nudgeStepMs.peek(), steps);
      run(nudge(doc(), { selection: sel(), delta: dir * step }), "history.nudge");
    }),
    // The menu's and the palette's Duplicate copies the primary clip only; Ctrl+D the selection.
    registerCommand("duplicate", () => {
      const primary = sel()[sel().length - 1];
      if (primary === undefined) say("app.selectClipFirst");
      else run(duplicateOne(doc(), { clipId: primary }), "history.duplicate", false);
    }),
    registerKeyAction("key:duplicate", () =>
      run(duplicateSelected(doc(), { selection: sel() }), "history.duplicate", false),
    ),
    registerCommand("group", () => run(groupClips(doc(), { selection: sel() }), "history.group", false)),
    registerCommand("ungroup", () =>
      run(ungroupClips(doc(), { selection: sel() }), "history.ungroup", false),
    ),
    registerCommand("delete", () => deleteNow(tl, prefs.ripple.peek())),
    registerCommand("ripple-delete", () => deleteNow(tl, true)),
    registerCommand("ripple-all-tracks", () => {
      const r = ia.timeSel.peek();
      if (!hasRange(r)) {
        say("app.selectRangeFirst");
        return;
      }
      if (
        commitDelete(tl, deleteRange(doc(), { from: r.from, to: r.to, ripple: true }), "history.deleteRange")
      )
        ia.timeSel.value = null;
    }),
    registerKeyAction("key:delete", (arg) => {
      // A selected DJ span goes first; the clips and the range stay.
      if (providedService("deleteSelectedSpan")?.(core)) return;
      const ripple = (arg as { ripple: boolean }).ripple;
      deleteNow(tl, ripple || prefs.ripple.peek());
    }),
    registerCommand("crossfade", () =>
      run(crossfadeSelected(doc(), { selection: sel() }), "history.editClip", false),
    ),
    registerCommand("copy-clips", () => copyOrCut(tl, false)),
    registerCommand("cut-clips", () => copyOrCut(tl, true)),
    registerCommand("paste-clips", () => paste(tl, false, invoke)),
    registerCommand("paste-original", () => paste(tl, true, invoke)),
    registerCommand("marker", () =>
      core.edit((d) => addMarkerAt(d, { t: play() }), { label: "history.addMarker" }),
    ),
    registerKeyAction("key:cue-mark", () =>
      run(toggleCueMark(doc(), { selection: sel(), t: play() }), "history.addMarker", false),
    ),
    registerKeyAction("key:cue-note", () => {
      const r = cueMarkToEdit(doc(), { selection: sel(), t: play() });
      if ("error" in r) {
        say(r.error);
        return;
      }
      if (r.outcome && !run(r.outcome, "history.addMarker", false) && !isEdit(r.outcome)) return;
      cueNoteEditing.value = { clipId: r.clipId, index: r.index };
    }),
    registerCommand("remove-track", () => removeTracksNow(tl, null)),
  ];
  return () => stops.forEach((stop) => stop());
}
