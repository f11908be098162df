// The page's one document, with the undo history and the edit-graph sender wired to it. The
// document lives in a signal and is only ever replaced; every replacement is checked against the
// pending undo push (branch clearing) and, when it touches what the engine plays, rebuilds the
// edit graph for the next frame. Views read the signals and call `edit`; nothing here knows a view.

import { effect, signal, type Signal } from "@preact/signals";
import { History, type HistoryView, type Snapshot } from "./history";
import { clamp, contentOf, defaultTempo, newProject, type Doc, type Track } from "./model";
import { t } from "../platform/i18n";
import { commit } from "./ops";
import type { BeatAnalysis } from "./djPlacement";
import { GraphSender, type SenderDeps } from "./graphSender";
import { buildEditGraph } from "./editGraph";
import type { Invoke } from "../platform/invokeType";

export interface PageCoreDeps {
  invoke: Invoke;
  initial: Doc;
  /** Shows a toast by text key ("app.nothingToUndo", "app.nothingToRedo"). */
  toast?: (key: string) => void;
  requestFrame?: SenderDeps["requestFrame"];
  cancelFrame?: SenderDeps["cancelFrame"];
  isPlaying?: () => boolean;
}

export interface EditOptions {
  label?: string;
  /** Continuous controls coalesce pushes under one key within 350 ms. */
  coalesceKey?: string;
}

/** A new project named and with tracks named in the current language. */
export function freshProject(): Doc {
  return newProject(t("app.newProject"), (n) => t("track.newTrack", { n }));
}

/** Puts a snapshot back, repairing members an older snapshot may lack. */
export function restoreSnapshot(doc: Doc, s: Partial<Snapshot>): Doc {
  const gain =
    typeof s.masterGain === "number" && Number.isFinite(s.masterGain) ? clamp(s.masterGain, 0, 2) : 1;
  return commit(doc, {
    ...doc,
    tracks: s.tracks ?? [],
    markers: s.markers ?? [],
    abByTrack: s.abByTrack ?? {},
    master: s.master ?? null,
    masterGain: gain,
    tempo: s.tempo ?? defaultTempo(),
    buses: s.buses ?? [],
  });
}

/**
 * A gesture whose changes show at once but enter the history only when it is released: an
 * abandoned one puts the document back as it was at its start, with no step, the unsaved mark
 * as it was and the redo branch kept.
 */
export interface Gesture {
  /** Shows the gesture's current state of the document. */
  show(next: Doc): void;
  /** The release: one undo step from the start to what is shown now (none when nothing changed). */
  commit(opts?: EditOptions): void;
  /** Puts back the document as it was at the start. */
  cancel(): void;
}

export class PageCore {
  readonly doc: Signal<Doc>;
  /** Beat analyses by source id; DJ span units follow them. */
  readonly analyses = signal<Readonly<Record<string, BeatAnalysis>>>({});
  readonly histView = signal<HistoryView>({ rows: [], pos: 0 });
  readonly history: History;
  readonly sender: GraphSender;
  private readonly disposers: (() => void)[] = [];
  private readonly invoke: Invoke;
  /** Gestures under way: their shown changes leave the redo branch alone. */
  private holding = 0;

  constructor(deps: PageCoreDeps) {
    this.invoke = deps.invoke;
    this.doc = signal(deps.initial);
    const senderDeps: SenderDeps = { invoke: deps.invoke };
    if (deps.requestFrame) senderDeps.requestFrame = deps.requestFrame;
    if (deps.cancelFrame) senderDeps.cancelFrame = deps.cancelFrame;
    if (deps.isPlaying) senderDeps.isPlaying = deps.isPlaying;
    this.sender = new GraphSender(senderDeps);
    this.history = new History({
      snapshot: () => contentOf(this.doc.peek()),
      restore: (s) => {
        this.doc.value = restoreSnapshot(this.doc.peek(), s);
      },
      onNothingToUndo: () => deps.toast?.("app.nothingToUndo"),
      onNothingToRedo: () => deps.toast?.("app.nothingToRedo"),
      log: (line) => this.perfLog(line),
      onView: (v) => {
        this.histView.value = v;
      },
    });

    // Branch clearing follows every change of the undo-relevant members.
    let lastContent = contentOf(deps.initial);
    this.disposers.push(
      effect(() => {
        const content = contentOf(this.doc.value);
        if (sameContent(content, lastContent)) return;
        lastContent = content;
        if (this.holding === 0) this.history.noteLiveChange(content);
      }),
    );

    // The edit graph follows tracks, buses, master, tempo and the beat analyses.
    this.disposers.push(
      effect(() => {
        const d = this.doc.value;
        const analyses = this.analyses.value;
        this.sender.build({ tracks: d.tracks, buses: d.buses, master: d.master, tempo: d.tempo }, analyses);
        return () => this.sender.cancel();
      }),
    );
  }

