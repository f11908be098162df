// Texts and language. Every text the page shows is looked up here by key: the current language
// first, then Swedish, then the key itself. The current language is a module-wide value so code
// outside the views (callbacks, dialogs, assistant tools) follows it too. A lookup also reads
// the language signal, so every view that shows a text redraws when the language changes, also
// one that draws only from signals (which its parent's redraw would skip).
//
// The text tables load on demand: the page starts loading the current language's table before
// its code is evaluated and Swedish after its first frame; a change of language loads the new
// table before it applies. Both tables hold the same keys, so the current table alone answers
// every key meanwhile. The first frame does not wait for the table: the few texts it shows
// (title bar, toolbar, the empty editor) are part of the page's first code, in both languages
// (texts/firstFrame.ts), and the regions drawn after it wait until the table is there.

import { signal } from "@preact/signals";
import type { Invoke } from "./invokeType";
import { FIRST_FRAME_TEXTS } from "./texts/firstFrame";
import { readLangPref, writeLangPref, type LangPref } from "./settings";

export type Lang = "sv" | "en";
export type TextValues = Record<string, string | number | boolean>;
type Table = Readonly<Record<string, string>>;

const LOADERS: Record<Lang, () => Promise<Table>> = {
  sv: () => import("./texts/sv").then((m) => m.sv),
  en: () => import("./texts/en").then((m) => m.en),
};

let loaders = LOADERS;
const tables: Partial<Record<Lang, Table>> = {};
const loading = new Map<Lang, Promise<void>>();

/** Loads a language's text table once; a failed load may be tried again. */
export function loadTexts(lang: Lang): Promise<void> {
  if (tables[lang]) return Promise.resolve();
  let pending = loading.get(lang);
  if (!pending) {
    pending = loaders[lang]().then(
      (table) => {
        tables[lang] = table;
        loading.delete(lang);
        // Views drawn before it came with a key the first frame's texts lack redraw.
        if (lang === current && missedEarly.size > 0) languageState.value = { ...languageState.peek() };
      },
      (e: unknown) => {
        loading.delete(lang);
        throw e;
      },
    );
    loading.set(lang, pending);
  }
  return pending;
}

/**
 * Starts loading the table of the language the stored preference resolves to, so its fetch
 * runs while the rest of the page's code is evaluated.
 */
export function preloadTexts(): void {
  loadTexts(resolveLang(readLangPref())).catch(() => undefined);
}

export function textsLoaded(lang: Lang): boolean {
  return tables[lang] !== undefined;
}

/** Tests: forgets every loaded table and loads with `custom` loaders (the real ones if none). */
export function resetTextsForTests(custom: Partial<Record<Lang, () => Promise<Table>>> = {}): void {
  delete tables.sv;
  delete tables.en;
  loading.clear();
  missedEarly.clear();
  loaders = { ...LOADERS, ...custom };
}

let current: Lang = "en";

export function currentLang(): Lang {
  return current;
}

export function setCurrentLang(lang: Lang): void {
  current = lang;
}

export function hasText(key: string): boolean {
  return key in (tables.sv ?? {}) || key in (tables.en ?? {});
}

