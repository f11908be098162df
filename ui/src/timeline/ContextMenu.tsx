// The page's right-click menu: one at a time, placed inside the window, closed by Escape or a
// press outside it (a primary press outside is swallowed together with its click, so closing a
// menu does nothing else). Submenus open as new menus at the same place. The web view's own
// menu shows only in text fields.

import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { useOverlay } from "../platform/modal";
import { menuPosition, type MenuLine } from "./editMath";

export type CtxItem =
  | { sep: true }
  | { heading: string }
  | {
      name: string;
      icon?: string;
      hint?: string;
      checked?: boolean;
      danger?: boolean;
      disabled?: boolean;
      /** A test and automation handle. */
      id?: string;
      action: () => void;
    };

export interface CtxMenuRequest {
  x: number;
  y: number;
  title?: string;
  items: CtxItem[];
}

export const ctxMenu = signal<CtxMenuRequest | null>(null);

export function openMenu(req: CtxMenuRequest): void {
  ctxMenu.value = req;
}

export function closeMenu(): void {
  ctxMenu.value = null;
}

function lineOf(item: CtxItem): MenuLine {
  return { kind: "sep" in item ? "sep" : "heading" in item ? "heading" : "item" };
}

function editable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return !!el.closest("input, textarea, [contenteditable=''], [contenteditable='true']");
}

/** Keeps the web view's own context menu to text fields. */
export function blockNativeMenu(): () => void {
  const onMenu = (e: MouseEvent) => {
    if (!editable(e.target)) e.preventDefault();
  };
  window.addEventListener("contextmenu", onMenu);
  return () => window.removeEventListener("contextmenu", onMenu);
}

/** The click that follows a press which closed a menu does nothing. */
function swallowNextClick(): void {
  const click = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    done();
  };
  const done = () => {
    window.removeEventListener("click", click, true);
    clearTimeout(timer);
  };
  const timer = setTimeout(done, 1500);
  window.addEventListener("click", click, true);
}

function Menu({ req }: { req: CtxMenuRequest }) {
  const ref = useRef<HTMLDivElement>(null);
  useOverlay("ctxmenu", "popup");
  useEffect(() => {
    const pointer = (e: PointerEvent) => {
      if (ref.current?.contains(e.target as Node)) return;
      if (e.button === 0) {
        e.preventDefault();
        e.stopPropagation();
        swallowNextClick();
      }
      closeMenu();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      closeMenu();
    };
    window.addEventListener("pointerdown", pointer, true);
    window.addEventListener("keydown", key, true);
    ref.current?.querySelector<HTMLElement>("button:not([disabled])")?.focus();
    return () => {
      window.removeEventListener("pointerdown", pointer, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [req]);
  const pos = menuPosition(req.x, req.y, req.items.map(lineOf), !!req.title, {
    w: window.innerWidth,
    h: window.innerHeight,
  });
  return (
    <div ref={ref} class="ctxmenu" role="menu" style={{ left: `${pos.x}px`, top: `${pos.y}px` }}>
      {req.title ? <div class="ctx-head">{req.title}</div> : null}
      {req.items.map((item, i) => {
        if ("sep" in item) return <div key={i} class="ctx-sep" />;
        if ("heading" in item)
          return (
            <div key={i} class="ctx-heading">
              {item.heading}
            </div>
          );
        return (
          <button
            key={i}
            role="menuitem"
            class={`ctx-item${item.danger ? " danger" : ""}${item.disabled ? " disabled" : ""}`}
            data-id={item.id}
            aria-disabled={item.disabled ? "true" : undefined}
            onClick={() => {
              if (item.disabled) return;
              closeMenu();
              item.action();
            }}
          >
            <span class="ctx-icon">{item.checked ? "✓" : (item.icon ?? "")}</span>
            <span class="ctx-name">{item.name}</span>
            {item.hint ? <span class="ctx-hint">{item.hint}</span> : null}
          </button>
        );
      })}
    </div>
  );
}

export function ContextMenuHost() {
  useEffect(() => blockNativeMenu(), []);
  const req = ctxMenu.value;
  return req ? <Menu key={`${req.x},${req.y},${req.title ?? ""}`} req={req} /> : null;
}
