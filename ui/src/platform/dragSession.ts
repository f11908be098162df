// One pointer drag of a handle over the lanes (a fade, crossfade, curve point, marker, cue mark,
// gain knob or DJ span), from its press to its release. While it runs the page counts it among
// its active drags, so following the playhead leaves the view alone; Escape, the window losing
// its focus, a cancelled pointer and a lost pointer capture abandon it, and its listeners go with
// it. The handle's own release ends it first, so the capture lost at that release does nothing.

import type { Signal } from "@preact/signals";

export interface DragSession {
  /** The release: the drag is over (nothing is abandoned). */
  end(): void;
  /** Abandons the drag: its cancel runs once, unless it already ended. */
  abandon(): void;
  readonly live: boolean;
}

export function startDragSession(
  view: { activeDrags: Signal<number> },
  pointerId: number,
  cancel: () => void,
): DragSession {
  let live = true;
  const stop = (): boolean => {
    if (!live) return false;
    live = false;
    view.activeDrags.value = Math.max(0, view.activeDrags.peek() - 1);
    window.removeEventListener("keydown", onKey, true);
    window.removeEventListener("blur", abandon);
    window.removeEventListener("pointercancel", onLost, true);
    window.removeEventListener("lostpointercapture", onLost, true);
    return true;
  };
  const abandon = () => {
    if (stop()) cancel();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    abandon();
  };
  const onLost = (e: Event) => {
    const id = (e as PointerEvent).pointerId;
    if (id === undefined || id === pointerId) abandon();
  };
  view.activeDrags.value += 1;
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("blur", abandon);
  window.addEventListener("pointercancel", onLost, true);
  window.addEventListener("lostpointercapture", onLost, true);
  return {
    end: () => void stop(),
    abandon,
    get live() {
      return live;
    },
  };
}

/** Keeps the pointer's moves coming to a handle; a pointer the page does not know is ignored. */
export function capturePointer(el: Element, pointerId: number): void {
  try {
    el.setPointerCapture?.(pointerId);
  } catch {
    // Not an active pointer: the drag follows the moves the handle receives.
  }
}