function fill(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

const missedEarly = new Set<string>();

/** The keys asked for before the current language's table loaded that the first frame's texts lack. */
export function keysMissedBeforeTexts(): string[] {
  return [...missedEarly];
}

function lookup(key: string): string | undefined {
  const table = tables[current];
  if (table) return table[key] ?? tables.sv?.[key];
  const early = FIRST_FRAME_TEXTS[current][key];
  if (early === undefined) missedEarly.add(key);
  return early ?? tables.sv?.[key];
}

/** A text kept as its key and values, so it can be shown again in another language. */
export interface TextRef {
  readonly key: string;
  readonly values?: TextValues;
}

/** A text as shown now, or as its key and values. */
export type ShownText = string | TextRef;

export function tr(key: string, values?: TextValues): TextRef {
  return values === undefined ? { key } : { key, values };
}

/** The text in the current language. */
export function textOf(x: ShownText): string {
  return typeof x === "string" ? x : t(x.key, x.values);
}

/** The key and values of a text kept that way; none for a text given as it is shown. */
export function refOf(x: ShownText): TextRef | undefined {
  return typeof x === "string" ? undefined : x;
}

/** The text for a key in the current language, else Swedish, else the key itself. */
export function t(key: string, values?: TextValues): string {
  void languageState.value;
  return fill(lookup(key) ?? key, values);
}

export function plural<T>(count: number, one: T, many: T): T {
  return count === 1 ? one : many;
}

/** Looks up the singular or plural key by count and fills `{n}` with it. */
export function tCount(count: number, oneKey: string, manyKey: string, values?: TextValues): string {
  return t(plural(count, oneKey, manyKey), { n: count, ...values });
}

/** A count's text kept as its key and values, so it follows a change of language. */
export function trCount(count: number, oneKey: string, manyKey: string, values?: TextValues): TextRef {
  return tr(plural(count, oneKey, manyKey), { n: count, ...values });
}

/** The text a failure carries: a string as it is, an error's message, else its string form. */
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (typeof e === "object" && e !== null && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

/**
 * What to show for a failure: "err." keys translated, anything else as it is. A key may carry
 * values after it ("err.notEnoughMemory need=8.5 free=5.1"), which fill its placeholders;
 * numbers are written the language's way.
 */
export function errorText(e: unknown): string {
  const text = failureText(e);
  if (!text.startsWith("err.")) return text;
  const [key = text, ...pairs] = text.split(" ");
  const values: TextValues = {};
  for (const pair of pairs) {
    const at = pair.indexOf("=");
    if (at <= 0) return t(text);
    const value = pair.slice(at + 1);
    const n = Number(value);
    values[pair.slice(0, at)] = value !== "" && Number.isFinite(n) ? formatNumber(n) : value;
  }
  return t(key, values);
}

/**
 * Whether a failure is a cancellation: its text is the word cancelled (any letter case), alone
 * or ending a longer text ("export task failed: cancelled"). A path that merely holds the word
 * ("/home/u/cancelled/a.wav") is a real failure.
 */
export function isCancelled(e: unknown): boolean {
  return /(^|[\s:;,(])cancelled[.!)]?$/i.test(failureText(e).trim());
}

/** The import flow's wording of a failure. */
export function importErrorText(e: unknown): string {
  const text = errorText(e);
  if (
    text.startsWith("cloud_unavailable") ||
    /os error (11|60)(?!\d)/.test(text) ||
    /timed out|deadlock/i.test(text)
  ) {
    return t("app.cloudUnavailable");
  }
  if (text.startsWith("unsupported_format")) return t("app.unsupportedFormat");
  return text;
}

// ---------------------------------------------------------------------------------------------
// The preference and its resolution.

export function systemLanguages(): readonly string[] | undefined {
  if (typeof navigator === "undefined") return undefined;
  if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
  return [navigator.language ?? ""];
}

export function resolveLang(
  pref: LangPref,
  languages: readonly string[] | undefined = systemLanguages(),
): Lang {
  if (pref === "sv" || pref === "en") return pref;
  const first = languages?.[0] ?? "";
  return first.toLowerCase().startsWith("sv") ? "sv" : "en";
}

export interface LanguageState {
  lang: Lang;
  pref: LangPref;
}

export const languageState = signal<LanguageState>({ lang: "en", pref: "system" });

function tellCore(invoke: Invoke | undefined, lang: Lang): void {
  if (!invoke) return;
  try {
    invoke("set_menu_language", { lang }).catch(() => undefined);
  } catch {
    // The menu keeps its language; nothing else depends on it.
  }
}

/** Reads the stored preference once at start and tells the core the resolved language. */
export function initLanguage(invoke?: Invoke, languages?: readonly string[]): LanguageState {
  const pref = readLangPref();
  const lang = resolveLang(pref, languages ?? systemLanguages());
  current = lang;
  languageState.value = { lang, pref };
  applyDocumentLang(lang);
  tellCore(invoke, lang);
  return languageState.value;
}

let prefRequest = 0;

/**
 * Stores and applies a language preference. The language's table loads first (the change
 * applies at once when it is there); of several changes in flight the last one wins. When the
 * table cannot load, nothing changes and the answer rejects.
 */
export function setLanguagePref(
  pref: LangPref,
  invoke?: Invoke,
  languages?: readonly string[],
): Promise<void> {
  const lang = resolveLang(pref, languages ?? systemLanguages());
  const request = ++prefRequest;
  const apply = () => {
    if (request !== prefRequest) return;
    const changed = lang !== languageState.value.lang;
    current = lang;
    languageState.value = { lang, pref };
    writeLangPref(pref);
    applyDocumentLang(lang);
    if (changed) tellCore(invoke, lang);
  };
  if (textsLoaded(lang)) {
    apply();
    return Promise.resolve();
  }
  return loadTexts(lang).then(apply);
}

function applyDocumentLang(lang: Lang): void {
  if (typeof document !== "undefined") document.documentElement.lang = lang;
}

// ---------------------------------------------------------------------------------------------
// Dates, times and numbers.

function locale(): string {
  return current === "sv" ? "sv-SE" : "en-US";
}

/** A date with time: autosave and recovery entries. */
export function formatDateTime(ms: number): string {
  return new Intl.DateTimeFormat(locale(), { dateStyle: "medium", timeStyle: "short" }).format(ms);
}

/** A time of day as two-digit hour and minute. */
export function formatTimeOfDay(ms: number): string {
  return new Intl.DateTimeFormat(locale(), { hour: "2-digit", minute: "2-digit" }).format(ms);
}

/** A number with the digit grouping of the interface language. */
export function formatNumber(n: number): string {
  return n.toLocaleString(locale());
}

/**
 * A number with `digits` decimals in the interface language's notation ("−3.3", "−3,3"). A value
 * that rounds to zero is written without a sign; `signed` adds "+" to positive values.
 */
export function formatDecimal(n: number, digits: number, signed = false): string {
  const scale = 10 ** digits;
  let v = Math.round((Number.isFinite(n) ? n : 0) * scale) / scale;
  if (v === 0) v = 0;
  return new Intl.NumberFormat(locale(), {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
    signDisplay: signed ? "exceptZero" : "auto",
  }).format(v);
}

/** A sample rate with the digit grouping of the interface language ("48,000 Hz", "48 000 Hz"). */
export function formatSampleRate(rate: number): string {
  return `${rate.toLocaleString(locale())} Hz`;
}
