// The page's one keyboard handler and its table of shortcuts.
//
// Ctrl stands for the command key of other desktops; Super counts as Ctrl too. Rows match the
// character the key produces and fall back to the physical key (a Swedish "+" zooms like the
// US "="; Cyrillic layouts still reach the letter rows). A row runs a command id of the
// registry or a key-only action ("key:…") registered with `registerKeyAction`; its argument
// says which way or how far. A row whose action nobody registered does nothing and leaves the
// key's default alone.
//
// How a view registers a key-only action: `registerKeyAction("key:zoom", (arg) => …)` from a
// `useEffect`, answering false when it did not use the key (the default then stays).

import { hasCommand, runKeyAction, runRegistered } from "../platform/commandRegistry";

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

export interface KeyContext {
  quit(): void;
  toggleMaximize(): void;
  toggleHelp(): void;
  /** Any overlay shows: modal views, the palette, popup menus. */
  overlayOpen(): boolean;
  trackCount(): number;
}

/** The modifiers and key of one press, in the handler's terms. */
interface Press {
  /** Ctrl or Super: the command modifier. */
  cmd: boolean;
  /** Ctrl alone, without Super. */
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
  code: string;
}

type Target = { command: string } | { action: string; arg?: unknown };

interface Row {
  match(p: Press): Target | null;
  prevent: boolean;
}

const cmd = (id: string): Target => ({ command: id });
const act = (action: string, arg?: unknown): Target => (arg === undefined ? { action } : { action, arg });

/** A letter by the produced character, or by the physical key on non-Latin layouts. */
function letter(p: Press, l: string): boolean {
  const k = p.key.toLowerCase();
  if (k === l) return true;
  return k.length === 1 && !/[a-z0-9]/.test(k) && /\p{L}/u.test(k) && p.code === `Key${l.toUpperCase()}`;
}

/** A character by what the key produces, else by the physical key that makes it on US keys. */
function char(p: Press, c: string, code: string): boolean {
  return p.key === c || (p.code === code && !isOtherRowChar(p.key));
}

// Characters that have rows of their own: a key producing one of these is never taken for the
// physical key it sits on.
const ROW_CHARS = new Set(["+", "=", "-", "0", ",", ".", "*", "?"]);
function isOtherRowChar(key: string): boolean {
  return ROW_CHARS.has(key) || /^[1-9]$/.test(key);
}

function arrow(p: Press): -1 | 1 | 0 {
  if (p.code === "ArrowLeft" || p.key === "ArrowLeft") return -1;
  if (p.code === "ArrowRight" || p.key === "ArrowRight") return 1;
  return 0;
}

function upDown(p: Press): -1 | 1 | 0 {
  if (p.code === "ArrowUp" || p.key === "ArrowUp") return -1;
  if (p.code === "ArrowDown" || p.key === "ArrowDown") return 1;
  return 0;
}

function cmdLetter(l: string, plain: string, shifted?: string): Row {
  return {
    prevent: true,
    match: (p) => {
      if (!p.cmd || !letter(p, l)) return null;
      if (p.shift) return shifted ? cmd(shifted) : cmd(plain);
      return cmd(plain);
    },
  };
}