  /** Records the undo step and applies one editing operation. */
  edit(op: (doc: Doc) => Doc, opts: EditOptions = {}): void {
    const label = opts.label ?? "history.edit";
    if (opts.coalesceKey !== undefined) this.history.pushHistory(true, label, opts.coalesceKey);
    else this.history.pushHistory(false, label);
    const before = this.doc.peek();
    const after = op(before);
    if (after !== before) this.doc.value = commit(before, after);
  }

  /** Starts a gesture (see `Gesture`); it must end with `commit` or `cancel`. */
  beginGesture(): Gesture {
    const origin = this.doc.peek();
    let open = true;
    this.holding += 1;
    const close = (): boolean => {
      if (!open) return false;
      open = false;
      this.holding -= 1;
      return true;
    };
    // The content members as they were at the start, over whatever else changed meanwhile.
    const putBack = () => {
      const now = this.doc.peek();
      if (!sameContent(contentOf(now), contentOf(origin)) || now.dirty !== origin.dirty)
        this.doc.value = { ...now, ...contentOf(origin), dirty: origin.dirty };
    };
    return {
      show: (next) => {
        if (open) this.doc.value = next;
      },
      commit: (opts = {}) => {
        if (!open) return;
        const shown = this.doc.peek();
        putBack();
        close();
        if (sameContent(contentOf(shown), contentOf(origin))) return;
        const content = contentOf(shown);
        this.edit((d) => ({ ...d, ...content }), opts);
      },
      cancel: () => {
        if (!open) return;
        putBack();
        close();
      },
    };
  }

  /**
   * Whether a clip of the document, or of any state the history can bring back, plays from
   * the source. Snapshots share their unchanged tracks, so each track is looked at once.
   */
  usesSource(sourceId: string): boolean {
    const seen = new Set<Track>();
    const inTracks = (tracks: readonly Track[]) =>
      tracks.some((t) => {
        if (seen.has(t)) return false;
        seen.add(t);
        return t.clips.some((c) => c.sourceId === sourceId);
      });
    return inTracks(this.doc.peek().tracks) || this.history.someSnapshot((s) => inTracks(s.tracks));
  }

  /** Replaces the document without an undo step (changes that stay out of the history). */
  replace(next: Doc): void {
    this.doc.value = next;
  }

  /**
   * A load or New: the document is replaced as it is, the history emptied, the graph resent.
   * Its graph is built first: a document the graph cannot be made of throws here and replaces
   * nothing.
   */
  load(next: Doc): void {
    buildEditGraph(
      { tracks: next.tracks, buses: next.buses, master: next.master, tempo: next.tempo },
      this.analyses.peek(),
    );
    this.history.resetHistory();
    this.sender.forgetLastSent();
    this.doc.value = next;
  }

  undo(): void {
    this.history.undo();
  }

  redo(): void {
    this.history.redo();
  }

  dispose(): void {
    for (const d of this.disposers.splice(0)) d();
  }

  private perfLog(line: string): void {
    try {
      this.invoke("perf_log", { line }).catch(() => undefined);
    } catch {
      // The log is best effort.
    }
  }
}

function sameContent(a: Snapshot, b: Snapshot): boolean {
  return (
    a.tracks === b.tracks &&
    a.markers === b.markers &&
    a.abByTrack === b.abByTrack &&
    a.master === b.master &&
    a.masterGain === b.masterGain &&
    a.tempo === b.tempo &&
    a.buses === b.buses
  );
}
