// Sessions that were damaged, made by hand or made to harm, fed to the session reader and on to
// the project loader's readers. The reader may refuse a session ("err.invalidSesx") but must not
// fail in any other way, must give only finite numbers, and must answer quickly: a session that
// keeps the reader busy for a second freezes the editor. The fuzz harness (ui/fuzz) mutates kept
// sessions with these helpers; the page tests replay the kept ones.
import { readerFault } from "../readerFuzz";
import { ERR_INVALID_SESX, importSesx } from "./importer";

const SESSION_PATH = "/home/u/show/Show.sesx";
const SLOW_MS = 1000;

function nonFinite(v: unknown, at = "project"): string | undefined {
  if (typeof v === "number") return Number.isFinite(v) ? undefined : `${at} is ${v}`;
  if (typeof v !== "object" || v === null) return undefined;
  for (const [k, x] of Object.entries(v)) {
    const found = nonFinite(x, `${at}.${k}`);
    if (found) return found;
  }
  return undefined;
}

/** Runs the session reader over one text; a description of the fault, or nothing. */
export function sessionReaderFault(text: string): string | undefined {
  const started = performance.now();
  let result;
  try {
    result = importSesx(text, SESSION_PATH);
  } catch (e) {
    if (!(e instanceof Error && e.message === ERR_INVALID_SESX)) {
      return `importSesx threw ${e instanceof Error ? `${e.name}: ${e.message}` : String(e)}`;
    }
  }
  const ms = performance.now() - started;
  if (ms > SLOW_MS) return `importSesx took ${Math.round(ms)} ms`;
  if (!result) return undefined;
  const bad = nonFinite(result);
  if (bad) return bad;
  const loaded = readerFault(JSON.stringify(result.project));
  return loaded ? `the loader's readers: ${loaded}` : undefined;
}

const TOKENS = [
  "<",
  ">",
  "</",
  "/>",
  '"',
  "'",
  "=",
  "&amp;",
  "&lt;",
  "&#0;",
  "&#x10FFFF;",
  "&nbsp;",
  "<!--",
  "-->",
  "<![CDATA[",
  "]]>",
  "<?",
  "?>",
  "<!DOCTYPE sesx>",
  '<!DOCTYPE sesx [<!ENTITY n "x">]>',
  '<!ENTITY n "x">',
  "&n;",
  "<audioTrack>",
  "</audioTrack>",
  '<audioClip fileID="a" endPoint="48000"/>',
  '<file id="a" relativePath="../x.wav"/>',
  '<file id="a" absolutePath="file://%2e%2e/x.wav"/>',
  '<component id="trackFader"><parameter name="volume" index="0">',
  "1e308",
  "-1e308",
  "NaN",
  "-0",
  "0x10",
  "\u0000",
  "\ud800",
];

const pick = <T>(rng: () => number, xs: readonly T[]): T => xs[Math.floor(rng() * xs.length)] as T;

const VALUES = [
  "",
  "0",
  "-1",
  "1",
  "0.5",
  "1e308",
  "-1e308",
  "NaN",
  "true",
  "48000",
  "2147483648",
  "../x.wav",
  "/etc/x.wav",
  "file://%2e%2e/x.wav",
  "file:///a%ZZ.wav",
  "C:\\Audio\\x.wav",
  "__proto__",
  "constructor",
  "&amp;&lt;",
  "x".repeat(1000),
];

// Start tags (not end tags, comments, declarations or instructions).
const START_TAG = /<([A-Za-z_][\w.-]*)[^>]*>/g;
const ATTR_VALUE = /="[^"]*"/g;

function ranges(text: string, re: RegExp): [number, number, string][] {
  const out: [number, number, string][] = [];
  for (const m of text.matchAll(re)) out.push([m.index, m.index + m[0].length, m[1] ?? ""]);
  return out;
}

// A whole element from its start tag: up to "/>" or the first end tag of its name.
function element(text: string, tag: [number, number, string]): [number, number] {
  const [from, to, tagName] = tag;
  if (text[to - 2] === "/") return [from, to];
  const close = text.indexOf(`</${tagName}>`, to);
  return close < 0 ? [from, to] : [from, close + tagName.length + 3];
}

/**
 * One mutation of a session's text: mostly on its structure (an attribute's value changed, an
 * element repeated or removed), sometimes on its characters (a cut, a deletion, a token).
 */
export function mutateSession(text: string, rng: () => number): string {
  const op = rng();
  if (op < 0.4) {
    const values = ranges(text, ATTR_VALUE);
    if (values.length > 0) {
      const [from, to] = pick(rng, values);
      return `${text.slice(0, from)}="${pick(rng, VALUES)}"${text.slice(to)}`;
    }
  } else if (op < 0.7) {
    const tags = ranges(text, START_TAG);
    if (tags.length > 1) {
      const [from, to] = element(text, pick(rng, tags.slice(1)));
      if (op < 0.6 && text.length < 200_000) return text.slice(0, to) + text.slice(from, to) + text.slice(to);
      return text.slice(0, from) + text.slice(to);
    }
  }
  const i = Math.floor(rng() * (text.length + 1));
  const cut = rng();
  if (cut < 0.2) return text.slice(0, i);
  if (cut < 0.5) return text.slice(0, i) + text.slice(i + 1 + Math.floor(rng() * 16));
  return text.slice(0, i) + pick(rng, TOKENS) + text.slice(i);
}