function makeRows(trackCount: () => number): Row[] {
  return [
    { prevent: true, match: (p) => (p.code === "Space" || p.key === " " ? act("key:play-pause") : null) },
    {
      prevent: true,
      match: (p) => {
        const d = arrow(p);
        if (!d || !p.alt) return null;
        return act("key:jump", { dir: d, markers: p.cmd });
      },
    },
    {
      // Ctrl+Alt+arrows switch workspaces on Linux desktops: Ctrl+Shift jumps to markers.
      prevent: true,
      match: (p) => {
        const d = arrow(p);
        if (!d || !p.cmd) return null;
        return act("key:jump", { dir: d, markers: p.shift });
      },
    },
    {
      prevent: true,
      match: (p) => {
        const d = upDown(p);
        return d && p.alt ? act("key:move-track", { dir: d }) : null;
      },
    },
    {
      prevent: true,
      match: (p) => {
        const d = arrow(p);
        return d && !p.cmd ? act("key:step", { dir: d, coarse: p.shift }) : null;
      },
    },
    cmdLetter("z", "undo", "redo"),
    { prevent: true, match: (p) => (p.cmd && letter(p, "d") ? act("key:duplicate") : null) },
    cmdLetter("a", "select-all"),
    cmdLetter("c", "copy-clips"),
    cmdLetter("x", "cut-clips"),
    cmdLetter("v", "paste-clips", "paste-original"),
    cmdLetter("g", "group", "ungroup"),
    cmdLetter("s", "save", "save-as"),
    cmdLetter("o", "open"),
    { prevent: true, match: (p) => (p.cmd && !p.shift && letter(p, "n") ? cmd("new") : null) },
    cmdLetter("e", "rack"),
    cmdLetter("k", "split", "split-all"),
    { prevent: true, match: (p) => (p.cmd && letter(p, "p") ? act("key:palette") : null) },
    { prevent: true, match: (p) => (p.cmd && char(p, ",", "Comma") ? cmd("settings") : null) },
    {
      prevent: true,
      match: (p) => {
        if (!p.alt) return null;
        if (char(p, ",", "Comma")) return act("key:nudge", { dir: -1, steps: p.shift ? 10 : 1 });
        if (char(p, ".", "Period")) return act("key:nudge", { dir: 1, steps: p.shift ? 10 : 1 });
        return null;
      },
    },
    {
      prevent: true,
      match: (p) =>
        p.key === "Delete" || p.key === "Backspace" ? act("key:delete", { ripple: p.shift }) : null,
    },
    {
      prevent: true,
      match: (p) => (!p.cmd && !p.alt && letter(p, "k") ? act("key:shuttle", { dir: 0 }) : null),
    },
    {
      prevent: true,
      match: (p) => (!p.cmd && !p.alt && !p.shift && letter(p, "l") ? act("key:shuttle", { dir: 1 }) : null),
    },
    {
      prevent: true,
      match: (p) => (!p.cmd && !p.alt && !p.shift && letter(p, "j") ? act("key:shuttle", { dir: -1 }) : null),
    },
    { prevent: false, match: (p) => (!p.cmd && !p.alt && letter(p, "q") ? cmd("trim-start") : null) },
    { prevent: false, match: (p) => (!p.cmd && !p.alt && letter(p, "w") ? cmd("trim-end") : null) },
    { prevent: false, match: (p) => (!p.cmd && !p.alt && letter(p, "p") ? act("key:drop-playhead") : null) },
    { prevent: false, match: (p) => (!p.cmd && (letter(p, "m") || p.key === "*") ? cmd("marker") : null) },
    { prevent: true, match: (p) => (!p.cmd && p.shift && letter(p, "n") ? act("key:cue-note") : null) },
    { prevent: true, match: (p) => (!p.cmd && letter(p, "n") ? act("key:cue-mark") : null) },
    {
      prevent: true,
      match: (p) => {
        if (p.cmd || !p.alt) return null;
        if (char(p, "=", "Equal") || p.key === "+") return act("key:track-height", { factor: 1.25 });
        if (char(p, "-", "Minus")) return act("key:track-height", { factor: 0.8 });
        return null;
      },
    },
    { prevent: true, match: (p) => (!p.cmd && p.alt && char(p, "0", "Digit0") ? cmd("fit-tracks") : null) },
    {
      prevent: true,
      match: (p) => (!p.cmd && (p.key === "=" || p.key === "+") ? act("key:zoom", { factor: 1.8 }) : null),
    },
    {
      prevent: true,
      match: (p) => (!p.cmd && char(p, "-", "Minus") ? act("key:zoom", { factor: 1 / 1.8 }) : null),
    },
    { prevent: true, match: (p) => (!p.cmd && char(p, "0", "Digit0") ? cmd("fit-timeline") : null) },
    {
      prevent: true,
      match: (p) => {
        if (p.cmd || p.alt || !/^[1-9]$/.test(p.key)) return null;
        const n = Number(p.key);
        return n <= trackCount() ? act("key:solo", { n }) : null;
      },
    },
    {
      prevent: true,
      match: (p) => (!p.cmd && p.shift && letter(p, "s") ? act("key:fit-selection-or-clip") : null),
    },
    {
      prevent: false,
      match: (p) => (!p.cmd && !p.shift && !p.alt && letter(p, "s") ? act("key:snap") : null),
    },
    { prevent: true, match: (p) => (!p.cmd && p.shift && letter(p, "l") ? cmd("loop-selection") : null) },
    {
      prevent: true,
      match: (p) => (!p.cmd && !p.alt && p.shift && letter(p, "x") ? act("key:return-on-stop") : null),
    },
    {
      prevent: false,
      match: (p) => {
        if (p.cmd) return null;
        if (letter(p, "v")) return cmd("tool-cursor");
        if (letter(p, "t")) return cmd("tool-range");
        if (letter(p, "h")) return cmd("tool-hand");
        if (letter(p, "z")) return cmd("tool-zoom");
        if (letter(p, "r") || letter(p, "b")) return cmd("tool-blade");
        return null;
      },
    },
    {
      prevent: false,
      match: (p) => (p.key === "Home" ? act("key:home") : p.key === "End" ? act("key:end") : null),
    },
    {
      prevent: true,
      match: (p) =>
        p.key === "PageDown"
          ? act("key:page", { dir: 1 })
          : p.key === "PageUp"
            ? act("key:page", { dir: -1 })
            : null,
    },
    { prevent: false, match: (p) => (p.key === "Escape" ? act("key:escape") : null) },
  ];
}

