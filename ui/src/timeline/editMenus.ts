// The right-click menus of the timeline: the clip menu (the hub of the clip operations), the
// lane menu, the fade and crossfade menus, the track menu and the marker menu. Each builds its
// items from the page state when it opens; every item runs one operation as one undo step.

import { signal } from "@preact/signals";
import { hasCommand } from "../platform/commandRegistry";
import { runCommand } from "../commands/run";
import { findClip, isEdit, splitSelected, strictlyInside, type EditOutcome } from "../document/clipEdit";
import {
  applyStereoSplit,
  closeGap,
  deleteOne,
  deleteRange,
  deleteSelected,
  duplicateOne,
  duplicateSelected,
  groupClips,
  normalizeGain,
  restack,
  revealWholeFile,
  setClipColor,
  trimToPlayhead,
  ungroupClips,
  type StackMove,
} from "../document/clipOps";
import { changeCrossfade, isSymmetric, setFade, type CrossfadePair, type FadeSide } from "../document/fades";
import { deleteMarker, setMarkerColor } from "../document/markOps";
import { CLIP_COLORS, type Clip, type FadeFamily, type SourceEntry } from "../document/model";
import { addMarkerAt } from "../document/ops";
import { changeTrack, duplicateTrack } from "../document/trackOps";
import { Channel } from "../platform/bridge";
import { t, tr } from "../platform/i18n";
import type { Invoke } from "../platform/invokeType";
import { revealInFolder } from "../platform/reveal";
import { prefs } from "../platform/prefs";
import { showToast } from "../platform/toast";
import { selectedSpan } from "../document/spanSelection";
import { providedService, service } from "../commands/services";
import { clipMenuShape } from "./clipMenuModel";
import { openMenu, type CtxItem } from "./ContextMenu";
import { commitDelete, removeTracksNow } from "./editCommands";
import { hasRange, selectClip } from "./selection";
import type { Timeline } from "./timeline";

/** The clip dialog that shows: the label dialog or the info dialog, for one clip. */
export const clipDialog = signal<{ kind: "label" | "info"; clipId: string } | null>(null);

/** The track whose name field is open. */
export const renamingTrack = signal<string | null>(null);

const COLOR_NAMES = [
  "marker.colRed",
  "marker.colAmber",
  "marker.colGreen",
  "marker.colBlue",
  "marker.colPurple",
];

function item(
  name: string,
  action: () => void,
  extra: Partial<Extract<CtxItem, { name: string }>> = {},
): CtxItem {
  return { name, action, ...extra };
}

const SEP: CtxItem = { sep: true };

function commit(
  tl: Timeline,
  o: EditOutcome,
  label: string,
  opts: { crossfade?: boolean; coalesceKey?: string } = {},
) {
  return tl.interaction.commit(o, {
    label,
    crossfade: opts.crossfade ?? false,
    ...(opts.coalesceKey ? { coalesceKey: opts.coalesceKey } : {}),
  });
}

/** Edit clip: the clip replaced by its changed copy (coalesced per clip). */
export function editClipNow(tl: Timeline, clipId: string, change: (c: Clip) => Clip, coalesce = true): void {
  const doc = tl.core.doc.peek();
  const place = findClip(doc, clipId);
  if (!place) return;
  const next = change(place.clip);
  if (next === place.clip) return;
  const tracks = doc.tracks.map((tr, i) =>
    i === place.track ? { ...tr, clips: tr.clips.map((c) => (c.id === clipId ? next : c)) } : tr,
  );
  commit(
    tl,
    { doc: { ...doc, tracks }, touched: [] },
    "history.editClip",
    coalesce ? { coalesceKey: `history.editClip:${clipId}` } : {},
  );
}

function submenu(x: number, y: number, title: string, items: CtxItem[]): () => void {
  return () => openMenu({ x, y, title, items });
}

async function normalize(tl: Timeline, invoke: Invoke, clipId: string): Promise<void> {
  const c = findClip(tl.core.doc.peek(), clipId)?.clip;
  if (!c) return;
  let peak: number | null;
  try {
    const answer = await invoke("clip_peak", { req: { sourceId: c.sourceId, off: c.off, dur: c.dur } });
    peak = typeof answer === "number" ? answer : null;
  } catch (e) {
    showToast(tr("app.normalizeFailed", { e: t(String(e)) }));
    return;
  }
  const n = normalizeGain(peak);
  if ("error" in n) {
    showToast(tr(n.error));
    return;
  }
  const now = findClip(tl.core.doc.peek(), clipId)?.clip;
  if (!now || now.locked) return;
  editClipNow(tl, clipId, (x) => ({ ...x, gain: n.gain }));
  showToast(tr("app.normalizedTo", { db: n.db }));
}

