// The page's one way to the core and the desktop shell: commands, progress channels, events,
// native dialogs, the window and files dropped on it. Nothing else on the page talks to the
// core; tests swap the transport for a fake.
//
// Wire format. A call is posted to the window's "morvane" message handler as the JSON text
// {"cmd","args"}; the reply is a string whose first character says how it ended ("1" answer
// JSON follows, "0" error text follows). The core reaches the page through
// window.__MORVANE_IPC__: event(name, payload) and channel(id, packet), where a packet is
// {index, message} or the end mark {index, end: true} carrying the index after the last message.

export type UnlistenFn = () => void;

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (event: BridgeEvent<T>) => void;

export interface Transport {
  post(message: string): Promise<unknown>;
}

interface Receiver {
  event(name: string, payload: unknown): void;
  channel(id: number, packet: ChannelPacket): void;
}

interface ChannelPacket {
  index: number;
  message?: unknown;
  end?: boolean;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, { postMessage(message: string): Promise<unknown> }> };
    __MORVANE_IPC__?: Receiver;
  }
}

const nativeTransport: Transport = {
  post(message) {
    const handler = window.webkit?.messageHandlers?.morvane;
    if (!handler) return Promise.reject(new Error("the desktop shell is not available"));
    return handler.postMessage(message);
  },
};

let transport: Transport = nativeTransport;

/** Replaces the transport (tests); answers a function that puts the native one back. */
export function setTransport(t: Transport): () => void {
  transport = t;
  return () => {
    transport = nativeTransport;
  };
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/**
 * Calls a core command (or a shell operation, "shell:" names) with named arguments. Resolves
 * with the JSON answer; rejects with the core's error text as a string.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const message = JSON.stringify({ cmd, args });
  let reply: unknown;
  try {
    reply = await transport.post(message);
  } catch (e) {
    throw errorText(e);
  }
  const text = String(reply);
  if (text.startsWith("1")) return JSON.parse(text.slice(1)) as T;
  throw text.startsWith("0") ? text.slice(1) : `malformed answer to ${cmd}`;
}

// ---- Channels ----

const channels = new Map<number, { receive(packet: ChannelPacket): void }>();
let nextChannelId = 1;

/**
 * A progress channel: pass it as a command argument. Messages reach `onmessage` in the order
 * the core sent them, whatever order they arrive in; the channel closes once the end mark and
 * everything before it have been delivered.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private next = 0;
  private end: number | null = null;
  private readonly early = new Map<number, T>();

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this);
  }

  /** Delivers one packet from the core. */
  receive(packet: ChannelPacket): void {
    if (packet.end) {
      this.end = packet.index;
    } else if (packet.index >= this.next) {
      this.early.set(packet.index, packet.message as T);
    }
    while (this.early.has(this.next)) {
      const message = this.early.get(this.next) as T;
      this.early.delete(this.next);
      this.next += 1;
      try {
        this.onmessage(message);
      } catch (e) {
        console.error("[morvane] channel handler failed", e);
      }
    }
    if (this.end !== null && this.next >= this.end) channels.delete(this.id);
  }

  get closed(): boolean {
    return !channels.has(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

// ---- Events ----

const listeners = new Map<string, Set<EventHandler<never>>>();

/** Listens to a core event; the answer stops listening. */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const h = handler as EventHandler<never>;
  set.add(h);
  return () => {
    set.delete(h);
  };
}

function dispatch(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      (handler as EventHandler<unknown>)({ event, payload });
    } catch (e) {
      console.error(`[morvane] listener of ${event} failed`, e);
    }
  }
}

window.__MORVANE_IPC__ = {
  event: dispatch,
  channel(id, packet) {
    channels.get(id)?.receive(packet);
  },
};

// ---- Dialogs ----

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

/** A path, a list of paths with `multiple`, or null when the user cancels. */
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions): Promise<string | null>;
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke("shell:dialog.open", { ...options });
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke("shell:dialog.save", { ...options });
}

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
}

export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invoke("shell:dialog.message", { message: text, ...options });
}

export interface ConfirmOptions extends MessageOptions {
  cancelLabel?: string;
}

/** True only when the OK button was pressed. */
export function confirm(text: string, options: ConfirmOptions = {}): Promise<boolean> {
  return invoke<boolean>("shell:dialog.confirm", { message: text, ...options });
}

// ---- Opener ----

/** Opens a web page with the system; only the application's own sites are allowed. */
export async function openUrl(url: string): Promise<void> {
  await invoke("shell:opener.open_url", { url });
}

// ---- The window ----

const CLOSE_EVENT = "morvane://close-requested";
const DRAG_EVENT = "morvane://drag-drop";

export interface CloseRequestedEvent {
  preventDefault(): void;
  isPreventDefault(): boolean;
}

type CloseHandler = (event: CloseRequestedEvent) => void | Promise<void>;
const closeHandlers = new Set<CloseHandler>();
let closeUnlisten: UnlistenFn | null = null;

async function onCloseEvent(): Promise<void> {
  let prevented = false;
  const event: CloseRequestedEvent = {
    preventDefault: () => {
      prevented = true;
    },
    isPreventDefault: () => prevented,
  };
  for (const handler of [...closeHandlers]) {
    try {
      await handler(event);
    } catch (e) {
      console.error("[morvane] close handler failed", e);
    }
  }
  if (!prevented) await appWindow.destroy();
}

export const appWindow = {
  /**
   * The window's close request. While any handler is registered the window waits for the
   * handlers; it closes unless one of them calls preventDefault().
   */
  async onCloseRequested(handler: CloseHandler): Promise<UnlistenFn> {
    closeHandlers.add(handler);
    if (!closeUnlisten) {
      closeUnlisten = await listen(CLOSE_EVENT, () => void onCloseEvent());
      await invoke("shell:window.listen_close", { listen: true });
    }
    return () => {
      closeHandlers.delete(handler);
      if (closeHandlers.size === 0 && closeUnlisten) {
        closeUnlisten();
        closeUnlisten = null;
        invoke("shell:window.listen_close", { listen: false }).catch(() => {});
      }
    };
  },
  async toggleMaximize(): Promise<void> {
    await invoke("shell:window.toggle_maximize");
  },
  /** Closes the window without asking; the application ends with it. */
  async destroy(): Promise<void> {
    await invoke("shell:window.destroy");
  },
};

// ---- Files dropped on the window ----

export interface Position {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: Position }
  | { type: "over"; position: Position }
  | { type: "drop"; paths: string[]; position: Position }
  | { type: "leave" };

export function onDragDropEvent(handler: EventHandler<DragDropEvent>): Promise<UnlistenFn> {
  return listen(DRAG_EVENT, handler);
}

// ---- WebDriver ----

// Journeys driven by WebDriver reach the bridge through the page, the way the page does.
// `navigator.webdriver` is true only in a window controlled by automation.
if (navigator.webdriver) {
  (window as unknown as { __MORVANE_BRIDGE__: unknown }).__MORVANE_BRIDGE__ = {
    invoke,
    Channel,
    listen,
    open,
    save,
    message,
    confirm,
    openUrl,
    appWindow,
    onDragDropEvent,
  };
}
