// A fake core and file system for the project flows' tests: audio files with their format,
// text files, a dialog answer queue and a record of the commands called.

import { newProject, type Doc, type SourceMeta } from "../document/model";
import { PageCore } from "../document/store";
import { setSettingsStoreForTests, type KeyValueStore } from "../platform/settings";
import { setProjectEnv, type ProjectEnv } from "./env";
import { textOf } from "../platform/i18n";

export interface Rig {
  env: ProjectEnv;
  core: PageCore;
  audio: Map<string, SourceMeta>;
  texts: Map<string, string>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  toasts: string[];
  dialogs: unknown[];
  confirms: (boolean | "fail")[];
  confirmTexts: string[];
  live: Set<string>;
  settings: Map<string, string>;
  /** Folder links: a path under a key leads to the same path under its value. */
  links: Map<string, string>;
  /** Per-command overrides; answer undefined to fall through. */
  on: Map<string, (args: Record<string, unknown>) => unknown>;
  called(cmd: string): Record<string, unknown>[];
}

export function memoryStore(map: Map<string, string>): KeyValueStore {
  return {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  } as KeyValueStore;
}

export function makeRig(doc: Doc = newProject("New project")): Rig {
  const audio = new Map<string, SourceMeta>();
  const texts = new Map<string, string>();
  const calls: Rig["calls"] = [];
  const toasts: string[] = [];
  const dialogs: unknown[] = [];
  const confirms: (boolean | "fail")[] = [];
  const confirmTexts: string[] = [];
  const live = new Set<string>();
  const settings = new Map<string, string>();
  const on = new Map<string, (args: Record<string, unknown>) => unknown>();
  const links = new Map<string, string>();
  let seq = 0;
  setSettingsStoreForTests(memoryStore(settings));
  const under = (dir: string, p: string) => p.startsWith(dir.replace(/\/+$/, "") + "/");
  const nameOf = (p: string) => p.slice(p.lastIndexOf("/") + 1);
  const real = (p: string): string => {
    for (const [from, to] of links) {
      if (p === from || under(from, p)) return real(to + p.slice(from.length));
    }
    return p;
  };
  const handle = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    calls.push({ cmd, args });
    const o = on.get(cmd);
    if (o) {
      const r = await o(args);
      if (r !== undefined) return r;
    }
    const path = args.path as string;
    switch (cmd) {
      case "import_audio": {
        const m = audio.get(path);
        if (!m) throw `cannot open ${path}`;
        const id = `src${++seq}`;
        live.add(id);
        return { id, path, peaks: [0.5], ...m };
      }
      case "probe_audio": {
        const m = audio.get(path);
        if (!m) throw "no such file";
        return { ...m };
      }
      case "create_security_bookmark":
        return { originalPath: path, path, bookmark: `bm:${path}`, stale: false };
      case "activate_security_bookmarks":
        return (args.entries as { path: string; bookmark: string }[]).map((e) => ({
          originalPath: e.path,
          path: e.path,
          bookmark: e.bookmark,
        }));
      case "remove_source":
        live.delete(args.id as string);
        return null;
      case "locate_sources_in_dirs":
      case "locate_sources_in_dir": {
        const dirs = (args.dirs as string[] | undefined) ?? [args.dir as string];
        const names = args.names as string[];
        const out: { name: string; path: string }[] = [];
        for (const p of audio.keys()) {
          if (dirs.some((d) => under(d, p)) && names.includes(nameOf(p)))
            out.push({ name: nameOf(p), path: p });
        }
        return out;
      }
      case "open_project_file":
      case "open_session_file": {
        const tx = texts.get(path);
        if (tx === undefined) throw "No such file or directory";
        return tx;
      }
      case "save_project_file":
        texts.set(path, args.contents as string);
        return null;
      case "file_status":
        return { exists: audio.has(path) || texts.has(path), isFile: true, size: 1000 };
      case "session_paths_inside": {
        const dir = real(args.sessionPath as string).replace(/\/[^/]*$/, "");
        return (args.paths as string[]).map((p) => under(dir, real(p)));
      }
      case "analyze_beats":
        throw "no tempo";
      default:
        return null;
    }
  };
  const invoke = (cmd: string, args: Record<string, unknown> = {}) => handle(cmd, args);
  const core = new PageCore({ invoke, initial: doc, requestFrame: () => 0, cancelFrame: () => undefined });
  const env: ProjectEnv = {
    invoke,
    core,
    openDialog: () => Promise.resolve((dialogs.shift() as string | string[] | null | undefined) ?? null),
    saveDialog: () => Promise.resolve((dialogs.shift() as string | null | undefined) ?? null),
    confirm: (text) => {
      confirmTexts.push(text);
      const a = confirms.shift() ?? true;
      return a === "fail" ? Promise.reject(new Error("no dialog")) : Promise.resolve(a);
    },
    toast: (text) => void toasts.push(textOf(text)),
    now: () => 1_700_000_000_000,
  };
  setProjectEnv(env);
  return {
    env,
    core,
    audio,
    texts,
    calls,
    toasts,
    dialogs,
    confirms,
    confirmTexts,
    live,
    settings,
    links,
    on,
    called: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}
