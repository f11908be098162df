// The one registry of the page's actions. Every command id of the vocabulary (menu items,
// palette entries, toolbar buttons) and every key-only action of the keyboard handler is run
// from here; the views fill it.
//
// How a view registers: call `registerCommand(id, run, options)` (or `registerKeyAction(name,
// run)`) when the view mounts and call the function it answers when it unmounts, usually from
// a `useEffect`. Registering an id that is already registered replaces it until the newer
// registration goes away. An id nobody registered does nothing: its palette entry hides, its
// toolbar button is disabled, its key row keeps the key's default. `enabled` and `active` are
// read by buttons and menus (a disabled entry, a highlighted tool) and may read signals.
//
// The project-open flow registers itself with `registerOpenFlow`; paths that arrive before it
// does ("recent::" ids, "open-project-file" events, the start-up file) wait for it.

import { signal } from "@preact/signals";

export type CommandRun = () => unknown;

export interface CommandOptions {
  /** Whether the command can run now (an export of the selection needs a selection). */
  enabled?: () => boolean;
  /** Whether the command's state is on (the current tool, a shown panel). */
  active?: () => boolean;
}

interface CommandEntry {
  run: CommandRun;
  options: CommandOptions;
}

/** A key-only action; answering false means the key was not used and keeps its default. */
export type KeyActionRun = (arg?: unknown) => boolean | void;

/** Bumped on every change of the registry, so views that list commands redraw. */
export const registryVersion = signal(0);

const commands = new Map<string, CommandEntry[]>();
const keyActions = new Map<string, KeyActionRun[]>();

function add<T>(map: Map<string, T[]>, id: string, value: T): () => void {
  const list = map.get(id) ?? [];
  list.push(value);
  map.set(id, list);
  registryVersion.value += 1;
  return () => {
    const now = map.get(id);
    if (!now) return;
    const i = now.indexOf(value);
    if (i < 0) return;
    now.splice(i, 1);
    if (now.length === 0) map.delete(id);
    registryVersion.value += 1;
  };
}

function latest<T>(map: Map<string, T[]>, id: string): T | undefined {
  const list = map.get(id);
  return list ? list[list.length - 1] : undefined;
}

export function registerCommand(id: string, run: CommandRun, options: CommandOptions = {}): () => void {
  return add(commands, id, { run, options });
}

export function registerKeyAction(name: string, run: KeyActionRun): () => void {
  return add(keyActions, name, run);
}

/**
 * Registers ids whose code loads on first use: the menus, the palette and the keys find them
 * at once, and running one awaits `load` (started once, shared by all the ids) and then runs
 * the command the loaded code registered under the same id. A failed load is reported and may
 * be tried again by the next run.
 */
export function registerLazyCommands(ids: readonly string[], load: () => Promise<unknown>): () => void {
  const stubs = ids.map((id) => {
    const stub: CommandEntry = {
      run: async () => {
        await load();
        const entry = latest(commands, id);
        if (entry && entry !== stub) return entry.run();
        throw new Error(`the loaded code did not register ${id}`);
      },
      options: {},
    };
    return add(commands, id, stub);
  });
  return () => stubs.forEach((stop) => stop());
}

/** Whether a command is registered; reading it in a view redraws the view on changes. */
export function hasCommand(id: string): boolean {
  void registryVersion.value;
  return commands.has(id);
}

export function commandEnabled(id: string): boolean {
  void registryVersion.value;
  const entry = latest(commands, id);
  if (!entry) return false;
  try {
    return entry.options.enabled ? entry.options.enabled() : true;
  } catch {
    return false;
  }
}

export function commandActive(id: string): boolean {
  void registryVersion.value;
  const entry = latest(commands, id);
  try {
    return entry?.options.active ? entry.options.active() : false;
  } catch {
    return false;
  }
}

export function hasKeyAction(name: string): boolean {
  return keyActions.has(name);
}

/** Runs a registered command's action as it is, without the dispatcher's rules. */
export function runRegistered(id: string): boolean {
  const entry = latest(commands, id);
  if (!entry) return false;
  report(id, () => entry.run());
  return true;
}

/** Runs a key action; answers whether it used the key. */
export function runKeyAction(name: string, arg?: unknown): boolean {
  const run = latest(keyActions, name);
  if (!run) return false;
  let used = true;
  report(name, () => {
    used = run(arg) !== false;
  });
  return used;
}

function report(id: string, f: () => unknown): void {
  try {
    const r = f();
    if (r && typeof (r as Promise<unknown>).then === "function") {
      (r as Promise<unknown>).catch((e: unknown) => console.error(`[morvane] command ${id} failed`, e));
    }
  } catch (e) {
    console.error(`[morvane] command ${id} failed`, e);
  }
}

// ---- The project-open flow ----

type OpenFlow = (path: string) => void | Promise<unknown>;

let openFlow: OpenFlow | null = null;
const waitingOpens: string[] = [];
const openFlowListeners = new Set<() => void>();

/**
 * The project-open flow for paths that come from the system or the recent list. Paths that
 * arrived earlier are opened now, in order.
 */
export function registerOpenFlow(flow: OpenFlow): () => void {
  openFlow = flow;
  for (const path of waitingOpens.splice(0)) report("open", () => flow(path));
  for (const l of [...openFlowListeners]) l();
  return () => {
    if (openFlow === flow) openFlow = null;
  };
}

/** Opens a project path with the registered flow, or keeps it until one registers. */
export function openProjectPath(path: string): void {
  if (openFlow) {
    const flow = openFlow;
    report("open", () => flow(path));
  } else {
    waitingOpens.push(path);
  }
}

/** Calls `f` once, as soon as an open flow is registered (at once when one is). */
export function whenOpenFlowRegistered(f: () => void): () => void {
  if (openFlow) {
    f();
    return () => {};
  }
  const once = () => {
    openFlowListeners.delete(once);
    f();
  };
  openFlowListeners.add(once);
  return () => openFlowListeners.delete(once);
}

/** Tests start from an empty registry. */
export function resetRegistryForTests(): void {
  commands.clear();
  keyActions.clear();
  openFlow = null;
  waitingOpens.length = 0;
  openFlowListeners.clear();
  registryVersion.value += 1;
}
