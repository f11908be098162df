// The frame's regions that other views fill. The frame draws each region with `<Slot name>`;
// a view puts its component there with `registerSlot(name, component, order)` when the page
// starts (or from a `useEffect` of a view that is always mounted) and calls the function it
// answers to take it away. Several components in one region draw in `order`, then in
// registration order.
//
// Regions, top to bottom: "titlebar.recent" (the recent-projects menu under the Open caret; it
// gets `onClose`), "toolbar.record" (the record group's controls), "toolbar.tools" (the edit
// group's tool buttons), "musicBar", "trackHeaders" (one header per track, in the header
// column), "lanes" (ruler, overview and lanes), "transcript", "banners" (the recording banner),
// "mixer", "transport", "overlays" (context menus, the selection view, modal views of other
// parts; they are drawn above the editor).

import { signal } from "@preact/signals";
import type { ComponentType } from "preact";

export type SlotName =
  | "titlebar.recent"
  | "toolbar.record"
  | "toolbar.tools"
  | "musicBar"
  | "trackHeaders"
  | "lanes"
  | "transcript"
  | "banners"
  | "mixer"
  | "transport"
  | "overlays";

// Props are the slot's own: "titlebar.recent" passes onClose, the others none.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type SlotComponent = ComponentType<any>;

interface Filled {
  component: SlotComponent;
  order: number;
  seq: number;
}

const filled = signal<ReadonlyMap<SlotName, readonly Filled[]>>(new Map());
let seq = 0;

export function registerSlot(name: SlotName, component: SlotComponent, order = 0): () => void {
  seq += 1;
  const entry: Filled = { component, order, seq };
  const next = new Map(filled.peek());
  next.set(
    name,
    [...(next.get(name) ?? []), entry].sort((a, b) => a.order - b.order || a.seq - b.seq),
  );
  filled.value = next;
  return () => {
    const after = new Map(filled.peek());
    after.set(
      name,
      (after.get(name) ?? []).filter((f) => f !== entry),
    );
    filled.value = after;
  };
}

/** The components of a region, in drawing order; reading it in a view follows changes. */
export function slotComponents(name: SlotName): SlotComponent[] {
  return (filled.value.get(name) ?? []).map((f) => f.component);
}

export function resetSlotsForTests(): void {
  filled.value = new Map();
}
