// Which overlays are showing. A modal view, the blocking-job overlays, the command palette and
// popup menus mark themselves here while they show; the command dispatcher and the keyboard
// handler read it.
//
// How a view registers: call `showOverlay(name, kind)` when it appears and the function it
// answers when it goes (the `useOverlay` hook in modal.tsx does both). "modal" counts as an
// open overlay everywhere; "palette" and "popup" (the command palette, context and popup menus)
// count only for the keyboard handler, so a command picked from them still runs.
//
// An overlay that shows exactly while a signal says so (the blocking-job overlays) registers
// that condition once with `overlayWhile`: it counts from the moment the signal changes, not
// from the render's effects a frame later, so a key pressed right after a job ends is not lost
// and one pressed as it starts is not run.

import { computed, signal } from "@preact/signals";

export type OverlayKind = "modal" | "palette" | "popup";

const shown = signal<ReadonlyMap<symbol, { name: string; kind: OverlayKind }>>(new Map());

interface Driven {
  name: string;
  kind: OverlayKind;
  on: () => boolean;
}

const driven = signal<readonly Driven[]>([]);

/** Counts `name` as showing whenever `on()` (read from signals) is true. */
export function overlayWhile(name: string, kind: OverlayKind, on: () => boolean): void {
  driven.value = [...driven.peek(), { name, kind, on }];
}

const drivenShowing = (): Driven[] => driven.value.filter((d) => d.on());

export function showOverlay(name: string, kind: OverlayKind = "modal"): () => void {
  const token = Symbol(name);
  const next = new Map(shown.peek());
  next.set(token, { name, kind });
  shown.value = next;
  return () => {
    if (!shown.peek().has(token)) return;
    const after = new Map(shown.peek());
    after.delete(token);
    shown.value = after;
  };
}

/** A modal overlay (dialog, keyboard help, job overlay) shows. */
export const modalOpen = computed(() =>
  [...shown.value.values(), ...drivenShowing()].some((o) => o.kind === "modal"),
);

/** Any overlay shows, the palette and popup menus included. */
export const anyOverlayOpen = computed(() => shown.value.size > 0 || drivenShowing().length > 0);

export function overlayShowing(name: string): boolean {
  return [...shown.value.values(), ...drivenShowing()].some((o) => o.name === name);
}

export function resetOverlaysForTests(): void {
  shown.value = new Map();
}
