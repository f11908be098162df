// Helpers shared by the end-to-end journeys: the driver's settings from run.sh, fixtures and
// waits. Each file in journeys/ exports its journeys as `journeys`.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const driver = process.env.MORVANE_WEBDRIVER;
export const binary = process.env.MORVANE_E2E_BINARY;
export const pageDist = process.env.MORVANE_PAGE_DIST;
export const artifacts = process.env.MORVANE_E2E_ARTIFACTS;
export const only = process.env.MORVANE_E2E_ONLY;

// Closes the window the way a window manager does when the user clicks its close button.
export function closeButtonOf(title) {
  execFileSync(process.env.MORVANE_X_CLOSE, [title], {
    env: { ...process.env, DISPLAY: process.env.MORVANE_E2E_DISPLAY },
  });
}
export const closeButton = () => closeButtonOf("Morvane");

// Types a path into the native dialog titled `title` and accepts it (a folder chooser through
// its location field).
export function answerDialog(title, path, folder = false) {
  execFileSync(process.env.MORVANE_X_TYPE, [...(folder ? ["--location"] : []), title, path], {
    env: { ...process.env, DISPLAY: process.env.MORVANE_E2E_DISPLAY },
  });
}

// A 16-bit PCM WAV file of the samples in `data` (interleaved, little-endian).
export function writePcm16Wav(path, data, channels, rate) {
  const h = Buffer.alloc(44);
  h.write("RIFF", 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write("WAVEfmt ", 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2 * channels, 28);
  h.writeUInt16LE(2 * channels, 32);
  h.writeUInt16LE(16, 34);
  h.write("data", 36);
  h.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([h, data]));
}

// A 16-bit stereo WAV file of `seconds` of a quiet sine, written for the journey.
export function writeWav(path, seconds, rate = 48000) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate));
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(-v, i * 4 + 2);
  }
  writePcm16Wav(path, data, 2, rate);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const MOD = { Control: "\uE009", Shift: "\uE008", Alt: "\uE00A" };

/** A pointer drag (or a click when the points are equal) with modifier keys held throughout. */
export async function gesture(s, x1, y1, x2, y2, { mods = [], steps = 10 } = {}) {
  const pointer = [
    { type: "pointerMove", duration: 0, x: Math.round(x1), y: Math.round(y1) },
    { type: "pointerDown", button: 0 },
  ];
  for (let i = 1; i <= steps && (x1 !== x2 || y1 !== y2); i++) {
    pointer.push({
      type: "pointerMove",
      duration: 16,
      x: Math.round(x1 + ((x2 - x1) * i) / steps),
      y: Math.round(y1 + ((y2 - y1) * i) / steps),
    });
  }
  pointer.push({ type: "pointerUp", button: 0 });
  // The keys go down first and the pointer waits a moment, so the press carries them.
  const keys = mods.map((m) => ({ type: "keyDown", value: MOD[m] }));
  if (keys.length > 0) keys.push({ type: "pause", duration: 60 });
  const before = keys.length;
  while (keys.length < before + pointer.length) keys.push({ type: "pause", duration: 0 });
  for (const m of mods) keys.push({ type: "keyUp", value: MOD[m] });
  const lead = Array.from({ length: before }, () => ({ type: "pause", duration: 0 }));
  await s.cmd("POST", "/actions", {
    actions: [
      { type: "key", id: "keyboard", actions: keys },
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [...lead, ...pointer] },
    ],
  });
  await s.cmd("DELETE", "/actions");
}