async function splitStereo(tl: Timeline, invoke: Invoke, clipId: string): Promise<void> {
  const c = findClip(tl.core.doc.peek(), clipId)?.clip;
  if (!c) return;
  let pair: [SourceEntry, SourceEntry];
  try {
    const answer = (await invoke("split_stereo", {
      sourceId: c.sourceId,
      channel: new Channel(),
      jobId: null,
    })) as unknown;
    if (!Array.isArray(answer) || answer.length !== 2) throw new Error("err.notStereo");
    pair = answer as [SourceEntry, SourceEntry];
  } catch (e) {
    showToast(tr("app.splitFailed", { e: t(e instanceof Error ? e.message : String(e)) }));
    return;
  }
  const outcome = applyStereoSplit(tl.core.doc.peek(), {
    clipId,
    left: pair[0],
    right: pair[1],
    leftSuffix: t("app.suffixLeft"),
    rightSuffix: t("app.suffixRight"),
  });
  if (isEdit(outcome) && outcome.doc === tl.core.doc.peek()) {
    // The clip went or was locked meanwhile: the sources made for it go too.
    for (const s of pair) void invoke("remove_source", { id: s.id }).catch(() => undefined);
    return;
  }
  commit(tl, outcome, "history.stereoSplit");
}

async function splitThisClip(tl: Timeline, clipId: string): Promise<void> {
  const ia = tl.interaction;
  const at = tl.transport.playhead.peek();
  const c = findClip(tl.core.doc.peek(), clipId)?.clip;
  if (!c || !strictlyInside(c, at)) {
    showToast(tr("app.placePlayheadToSplit"));
    return;
  }
  const points = await ia.splitPoints([c], at);
  commit(tl, splitSelected(tl.core.doc.peek(), { selection: [clipId], t: at, points }), "history.split");
}

/** The "DJ effect" submenu's entries as menu items. */
function djfxSubmenu(tl: Timeline, clipId: string, at: number): { title: string; items: CtxItem[] } {
  const entries = providedService("djfxMenuEntries")?.(tl.core, clipId, at) ?? [];
  const [first, ...rest] = entries;
  const titled = first?.kind === "heading";
  const items = (titled ? rest : entries).map((e): CtxItem => {
    if (e.kind === "separator") return SEP;
    if (e.kind === "heading") return { heading: e.label ?? "" };
    return item(e.label ?? "", () => e.run?.());
  });
  return { title: titled ? (first.label ?? t("djfx.menu")) : t("djfx.menu"), items };
}

/** The selected clips deleted with ripple (the clip menu's "Delete and close gap", the lane menu's "Selected clips"). */
function rippleDeleteClips(tl: Timeline): void {
  commitDelete(
    tl,
    deleteSelected(tl.core.doc.peek(), { selection: tl.interaction.selection.peek(), ripple: true }),
    "history.deleteClip",
  );
}

