// What the speech tools need of the timeline: the playhead (a signal, so the transcript's live
// segment and word follow it), moving it, and selecting a clip. The page's wiring hands the
// timeline's in with `setPlayheadAccess`; without one (tests) the playhead stays where a jump
// put it and a jump only tells the engine.

import { signal, type ReadonlySignal } from "@preact/signals";
import { invoke } from "../../platform/bridge";

export interface PlayheadAccess {
  playhead: ReadonlySignal<number>;
  /** Moves the playhead to a timeline time and tells the engine. */
  seek(time: number): void;
  /** Makes these clips the selection (the last one primary). */
  select(clipIds: readonly string[]): void;
}

const idle = signal(0);

const fallback: PlayheadAccess = {
  playhead: idle,
  seek(time) {
    idle.value = time;
    invoke("seek", { sec: time }).catch(() => undefined);
  },
  select() {},
};

const current = signal<PlayheadAccess>(fallback);

export function setPlayheadAccess(access: PlayheadAccess): () => void {
  current.value = access;
  return () => {
    if (current.peek() === access) current.value = fallback;
  };
}

/** The access in force; reading it in a view follows a change of timeline. */
export function playheadAccess(): PlayheadAccess {
  return current.value;
}