// A time selection made as a user makes one: a drag with the time-range tool, then the exact
// times typed into the Selection / View panel.
export async function selectRange(s, from, to) {
  await s.keys("t");
  const v = await s.execute(() => window.__MORVANE_TIMELINE__.view());
  const x = (t) => v.left + (t - v.origin) * v.zoom - v.scrollLeft;
  await s.drag(x(from), v.top + 40, x(to), v.top + 40);
  await s.keys("Control+p");
  await s.waitFor(() => document.activeElement?.classList.contains("cmdk-input"), { what: "the palette's field" });
  await s.type(await s.execute(() => window.__MORVANE_SHELL__.t("cmd.selection-view")));
  await s.waitFor(() => document.querySelector(".cmdk-item.active"), { what: "a match" });
  await s.keys("Enter");
  await s.waitFor(() => document.querySelector(".selv input"), { what: "the Selection / View panel" });
  for (const [field, value] of [["begin", from], ["end", to]]) {
    const label = await s.execute((k) => window.__MORVANE_SHELL__.t(k), `selv.${field}`);
    await s.click(`.selv input[aria-label="${label}"]`);
    await s.keys("Control+a");
    await s.type(String(value));
    await s.keys("Enter");
  }
  const sel = await s.execute(() => window.__MORVANE_TIMELINE__.tl.interaction.timeSel.peek());
  assert.deepEqual(sel, { from, to });
}

// True once the session's window is gone.
export async function windowGone(s) {
  for (let i = 0; i < 100; i++) {
    try {
      await s.execute(() => 1);
    } catch {
      return true;
    }
    await sleep(50);
  }
  return false;
}

// Waits until the application shell is drawn and the bridge is reachable.
export async function ready(s) {
  await s.waitFor(() => !!window.__MORVANE_BRIDGE__ && !!window.__MORVANE_SHELL__ && !!document.querySelector(".stage .titlebar") && document.hasFocus(), {
    what: "the application shell",
  });
}

// Each language and theme the page offers, languages outermost, for screenshot journeys.
export const languagesAndThemes = ["en", "sv"].flatMap((lang) => ["skymning", "vinter", "natt"].map((theme) => [lang, theme]));

// Reloads the page in the given language and theme and waits until the shell is drawn again.
export async function showIn(s, lang, theme) {
  await s.execute(
    (l, t) => {
      localStorage.setItem("mv.lang", l);
      localStorage.setItem("mv.theme", t);
    },
    lang,
    theme,
  );
  await s.execute(() => (window.__before = true));
  await s.refresh();
  await s.waitFor(() => !window.__before, { what: "the page to load again" });
  await ready(s);
}

// The page's text for a key, in the language it shows.
export const text = (s, key, values) => s.execute((k, v) => window.__MORVANE_SHELL__.t(k, v), key, values);

// Waits until the toast reads exactly `wanted`.
export const toastReads = (s, wanted) =>
  s.waitFor((w) => document.querySelector(".toast")?.textContent === w, { what: `the toast "${wanted}"`, timeout: 60000 }, wanted);

// Runs a command through the palette, typing its name in the page's language.
export async function runCommand(s, key) {
  await s.keys("Control+p");
  await s.waitFor(() => document.activeElement?.classList.contains("cmdk-input"), { what: "the palette's field" });
  await s.type((await text(s, key)).toLowerCase());
  await s.waitFor(() => document.querySelector(".cmdk-item.active"), { what: "a match" });
  await s.keys("Enter");
  await s.waitFor(() => !document.querySelector(".cmdk-input"), { what: "the palette to close" });
}

// Waits until the toast contains `words` and gives its whole text.
export const toastContaining = (s, words, timeout = 30000) =>
  s.waitFor(
    (w) => {
      const el = document.querySelector(".toast");
      return el && el.textContent.includes(w) && el.textContent;
    },
    { what: `a toast with "${words}"`, timeout },
    words,
  );

export function scriptHashes() {
  const dir = join(pageDist, "assets");
  return readdirSync(dir)
    .filter((f) => f.endsWith(".js"))
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(join(dir, f))).digest("base64")}'`);
}

// A private D-Bus session bus, so that the program is the one instance on it.
export async function sessionBus() {
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = await new Promise((resolve, reject) => {
    let out = "";
    daemon.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.trim());
    });
    daemon.on("error", reject);
    daemon.on("exit", () => reject(new Error("dbus-daemon ended")));
  });
  return { address, stop: () => daemon.kill() };
}