/** The clip menu at client point (x, y); `at` is the clicked time (the playhead when not given). */
export function openClipMenu(
  tl: Timeline,
  invoke: Invoke,
  clipId: string,
  x: number,
  y: number,
  at?: number,
): void {
  const ia = tl.interaction;
  const doc = tl.core.doc.peek();
  const place = findClip(doc, clipId);
  if (!place) return;
  if (!ia.selection.peek().includes(clipId)) {
    ia.selection.value = selectClip(doc, [], clipId);
    selectedSpan.value = null;
  }
  const sel = ia.selection.peek();
  const shape = clipMenuShape(doc, clipId, sel);
  if (!shape) return;
  const multi = shape.multi;
  const c = place.clip;
  const track = doc.tracks[place.track]!;
  const src = doc.sources[c.sourceId];
  const title = multi ? t("app.clipsSelected", { n: sel.length }) : `${track.name} · ${c.name}`;
  const edit = (change: (x: Clip) => Clip) => () => editClipNow(tl, clipId, change, false);
  const items: CtxItem[] = [];
  if (shape.offline)
    items.push(
      item(t("app.locateFile"), () => void service("replaceSource")(c.sourceId), { id: "locate-file" }),
      item(t("media.findMissing"), () => void service("relinkOffline")(), { id: "find-missing" }),
      SEP,
    );
  items.push(
    item(t("cmd.split"), () => void splitThisClip(tl, clipId), { hint: "Ctrl+K", id: "split" }),
    item(
      t("cmd.trim-start"),
      () => {
        ia.selection.value = [clipId];
        commit(
          tl,
          trimToPlayhead(tl.core.doc.peek(), {
            selection: [clipId],
            t: tl.transport.playhead.peek(),
            side: "start",
          }),
          "history.split",
          { crossfade: true },
        );
      },
      { hint: "Q", id: "trim-start" },
    ),
    item(
      t("cmd.trim-end"),
      () => {
        ia.selection.value = [clipId];
        commit(
          tl,
          trimToPlayhead(tl.core.doc.peek(), {
            selection: [clipId],
            t: tl.transport.playhead.peek(),
            side: "end",
          }),
          "history.split",
          { crossfade: true },
        );
      },
      { hint: "W", id: "trim-end" },
    ),
    item(
      t(multi ? "app.duplicateSelected" : "app.duplicate"),
      () =>
        commit(
          tl,
          multi
            ? duplicateSelected(tl.core.doc.peek(), { selection: ia.selection.peek() })
            : duplicateOne(tl.core.doc.peek(), { clipId }),
          "history.duplicate",
        ),
      { hint: "Ctrl+D", id: "duplicate" },
    ),
  );
  if (shape.twoClips) {
    const two: CtxItem[] = [item(t("cmd.crossfade"), () => runCommand("crossfade"), { id: "crossfade" })];
    for (const id of ["auto-align", "match-stretch"])
      if (hasCommand(id)) two.push(item(t(`cmd.${id}`), () => runCommand(id)));
    items.push(
      item(t("app.twoClips"), submenu(x, y, t("app.twoClips"), two), { hint: "▸", id: "two-clips" }),
    );
  }
  items.push(SEP);
  const dj = djfxSubmenu(tl, clipId, at ?? tl.transport.playhead.peek());
  items.push(item(t("djfx.menu"), submenu(x, y, dj.title, dj.items), { hint: "▸", id: "djfx" }));
  items.push(item(t("cliptempo.menu"), () => service("openClipTempo")(clipId), { id: "clip-tempo" }));
  items.push(
    item(t("cliplabel.menu"), () => (clipDialog.value = { kind: "label", clipId }), { id: "label" }),
  );
  const colorItems: CtxItem[] = [
    item(`${!c.color ? "● " : "○ "}${t("clip.colorTrack")}`, () =>
      commit(
        tl,
        setClipColor(tl.core.doc.peek(), { clipId, selection: ia.selection.peek(), color: "" }),
        "history.clipColor",
      ),
    ),
    ...CLIP_COLORS.map((col, i) =>
      item(`${c.color === col ? "● " : "○ "}${t(COLOR_NAMES[i]!)}`, () =>
        commit(
          tl,
          setClipColor(tl.core.doc.peek(), { clipId, selection: ia.selection.peek(), color: col }),
          "history.clipColor",
        ),
      ),
    ),
  ];
  items.push(
    item(t("clip.colorMenu"), submenu(x, y, t("clip.colorMenu"), colorItems), { hint: "▸", id: "colour" }),
  );
  const tools = service("tools")(tl.core);
  const trackId = track.id;
  const sound: CtxItem[] = [
    item(t("app.normalize3db"), () => void normalize(tl, invoke, clipId), { id: "normalize" }),
  ];
  if (shape.remaster)
    sound.push(item(t("app.remasterClip"), () => void tools.remaster(trackId, clipId), { id: "remaster" }));
  sound.push(
    item(
      t("app.clearFades"),
      edit((x) => ({ ...x, fadeIn: 0, fadeOut: 0 })),
      { id: "clear-fades" },
    ),
  );
  if (shape.expand)
    sound.push(
      item(
        t("app.expandClip"),
        () => commit(tl, revealWholeFile(tl.core.doc.peek(), { clipId }), "history.editClip"),
        { id: "expand" },
      ),
    );
  if (shape.revert)
    sound.push(
      item(t("stretch.revert"), () => void service("revertClipTempo")(clipId), { id: "revert-tempo" }),
    );
  if (shape.restore)
    sound.push(
      item(t("app.restoreOriginal"), () => void tools.restoreOriginal(trackId, clipId), {
        id: "restore-original",
      }),
    );
  if (shape.splitStereo)
    sound.push(
      item(t("app.splitStereo"), () => void splitStereo(tl, invoke, clipId), { id: "split-stereo" }),
    );
  items.push(item(t("app.clipSound"), submenu(x, y, t("app.clipSound"), sound), { hint: "▸", id: "sound" }));
  const hasPoints = (c.gainPoints?.length ?? 0) > 0 || (c.panPoints?.length ?? 0) > 0;
  const curve: CtxItem[] = [
    { heading: t("clipcurve.headingShow") },
    item(t("clipcurve.vol"), () => (prefs.clipAutomation.value = "vol"), {
      checked: prefs.clipAutomation.peek() === "vol",
    }),
    item(t("clipcurve.pan"), () => (prefs.clipAutomation.value = "pan"), {
      checked: prefs.clipAutomation.peek() === "pan",
    }),
    item(t("clipcurve.onAll"), () => (prefs.volMode.value = !prefs.volMode.peek()), {
      checked: prefs.volMode.peek(),
    }),
    SEP,
    item(
      t("clipcurve.clear"),
      edit((x) => {
        const n = { ...x };
        delete n.gainPoints;
        delete n.panPoints;
        return n;
      }),
      { danger: true, disabled: !hasPoints },
    ),
  ];
  items.push(
    item(t("clipcurve.menu"), submenu(x, y, t("clipcurve.menu"), curve), { hint: "▸", id: "curve" }),
  );
  const arrange: CtxItem[] = [
    item(
      t("app.selectAllInTrack"),
      () => (ia.selection.value = tl.core.doc.peek().tracks[place.track]!.clips.map((k) => k.id)),
    ),
  ];
  if (multi)
    arrange.push(
      item(
        t("app.groupSelected"),
        () => commit(tl, groupClips(tl.core.doc.peek(), { selection: ia.selection.peek() }), "history.group"),
        { hint: "Ctrl+G" },
      ),
    );
  if (shape.ungroup)
    arrange.push(
      item(
        t("cmd.ungroup"),
        () => {
          if (!multi) ia.selection.value = [clipId];
          commit(tl, ungroupClips(tl.core.doc.peek(), { selection: ia.selection.peek() }), "history.ungroup");
        },
        { hint: "Ctrl+Shift+G" },
      ),
    );
  if (shape.restack) {
    const stack = (move: StackMove) => () =>
      commit(tl, restack(tl.core.doc.peek(), { clipId, move }), "history.clipOrder");
    arrange.push(
      SEP,
      item(t("clip.bringToFront"), stack("front")),
      item(t("clip.bringForward"), stack("forward")),
      item(t("clip.sendBackward"), stack("backward")),
      item(t("clip.sendToBack"), stack("back")),
    );
  }
  items.push(
    item(t("app.clipArrange"), submenu(x, y, t("app.clipArrange"), arrange), { hint: "▸", id: "arrange" }),
  );
  items.push(SEP);
  items.push(
    item(
      t("clip.loop"),
      edit((x) => ({ ...x, loop: !x.loop })),
      { checked: !!c.loop, id: "loop" },
    ),
  );
  items.push(
    item(
      t(c.muted ? "clip.unmute" : "clip.mute"),
      edit((x) => ({ ...x, muted: !x.muted })),
      { checked: !!c.muted, id: "mute" },
    ),
  );
  items.push(
    item(
      t("clip.locked"),
      edit((x) => ({ ...x, locked: !x.locked })),
      { checked: !!c.locked, id: "lock" },
    ),
  );
  items.push(
    item(
      t("app.showInfo"),
      () => {
        if (!tl.core.doc.peek().sources[c.sourceId] || tl.core.doc.peek().sources[c.sourceId]!.offline) {
          showToast(tr("app.sourceFileMissing"));
          return;
        }
        clipDialog.value = { kind: "info", clipId };
      },
      { id: "info" },
    ),
  );
  if (shape.reveal && src)
    items.push(item(t("media.revealInFinder"), () => void revealInFolder(src.path, invoke)));
  items.push(SEP);
  items.push(
    item(
      t(multi ? "app.deleteSelected" : "app.delete"),
      () =>
        commitDelete(
          tl,
          multi
            ? deleteSelected(tl.core.doc.peek(), {
                selection: ia.selection.peek(),
                ripple: prefs.ripple.peek(),
              })
            : deleteOne(tl.core.doc.peek(), { clipId, ripple: prefs.ripple.peek() }),
          "history.deleteClip",
        ),
      { danger: true, hint: "Del", id: "delete" },
    ),
  );
  items.push(
    item(t("app.deleteRipple"), () => rippleDeleteClips(tl), {
      danger: true,
      hint: "Shift+Del",
      id: "delete-ripple",
    }),
  );
  openMenu({ x, y, title, items });
}

