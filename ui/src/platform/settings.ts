// Preferences and small memories of the page, kept in the web view's local storage under keys
// beginning "mv.". Every access is guarded: a store that is missing, full or refuses access reads
// as missing and drops writes, so preferences simply do not persist.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

let storeOverride: KeyValueStore | null | undefined;

/** Tests replace the store (null = no store at all). */
export function setSettingsStoreForTests(store: KeyValueStore | null | undefined): void {
  storeOverride = store;
}

function store(): KeyValueStore | null {
  if (storeOverride !== undefined) return storeOverride;
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readSetting(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeSetting(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // A refusing store drops the write.
  }
}

/** A write that says whether the store took it (a full store refuses). */
export function writeSettingChecked(key: string, value: string): boolean {
  try {
    const s = store();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeSetting(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // Same as a write.
  }
}

function readJson(key: string): unknown {
  const raw = readSetting(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

function isObj(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// ---------------------------------------------------------------------------------------------
// Switches and choices: one description per key.

export interface SwitchSetting {
  key: string;
  /** On by default: only "0" turns it off. Off by default: only "1" turns it on. */
  defaultOn: boolean;
}

export const SWITCHES = {
  recordMode: { key: "mv.recordMode", defaultOn: false },
  volMode: { key: "mv.volMode", defaultOn: false },
  scrub: { key: "mv.scrub", defaultOn: true },
  autoBeatgrid: { key: "mv.autoBeatgrid", defaultOn: true },
  returnOnStop: { key: "mv.returnOnStop", defaultOn: true },
  autoCrossfade: { key: "mv.autoCrossfade", defaultOn: true },
  crossfadeOnTrim: { key: "mv.crossfadeOnTrim", defaultOn: false },
  filledWave: { key: "mv.filledWave", defaultOn: true },
  stereoWave: { key: "mv.stereoWave", defaultOn: false },
} satisfies Record<string, SwitchSetting>;

export function readSwitch(s: SwitchSetting): boolean {
  const v = readSetting(s.key);
  return s.defaultOn ? v !== "0" : v === "1";
}

export function writeSwitch(s: SwitchSetting, on: boolean): void {
  writeSetting(s.key, on ? "1" : "0");
}

export interface ChoiceSetting<T extends string> {
  key: string;
  values: readonly T[];
  fallback: T;
}

export const CHOICES = {
  clipAutomation: { key: "mv.clipAutomation", values: ["vol", "pan"], fallback: "vol" },
  transcribeTier: {
    key: "mv.transcribeTier",
    values: ["fast", "balanced", "best"],
    fallback: "balanced",
  },
  nudgeMode: { key: "mv.nudgeMode", values: ["pixel", "fixed"], fallback: "pixel" },
  multiImport: { key: "mv.multiImport", values: ["tracks", "sequence"], fallback: "tracks" },
  selectSeek: { key: "mv.selectSeek", values: ["always", "stopped"], fallback: "stopped" },
  followMode: { key: "mv.followMode", values: ["page", "centered", "off"], fallback: "page" },
} as const satisfies Record<string, ChoiceSetting<string>>;

export function readChoice<T extends string>(s: ChoiceSetting<T>): T {
  const v = readSetting(s.key);
  return (s.values as readonly string[]).includes(v ?? "") ? (v as T) : s.fallback;
}

export function writeChoice<T extends string>(s: ChoiceSetting<T>, value: T): void {
  writeSetting(s.key, value);
}

// ---------------------------------------------------------------------------------------------
// Keys with their own reading rules.

export type LangPref = "system" | "sv" | "en";

export function readLangPref(): LangPref {
  const v = readSetting("mv.lang");
  return v === "sv" || v === "en" || v === "system" ? v : "system";
}

export function writeLangPref(pref: LangPref): void {
  if (pref === "system") removeSetting("mv.lang");
  else writeSetting("mv.lang", pref);
}

export function readTheme(): string {
  return readSetting("mv.theme") ?? "skymning";
}

export interface SnapCats {
  clips: boolean;
  markers: boolean;
  playhead: boolean;
  seconds: boolean;
}

export const SNAP_CATS_DEFAULT: Readonly<SnapCats> = {
  clips: true,
  markers: true,
  playhead: true,
  seconds: false,
};

export function readSnapCats(): SnapCats {
  const v = readJson("mv.snapCats");
  const out = { ...SNAP_CATS_DEFAULT };
  if (isObj(v)) {
    for (const k of Object.keys(out) as (keyof SnapCats)[]) {
      if (typeof v[k] === "boolean") out[k] = v[k];
    }
  }
  return out;
}

function readNumberIn(key: string, lo: number, hi: number, fallback: number): number {
  const raw = readSetting(key);
  if (raw === null || raw.trim() === "") return fallback;
  const n = Number(raw);
  return Number.isFinite(n) && n >= lo && n <= hi ? n : fallback;
}

export const WAVE_SCALE_DEFAULT = 1.35;
export const PANEL_WIDTH_DEFAULT = 372;

export function readWaveScale(): number {
  return readNumberIn("mv.waveScale", 0.5, 8, WAVE_SCALE_DEFAULT);
}

export function readPanelWidth(): number {
  return readNumberIn("mv.panelW", 280, 640, PANEL_WIDTH_DEFAULT);
}

export function readTranscribeLang(uiLang: "sv" | "en"): "sv" | "en" {
  const v = readSetting("mv.transcribeLang");
  return v === "sv" || v === "en" ? v : uiLang;
}

export function readMicDevice(): string | null {
  return readSetting("mv.micDevice");
}

export function writeMicDevice(name: string | null): void {
  if (name === null) removeSetting("mv.micDevice");
  else writeSetting("mv.micDevice", name);
}

export function readOnboarded(): boolean {
  return readSetting("mv.onboarded") === "1";
}

// -- Recent projects.

export interface RecentItem {
  path: string;
  name: string;
}

export const RECENTS_LIMIT = 8;

export function readRecents(): RecentItem[] {
  const v = readJson("mv.recents");
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is Record<string, unknown> => isObj(e) && typeof e.path === "string")
    .map((e) => ({ path: e.path as string, name: typeof e.name === "string" ? e.name : "" }));
}

/** Puts a project first, without duplicates, keeping at most eight. Pure. */
export function withRecent(list: readonly RecentItem[], item: RecentItem): RecentItem[] {
  return [item, ...list.filter((r) => r.path !== item.path)].slice(0, RECENTS_LIMIT);
}

export function writeRecents(list: readonly RecentItem[]): void {
  if (list.length === 0) removeSetting("mv.recents");
  else writeSetting("mv.recents", JSON.stringify(list));
}

// -- Export preset.

export interface ExportPreset {
  format: string;
  sampleRate: number;
  bitDepth: number;
  bitrate: number;
  master: boolean;
  normalize: boolean;
  targetLufs: number;
  limiter: boolean;
  writeChapters: boolean;
}

export const EXPORT_PRESET_DEFAULT: Readonly<ExportPreset> = {
  format: "AAC",
  sampleRate: 48000,
  bitDepth: 24,
  bitrate: 192,
  master: false,
  normalize: true,
  targetLufs: -16,
  limiter: true,
  writeChapters: true,
};

export function readExportPreset(): ExportPreset {
  const v = readJson("mv.exportPreset");
  const out: ExportPreset = { ...EXPORT_PRESET_DEFAULT };
  if (isObj(v)) {
    for (const k of Object.keys(out) as (keyof ExportPreset)[]) {
      if (typeof v[k] === typeof out[k]) (out as unknown as Record<string, unknown>)[k] = v[k];
    }
  }
  if (out.format === "MP3") out.format = "AAC";
  return out;
}

export function writeExportPreset(p: ExportPreset): void {
  writeSetting("mv.exportPreset", JSON.stringify(p));
}

// -- Autosave payload.

export function readAutosave(): string | null {
  return readSetting("mv.autosave");
}

export function writeAutosave(payloadText: string): void {
  writeSetting("mv.autosave", payloadText);
}

export function clearAutosave(): void {
  removeSetting("mv.autosave");
}

// -- Remembered media folders.

const SYSTEM_DIRS = new Set([
  "/",
  "/Users",
  "/Volumes",
  "/System",
  "/Library",
  "/Applications",
  "/private",
  "/tmp",
  "/opt",
  "/usr",
  "/etc",
  "/var",
  // The same idea for the Linux file system.
  "/home",
  "/root",
  "/media",
  "/mnt",
  "/run",
  "/proc",
  "/sys",
  "/dev",
  "/bin",
  "/sbin",
  "/lib",
  "/boot",
  "/srv",
]);
export const MEDIA_DIRS_LIMIT = 12;

export function isRememberableDir(p: string): boolean {
  if (!p.startsWith("/")) return false;
  if (p.split("/").includes("..")) return false;
  const trimmed = p.replace(/\/+$/, "") || "/";
  return !SYSTEM_DIRS.has(trimmed);
}

export function readMediaDirs(): string[] {
  const v = readJson("mv.mediaDirs.v1");
  if (!Array.isArray(v)) return [];
  return v.filter((e): e is string => typeof e === "string" && isRememberableDir(e));
}

/** Remembers a folder first; returns the new list (unchanged for a folder that is refused). */
export function rememberMediaDir(dir: string): string[] {
  const list = readMediaDirs();
  if (!isRememberableDir(dir)) return list;
  const next = [dir, ...list.filter((d) => d !== dir)].slice(0, MEDIA_DIRS_LIMIT);
  writeSetting("mv.mediaDirs.v1", JSON.stringify(next));
  return next;
}

// -- Project security bookmarks.

export interface ProjectBookmark {
  grantPath: string;
  projectRelativePath?: string;
  bookmark: string;
}

export function readProjectBookmarks(): Record<string, ProjectBookmark> {
  const v = readJson("mv.projectSecurityBookmarks");
  const out: Record<string, ProjectBookmark> = {};
  if (!isObj(v)) return out;
  for (const [path, value] of Object.entries(v)) {
    if (!path.startsWith("/")) continue;
    if (typeof value === "string") out[path] = { grantPath: path, bookmark: value };
    else if (isObj(value) && typeof value.grantPath === "string" && typeof value.bookmark === "string") {
      const b: ProjectBookmark = { grantPath: value.grantPath, bookmark: value.bookmark };
      if (typeof value.projectRelativePath === "string") b.projectRelativePath = value.projectRelativePath;
      out[path] = b;
    }
  }
  return out;
}

/** Stores the grant under the resolved file path and forgets the path that was asked for. */
export function storeProjectBookmark(askedPath: string, resolvedPath: string, entry: ProjectBookmark): void {
  const all = readProjectBookmarks();
  if (askedPath !== resolvedPath) delete all[askedPath];
  all[resolvedPath] = entry;
  writeSetting("mv.projectSecurityBookmarks", JSON.stringify(all));
}

// -- Writers of the plain values.

export function writeTheme(theme: string): void {
  writeSetting("mv.theme", theme);
}

export function writeSnapCats(cats: SnapCats): void {
  writeSetting("mv.snapCats", JSON.stringify(cats));
}

export function writeWaveScale(scale: number): void {
  writeSetting("mv.waveScale", String(scale));
}

export function writePanelWidth(width: number): void {
  writeSetting("mv.panelW", String(width));
}

export function writeTranscribeLang(lang: "sv" | "en"): void {
  writeSetting("mv.transcribeLang", lang);
}

export function markOnboarded(): void {
  writeSetting("mv.onboarded", "1");
}
