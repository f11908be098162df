// The selected DJ span and the span whose panel is open. A press on a clip or on empty lanes
// deselects the span; Delete removes the selected one before anything else.

import { signal } from "@preact/signals";

export const selectedSpan = signal<{ clipId: string; spanId: string } | null>(null);
/** The span whose panel ("fx-editor") is open. */
export const spanPanel = signal<{ clipId: string; spanId: string } | null>(null);