/** The menu of an empty part of a lane at time `at`. */
export function openLaneMenu(tl: Timeline, trackIndex: number, at: number, x: number, y: number): void {
  const ia = tl.interaction;
  const doc = tl.core.doc.peek();
  const track = doc.tracks[trackIndex];
  if (!track) return;
  const range = ia.timeSel.peek();
  const ranged = hasRange(range);
  const sel = ia.selection.peek();
  const trackSel = ia.trackSel.peek().ids;
  const several = trackSel.length >= 2 && trackSel.includes(track.id);
  const rippleRange = (ids?: Set<string>) => () => {
    if (!ranged) return;
    if (
      commitDelete(
        tl,
        deleteRange(tl.core.doc.peek(), {
          from: range.from,
          to: range.to,
          ripple: true,
          ...(ids ? { ids } : {}),
        }),
        "history.deleteRange",
      )
    )
      ia.timeSel.value = null;
  };
  const items: CtxItem[] = [];
  items.push(
    item(t("app.importHere"), () => void service("importWithDialog")(track.id), { id: "import-here" }),
  );
  items.push(
    item(
      t("cmd.marker"),
      () =>
        tl.core.edit((d) => addMarkerAt(d, { t: tl.transport.playhead.peek() }), {
          label: "history.addMarker",
        }),
      { hint: "M", id: "marker" },
    ),
  );
  items.push(SEP);
  items.push(
    item(
      t("app.closeGap"),
      () => commit(tl, closeGap(tl.core.doc.peek(), { trackId: track.id, t: at }), "history.deleteRange"),
      { id: "close-gap" },
    ),
  );
  items.push({ heading: t("ripple.menu") });
  // "Selected clips" deletes the clips whatever time selection exists beside them.
  items.push(
    item(t("ripple.clips"), () => rippleDeleteClips(tl), { disabled: sel.length === 0, id: "ripple-clips" }),
  );
  items.push(
    item(t("ripple.rangeInSelected"), rippleRange(new Set(sel)), {
      disabled: !ranged || sel.length === 0,
      id: "ripple-range-selected",
    }),
  );
  items.push(
    item(t("ripple.rangeInTrack"), rippleRange(new Set(track.clips.map((c) => c.id))), {
      disabled: !ranged,
      id: "ripple-range-track",
    }),
  );
  items.push(
    item(t("ripple.rangeAllTracks"), rippleRange(), {
      disabled: !ranged,
      danger: true,
      hint: "Shift+Del",
      id: "ripple-range-all",
    }),
  );
  items.push(SEP);
  items.push(
    item(
      several ? t("app.removeTracks", { n: trackSel.length }) : t("app.removeTrack"),
      () => void removeTracksNow(tl, track.id),
      {
        danger: true,
        id: "remove-track",
      },
    ),
  );
  openMenu({ x, y, title: track.name, items });
}