/** Text inputs, text areas, selection lists and editable content keep their keys. */
export function isTextField(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  const tag = el.tagName.toLowerCase();
  if (tag === "textarea" || tag === "select") return true;
  if (el.isContentEditable || el.getAttribute?.("contenteditable") === "true") return true;
  if (tag !== "input") return false;
  const type = ((el as HTMLInputElement).type || "text").toLowerCase();
  return ![
    "button",
    "checkbox",
    "radio",
    "range",
    "color",
    "file",
    "submit",
    "reset",
    "image",
    "hidden",
  ].includes(type);
}

function pressOf(e: KeyLike): Press {
  return {
    cmd: e.ctrlKey || e.metaKey,
    ctrl: e.ctrlKey && !e.metaKey,
    alt: e.altKey,
    shift: e.shiftKey,
    key: e.key ?? "",
    code: e.code ?? "",
  };
}

/** Handles one key press on the page window. */
export function handleKeyDown(e: KeyLike, ctx: KeyContext): void {
  const p = pressOf(e);
  if (p.cmd && letter(p, "q")) {
    e.preventDefault();
    ctx.quit();
    return;
  }
  if (isTextField(e.target)) return;
  if (p.ctrl && !p.alt && !p.shift && letter(p, "f")) {
    e.preventDefault();
    ctx.toggleMaximize();
    return;
  }
  if (p.key === "?") {
    e.preventDefault();
    ctx.toggleHelp();
    return;
  }
  if (ctx.overlayOpen()) return;
  for (const row of makeRows(() => ctx.trackCount())) {
    const target = row.match(p);
    if (!target) continue;
    let used: boolean;
    if ("command" in target) {
      used = hasCommand(target.command) && runRegistered(target.command);
    } else {
      used = runKeyAction(target.action, target.arg);
    }
    if (used && row.prevent) e.preventDefault();
    return;
  }
}

/** Installs the handler on the window; answers its removal. */
export function installKeyboard(ctx: KeyContext, win: Window = window): () => void {
  const onKey = (e: KeyboardEvent) => handleKeyDown(e, ctx);
  win.addEventListener("keydown", onKey);
  return () => win.removeEventListener("keydown", onKey);
}
