// The focus trap every modal card and the transition lens share. On opening, the first
// focusable element (or the card itself) takes the focus; Tab on the last and Shift+Tab on the
// first wrap round, also when the focus has wandered out; with nothing focusable Tab does
// nothing; on closing the focus goes back where it was, when that element is still in the page.
// The trap listens to key presses before the elements do (capture phase on the window).

const FOCUSABLE = [
  "a[href][target]",
  "a[href]",
  "button:not([disabled])",
  'input:not([type="hidden"]):not([disabled])',
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

function visible(el: HTMLElement): boolean {
  return el.getClientRects().length > 0;
}

export function focusablesIn(
  container: HTMLElement,
  isVisible: (el: HTMLElement) => boolean = visible,
): HTMLElement[] {
  const active = container.ownerDocument.activeElement;
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el === active || isVisible(el),
  );
}

export interface TrapOptions {
  isVisible?: (el: HTMLElement) => boolean;
  /** The element that takes the focus on opening, instead of the first focusable one. */
  initial?: HTMLElement | null;
}

/** Traps the focus in `container` until the answered release is called. */
export function trapFocus(container: HTMLElement, options: TrapOptions = {}): () => void {
  const doc = container.ownerDocument;
  const win = doc.defaultView ?? window;
  const before = doc.activeElement as HTMLElement | null;
  const list = () => focusablesIn(container, options.isVisible);

  const first = options.initial ?? list()[0];
  if (first) first.focus();
  else {
    if (!container.hasAttribute("tabindex")) container.setAttribute("tabindex", "-1");
    container.focus();
  }

  const onKey = (e: KeyboardEvent) => {
    // WebKitGTK names Shift+Tab (ISO_Left_Tab) "Unidentified"; the physical key is still Tab.
    if (e.key !== "Tab" && e.code !== "Tab") return;
    const items = list();
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const active = doc.activeElement as HTMLElement | null;
    const inside = !!active && container.contains(active);
    const firstEl = items[0]!;
    const lastEl = items[items.length - 1]!;
    if (e.shiftKey && (!inside || active === firstEl || active === container)) {
      e.preventDefault();
      lastEl.focus();
    } else if (!e.shiftKey && (!inside || active === lastEl)) {
      e.preventDefault();
      firstEl.focus();
    }
  };
  win.addEventListener("keydown", onKey, true);
  return () => {
    win.removeEventListener("keydown", onKey, true);
    if (before && doc.contains(before) && typeof before.focus === "function") before.focus();
  };
}
