// Modal cards: a dimmed backdrop (a mouse press on it cancels), Escape closes, the focus stays
// inside while open and returns afterwards, and the card counts as an open overlay. The card
// takes the focus and its keys in the same task that puts it on screen: a key pressed the moment
// it shows reaches it, not what was focused before.
//
// How a view uses it: render `<ModalCard label={…} onClose={…} class="…">…</ModalCard>` while
// it shows. `useOverlay(name)` alone marks other overlays (popups: kind "popup").

import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { trapFocus } from "./focusTrap";
import { showOverlay, type OverlayKind } from "./overlays";

export function useOverlay(name: string, kind: OverlayKind = "modal", on = true): void {
  useLayoutEffect(() => (on ? showOverlay(name, kind) : undefined), [name, kind, on]);
}

export interface ModalCardProps {
  /** The overlay's name and the card's accessible label. */
  name: string;
  label: string;
  onClose: () => void;
  class?: string;
  kind?: OverlayKind;
  /** The backdrop's class ("modal-backdrop" by default). */
  backdropClass?: string;
  /** A selector inside the card for the element that takes the focus (else its first one). */
  initialFocus?: string;
  children: ComponentChildren;
}

export function ModalCard(props: ModalCardProps) {
  const card = useRef<HTMLDivElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useOverlay(props.name, props.kind ?? "modal");
  const initialFocus = useRef(props.initialFocus);
  useLayoutEffect(() => {
    const el = card.current;
    if (!el) return;
    const first = initialFocus.current;
    const initial = first ? el.querySelector<HTMLElement>(first) : null;
    const release = trapFocus(el, { initial });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        onClose.current();
      }
    };
    el.addEventListener("keydown", onKey);
    return () => {
      el.removeEventListener("keydown", onKey);
      release();
    };
  }, []);
  return (
    <div
      class={props.backdropClass ?? "modal-backdrop"}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose.current();
      }}
    >
      <div
        ref={card}
        class={`modal-card ${props.class ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
      >
        {props.children}
      </div>
    </div>
  );
}