/** The fade menu of a fade handle. */
export function openFadeMenu(tl: Timeline, clipId: string, side: FadeSide, x: number, y: number): void {
  const c = findClip(tl.core.doc.peek(), clipId)?.clip;
  if (!c) return;
  const fam = (side === "in" ? c.fadeInFamily : c.fadeOutFamily) ?? "cosine";
  const choose = (choice: "none" | FadeFamily) => () =>
    editClipNow(tl, clipId, (k) => setFade(k, side, choice), false);
  openMenu({
    x,
    y,
    title: t(side === "in" ? "clip.fadeIn" : "clip.fadeOut"),
    items: [
      item(t("clip.noFade"), choose("none"), { id: "no-fade" }),
      SEP,
      item(t("clip.fadeLinear"), choose("linear"), { checked: fam === "linear", id: "linear" }),
      item(t("clip.fadeCosine"), choose("cosine"), { checked: fam === "cosine", id: "cosine" }),
    ],
  });
}

/** The crossfade menu of a crossfade grip. */
export function openCrossfadeMenu(tl: Timeline, pair: CrossfadePair, x: number, y: number): void {
  const { a, b } = pair;
  const fam = a.fadeOutFamily ?? "cosine";
  const change = (ch: Parameters<typeof changeCrossfade>[1]["change"]) => () =>
    commit(tl, changeCrossfade(tl.core.doc.peek(), { aId: a.id, bId: b.id, change: ch }), "history.editClip");
  const auto = prefs.autoCrossfade.peek();
  openMenu({
    x,
    y,
    title: t("clip.crossfade"),
    items: [
      item(t("clip.fadeCosine"), change({ kind: "family", family: "cosine" }), { checked: fam === "cosine" }),
      item(t("clip.fadeLinear"), change({ kind: "family", family: "linear" }), { checked: fam === "linear" }),
      SEP,
      item(t("clip.symmetric"), change({ kind: "symmetric" }), { checked: isSymmetric(a, b) }),
      SEP,
      item(t("clip.removeCrossfade"), change({ kind: "remove" }), { id: "remove-crossfade" }),
      SEP,
      item(
        t(auto ? "clip.autoCrossfadeOff" : "clip.autoCrossfadeOn"),
        () => (prefs.autoCrossfade.value = !auto),
      ),
    ],
  });
}

