// A small popup menu under a button: entries run command ids through the dispatcher; entries
// whose command nobody registered hide; a press outside or Escape closes it. It counts as a
// popup overlay while it shows, so the editor's shortcuts rest.

import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { commandEnabled, hasCommand } from "../platform/commandRegistry";
import { runCommand } from "./run";
import { t } from "../platform/i18n";
import { useOverlay } from "../platform/modal";

export type MenuItem =
  | { heading: string }
  | { id: string; label: string; disabledLabel?: string }
  | { submenu: string; items: MenuItem[] };

function visible(item: MenuItem): boolean {
  if ("heading" in item) return true;
  if ("submenu" in item) return item.items.some(visible);
  return hasCommand(item.id);
}

/** Drops headings with nothing under them. */
export function shown(items: MenuItem[]): MenuItem[] {
  const out: MenuItem[] = [];
  for (let i = 0; i < items.length; i++) {
    const item = items[i]!;
    if ("heading" in item) {
      let any = false;
      for (let j = i + 1; j < items.length && !("heading" in items[j]!); j++) {
        if (visible(items[j]!)) any = true;
      }
      if (any) out.push(item);
    } else if (visible(item)) out.push(item);
  }
  return out;
}

export function menuHasEntries(items: MenuItem[]): boolean {
  return items.some((i) => !("heading" in i) && visible(i));
}

/**
 * What every popup menu does while it shows: it counts as a popup overlay, a press outside it
 * (and outside the element `anchor` names, usually the button that opened it) or Escape closes
 * it, and its first enabled button takes the focus.
 */
export function usePopupDismiss(
  ref: RefObject<HTMLElement>,
  onClose: () => void,
  anchor: (el: HTMLElement) => Element | null | undefined,
): void {
  const close = useRef(onClose);
  close.current = onClose;
  const within = useRef(anchor);
  within.current = anchor;
  useOverlay("popup", "popup");
  useEffect(() => {
    const down = (e: MouseEvent) => {
      const el = ref.current;
      if (el && !el.contains(e.target as Node) && !within.current(el)?.contains(e.target as Node))
        close.current();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close.current();
      }
    };
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key, true);
    ref.current?.querySelector<HTMLElement>("button:not([disabled])")?.focus();
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [ref]);
}

export function PopupMenu(props: {
  items: MenuItem[];
  onClose: () => void;
  label: string;
  align?: "left" | "right";
}) {
  const ref = useRef<HTMLDivElement>(null);
  usePopupDismiss(ref, props.onClose, (el) => el.parentElement);
  const render = (items: MenuItem[]): ComponentChildren =>
    shown(items).map((item, i) => {
      if ("heading" in item) {
        return (
          <div key={`h${i}`} class="menu-heading">
            {t(item.heading)}
          </div>
        );
      }
      if ("submenu" in item) {
        return (
          <div key={`s${i}`} class="menu-sub">
            <div class="menu-heading sub">{t(item.submenu)}</div>
            {render(item.items)}
          </div>
        );
      }
      const enabled = commandEnabled(item.id);
      return (
        <button
          key={item.id}
          role="menuitem"
          class="menu-item"
          disabled={!enabled}
          onClick={() => {
            props.onClose();
            runCommand(item.id);
          }}
        >
          {t(!enabled && item.disabledLabel ? item.disabledLabel : item.label)}
        </button>
      );
    });
  return (
    <div
      ref={ref}
      class={`popup-menu ${props.align === "right" ? "right" : ""}`}
      role="menu"
      aria-label={props.label}
    >
      {render(props.items)}
    </div>
  );
}