/** The track menu of a header. */
export function openTrackMenu(tl: Timeline, trackId: string, x: number, y: number): void {
  const doc = tl.core.doc.peek();
  const track = doc.tracks.find((k) => k.id === trackId);
  if (!track) return;
  const trackSel = tl.interaction.trackSel.peek().ids;
  const several = trackSel.length >= 2 && trackSel.includes(trackId);
  const settings = (change: Parameters<typeof changeTrack>[1]["change"]) => () =>
    tl.core.edit((d) => changeTrack(d, { trackId, change }), {
      label: "history.trackSettings",
      coalesceKey: `history.trackSettings:${trackId}`,
    });
  openMenu({
    x,
    y,
    title: track.name,
    items: [
      item(t("app.rename"), () => (renamingTrack.value = trackId), { id: "rename" }),
      item(
        t("app.duplicateTrack"),
        () =>
          tl.core.edit((d) => duplicateTrack(d, { trackId, suffix: t("app.copySuffix") }), {
            label: "history.duplicateTrack",
          }),
        { id: "duplicate-track" },
      ),
      item(t(track.mute ? "app.unmute" : "app.muteTrack"), settings({ mute: !track.mute }), { id: "mute" }),
      item(t(track.solo ? "app.unsolo" : "app.solo"), settings({ solo: !track.solo }), { id: "solo" }),
      SEP,
      item(
        several ? t("app.removeTracks", { n: trackSel.length }) : t("app.removeTrack"),
        () => void removeTracksNow(tl, trackId),
        {
          danger: true,
          id: "remove-track",
        },
      ),
    ],
  });
}

/** The marker menu: its colours and remove. */
export function openMarkerMenu(tl: Timeline, markerId: string, x: number, y: number): void {
  const m = tl.core.doc.peek().markers.find((k) => k.id === markerId);
  if (!m) return;
  const colour = (color: string) => () =>
    tl.core.edit((d) => setMarkerColor(d, { id: markerId, color }), { label: "history.markerColor" });
  const names = ["marker.colDefault", ...COLOR_NAMES];
  const values = ["", ...CLIP_COLORS];
  openMenu({
    x,
    y,
    title: m.name || t("markers.title"),
    items: [
      ...values.map((v, i) => item(`${(m.color ?? "") === v ? "● " : "○ "}${t(names[i]!)}`, colour(v))),
      SEP,
      item(
        t("app.removeMarker"),
        () => tl.core.edit((d) => deleteMarker(d, { id: markerId }), { label: "history.deleteMarker" }),
        { id: "remove-marker" },
      ),
    ],
  });
}

/** A pair of clips on the same track whose crossfade area holds content x on a track. */
export type { CrossfadePair };
