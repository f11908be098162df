// Journeys over every view of the editor: a change of language redraws all of them at once
// (both ways), and axe-core finds no serious or critical accessibility fault in any of them, in
// each theme. The tour opens each view as a user does: the editor with clips, each side panel
// tab, the mixer, the export dialog, the settings, the keyboard help, the palette, the
// transition lens and the spectral view.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artifacts, gesture, ready, runCommand, showIn, writePcm16Wav } from "../lib.mjs";

const tmp = () => process.env.MORVANE_E2E_TMP;
const shots = !!process.env.MORVANE_E2E_SHOTS;
const axeSource = () =>
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../ui/node_modules/axe-core/axe.min.js"), "utf8");

/**
 * A mono 16-bit WAV of a quiet 220 Hz tone under a drum pattern at 120 BPM (kick on 1 and 3,
 * snare on 2 and 4, hats on the eighths): music whose tempo the beat analysis reads for sure.
 */
function writeTone(path, seconds, rate = 48000) {
  const frames = Math.round(seconds * rate);
  const x = new Float64Array(frames);
  let seed = 9;
  const noise = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return (seed / 1073741824) - 1;
  };
  const add = (t0, dur, voice) => {
    const at = Math.round(t0 * rate);
    for (let i = 0; i < dur * rate && at + i < frames; i++) x[at + i] += voice(i / rate);
  };
  for (let i = 0; i < frames; i++) x[i] = 0.1 * Math.sin((2 * Math.PI * 220 * i) / rate);
  for (let e = 0; e * 0.25 < seconds; e++) {
    const t = e * 0.25;
    add(t, 0.03, (u) => 0.15 * Math.exp(-u / 0.008) * noise());
    if (e % 8 === 0 || e % 8 === 4)
      add(t, 0.3, (u) => 0.8 * Math.min(1, u / 0.001) * Math.exp(-u / 0.08) *
        Math.sin(2 * Math.PI * (50 * u + 1.6 * (1 - Math.exp(-u / 0.02)))));
    if (e % 4 === 2) add(t, 0.18, (u) => 0.45 * Math.exp(-u / 0.05) * noise());
  }
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(32767 * Math.max(-1, Math.min(1, x[i]))), i * 2);
  writePcm16Wav(path, data, 1, rate);
  return path;
}

async function placeClip(s, path, track, start) {
  await s.waitFor(() => !!window.__MORVANE_TIMELINE__, { what: "the timeline" });
  const id = await s.execute((p, st, t) => window.__MORVANE_TIMELINE__.importAt(p, st, t), path, start, track);
  await s.waitFor((c) => window.__MORVANE_TIMELINE__.clips().some((x) => x.id === c && x.w > 20), { what: "the clip" }, id);
  return id;
}

async function clickClip(s, id, mods = []) {
  const c = await s.execute((x) => window.__MORVANE_TIMELINE__.clips().find((k) => k.id === x), id);
  const x = c.x + Math.min(40, c.w / 2);
  await gesture(s, x, c.y + c.h / 2, x, c.y + c.h / 2, { mods });
  await s.waitFor((x) => window.__MORVANE_TIMELINE__.tl.interaction.selection.peek().includes(x), { what: "the clip selected" }, id);
}

const menu = (s, id) =>
  s.execute((p) => window.__MORVANE_BRIDGE__.invoke("e2e_emit", { event: "menu", payload: JSON.stringify(p) }), id);

const settle = (s) => s.execute(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** Two overlapping clips on two tracks, the editor's first view. */
async function editorWithClips(s) {
  const a = writeTone(join(tmp(), "views-a.wav"), 10);
  const b = writeTone(join(tmp(), "views-b.wav"), 10);
  return [await placeClip(s, a, 0, 0), await placeClip(s, b, 1, 6)];
}

/** A view that a key opens and another closes, visited while it shows. */
async function keyedView(s, visit, name, open, selector, close) {
  await s.execute(() => document.activeElement?.blur());
  await s.keys(open);
  await s.waitFor((q) => document.querySelector(q), { what: name }, selector);
  await settle(s);
  await visit(name);
  await s.keys(close);
  await s.waitFor((q) => !document.querySelector(q), { what: `${name} closed` }, selector);
}

/**
 * Opens every view in turn and calls `visit(name)` while it shows. The clips are selected as
 * each view needs: both for the music bar's lens, the first for the clip tab and the spectral view.
 */
async function tour(s, [a, b], visit) {
  await s.execute(() => document.activeElement?.blur());
  await clickClip(s, a);
  await clickClip(s, b, ["Control"]);
  await s.waitFor(() => document.querySelector(".music-bar"), { what: "the music bar" });
  await settle(s);
  await visit("editor");

  // The first track's volume automation lane with two points, and a point on the selected
  // clip's volume curve: the focusable handles over the lanes.
  await s.click('[data-testid="track-automation"]');
  await s.waitFor(() => document.querySelector('[data-testid="automation-lane"]'), { what: "the automation lane" });
  // The last match: the second clip's curve lies on the second track, clear of the lane.
  const rectOf = (q) =>
    s.execute((sel) => {
      const r = [...document.querySelectorAll(sel)].at(-1).getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    }, q);
  const lane = await rectOf('[data-testid="automation-lane"]');
  for (const f of [0.2, 0.35]) {
    const x = lane.x + lane.w * f;
    await gesture(s, x, lane.y + lane.h * 0.4, x, lane.y + lane.h * 0.4);
  }
  await s.waitFor(() => document.querySelectorAll(".auto-point").length >= 2, { what: "two automation points" });
  const curve = await rectOf(".clip-curve .clip-curve-hit");
  await gesture(s, curve.x + curve.w * 0.5, curve.y + curve.h / 2, curve.x + curve.w * 0.5, curve.y + curve.h / 2);
  await s.waitFor(() => document.querySelector(".clip-curve-point"), { what: "a clip curve point" });
  await s.execute(() => document.querySelector(".clip-curve-point").focus());
  await settle(s);
  await visit("automation");
  await s.execute(() => document.activeElement?.blur());
  // Volume, pan, closed.
  await s.click('[data-testid="track-automation"]');
  await s.click('[data-testid="track-automation"]');
  await s.waitFor(() => !document.querySelector('[data-testid="automation-lane"]'), { what: "the automation lane closed" });

  await menu(s, "history");
  await s.waitFor(() => document.querySelector(".side-panel"), { what: "the side panel" });
  const tabs = await s.execute(() => [...document.querySelectorAll(".sp-tab")].map((e) => e.dataset.tab));
  assert.ok(tabs.length >= 6, `the side panel's tabs: ${tabs}`);
  for (const tab of tabs) {
    await s.click(`.sp-tab[data-tab="${tab}"]`);
    await s.waitFor((t) => document.querySelector(`.sp-tab[data-tab="${t}"]`)?.getAttribute("aria-selected") === "true", { what: `the ${tab} tab` }, tab);
    await settle(s);
    await visit(`panel-${tab}`);
  }
  await s.click(".sp-close");
  await s.waitFor(() => !document.querySelector(".side-panel"), { what: "the panel closed" });

  await menu(s, "mixer");
  await s.waitFor(() => document.querySelector(".mixer .mx-strip.master"), { what: "the mixer" });
  await settle(s);
  await visit("mixer");
  await s.click(".mx-close");
  await s.waitFor(() => !document.querySelector(".mixer"), { what: "the mixer closed" });

  await s.click(".toolbar .split .tb-btn.accent");
  await s.waitFor(() => document.querySelector(".export-dialog"), { what: "the export dialog", timeout: 15000 });
  await s.execute(() => document.querySelector(".export-dialog details")?.setAttribute("open", ""));
  await settle(s);
  await visit("export");
  await s.keys("Escape");
  await s.waitFor(() => !document.querySelector(".export-dialog"), { what: "the export dialog closed" });

  await keyedView(s, visit, "settings", "Control+,", ".settings-dialog", "Escape");
  await keyedView(s, visit, "keyboard-help", "?", ".kbd-help", "?");
  await keyedView(s, visit, "palette", "Control+p", ".cmdk", "Escape");

  await s.waitFor(() => document.querySelector(".music-bar .mb-transition.ready"), { what: "the lens button ready", timeout: 30000 });
  await s.click(".music-bar .mb-transition");
  await s.waitFor(() => document.querySelector(".tl-card"), { what: "the lens" });
  await s.waitFor(() => document.querySelector(".tl-align-beat:not([disabled])"), { what: "both beat grids", timeout: 60000 });
  await settle(s);
  await visit("lens");
  await s.keys("Escape");
  await s.waitFor(() => !document.querySelector(".tl-card"), { what: "the lens closed" });

  await clickClip(s, a);
  await runCommand(s, "cmd.spectral");
  await s.waitFor(() => document.querySelector(".sp-stack:not(.empty) .sp-surface"), { what: "the spectrogram", timeout: 30000 });
  await settle(s);
  await visit("spectral");
  await s.keys("Escape");
  await s.waitFor(() => !document.querySelector(".sp-card"), { what: "the spectral view closed" });
}

/** Chooses a language in the settings dialog, as a user does, and closes it. */
async function chooseLanguage(s, lang) {
  await s.execute(() => document.activeElement?.blur());
  await s.keys("Control+,");
  await s.waitFor(() => document.querySelector(".settings-dialog"), { what: "the settings" });
  await s.click(`.settings-dialog .seg-btn[data-value="${lang}"]`);
  await s.waitFor((l) => document.documentElement.lang === l, { what: `the page in ${lang}` }, lang);
  await s.keys("Escape");
  await s.waitFor(() => !document.querySelector(".settings-dialog"), { what: "the settings closed" });
}

/**
 * The texts of the window that belong to the other language only: every text node, title,
 * label and placeholder that equals a text of `other` that `shown` lacks. The document's own
 * names (project, tracks, clips, markers, buses) are the user's, and key caps name keys as they
 * are printed ("End", "Delete"): both are left out.
 */
function strayTexts(shown, other) {
  const mine = new Set(Object.values(shown));
  const foreign = new Set(
    Object.entries(other)
      .filter(([k, v]) => !v.includes("{") && v !== shown[k] && !mine.has(v) && v.trim().length > 1)
      .map(([, v]) => v.trim()),
  );
  // Texts with placeholders as patterns: their words must match, the values may be anything.
  // Patterns with too few letters of their own ("{n} %") would match anything and are left out.
  const pattern = (v) => {
    const parts = v.trim().split(/\{[A-Za-z0-9_]+\}/);
    if (parts.join("").replace(/[^\p{L}]/gu, "").length < 4) return null;
    return new RegExp(`^${parts.map((x) => x.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join(".+?")}$`, "su");
  };
  const patterns = (table, skip) =>
    Object.entries(table)
      .filter(([k, v]) => v.includes("{") && !skip(k, v))
      .map(([, v]) => pattern(v))
      .filter((r) => r !== null);
  const doc = window.__MORVANE_SHELL__.doc();
  const own = new Set([doc.name, ...doc.tracks.flatMap((t) => [t.name, ...t.clips.map((c) => c.name)]), ...(doc.markers ?? []).map((m) => m.name), ...(doc.buses ?? []).map((b) => b.name)]);
  const minePatterns = patterns(shown, () => false);
  // A pattern that a name of the document's own matches ("Track {n}" and a track named in the
  // other language) would take the user's names for stray texts.
  const foreignPatterns = patterns(other, (k, v) => v === shown[k]).filter((r) => ![...own].some((n) => r.test(n)));
  const isForeign = (v) =>
    foreign.has(v) || (foreignPatterns.some((r) => r.test(v)) && !mine.has(v) && !minePatterns.some((r) => r.test(v)));
  const found = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement.closest("kbd, .cmdk-hint")) continue;
    const v = n.nodeValue.trim();
    if (isForeign(v) && !own.has(v)) found.add(`"${v}" in <${n.parentElement.tagName.toLowerCase()} class="${n.parentElement.className}">`);
  }
  for (const el of document.body.querySelectorAll("[title], [aria-label], [placeholder]")) {
    for (const attr of ["title", "aria-label", "placeholder"]) {
      const v = el.getAttribute(attr)?.trim();
      if (v && isForeign(v) && !own.has(v)) found.add(`${attr} "${v}" on <${el.tagName.toLowerCase()} class="${el.className}">`);
    }
  }
  return [...found];
}

/** Chooses a theme in the settings dialog, as a user does, and closes it. */
async function chooseTheme(s, theme) {
  await s.execute(() => document.activeElement?.blur());
  await s.keys("Control+,");
  await s.waitFor(() => document.querySelector(".settings-dialog"), { what: "the settings" });
  await s.click(`.settings-dialog .seg-btn[data-value="${theme}"]`);
  await s.waitFor((v) => document.querySelector(`.settings-dialog .seg-btn.on[data-value="${v}"]`), { what: `the theme ${theme}` }, theme);
  await s.keys("Escape");
  await s.waitFor(() => !document.querySelector(".settings-dialog"), { what: "the settings closed" });
}

/**
 * The pixels of the window around a point's centre that a focus ring changed: the two window
 * screenshots are decoded by the page itself, and a pixel counts when it lies outside the
 * point's unfocused disc (radius `r` CSS px and its stroke) and its colour moved by more than
 * 150 (the sum over red, green and blue).
 */
async function ringPixels(s, before, after, cx, cy, r) {
  return s.execute(
    async (a, b, x, y, rad) => {
      const decode = async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const c = document.createElement("canvas");
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext("2d");
        g.drawImage(img, 0, 0);
        return { g, scale: img.width / window.innerWidth };
      };
      const [p, q] = [await decode(a), await decode(b)];
      const k = p.scale;
      const half = Math.ceil((rad + 8) * k);
      const x0 = Math.round(x * k) - half;
      const y0 = Math.round(y * k) - half;
      const da = p.g.getImageData(x0, y0, 2 * half, 2 * half).data;
      const db = q.g.getImageData(x0, y0, 2 * half, 2 * half).data;
      let n = 0;
      for (let j = 0; j < 2 * half; j++) {
        for (let i = 0; i < 2 * half; i++) {
          const d = Math.hypot(i - half, j - half) / k;
          if (d < rad + 1.5) continue;
          const o = (j * 2 * half + i) * 4;
          if (Math.abs(da[o] - db[o]) + Math.abs(da[o + 1] - db[o + 1]) + Math.abs(da[o + 2] - db[o + 2]) > 150) n++;
        }
      }
      return n;
    },
    before.toString("base64"),
    after.toString("base64"),
    cx,
    cy,
    r,
  );
}

export const journeys = {
  async "views: a change of language redraws every view at once, both ways"(s) {
    await ready(s);
    const tables = { sv: await s.execute(() => window.__MORVANE_SHELL__.table("sv")), en: await s.execute(() => window.__MORVANE_SHELL__.table("en")) };
    const strays = [];
    const check = async (lang, other, view) => {
      const found = await s.execute(strayTexts, tables[lang], tables[other]);
      if (found.length > 0) strays.push(`${lang} ${view}: ${found.join(", ")}`);
    };
    // The start view first, then the editor with clips. Swedish, then English: everything
    // English; then back to Swedish: everything Swedish.
    for (const [lang, other] of [
      ["sv", "en"],
      ["en", "sv"],
      ["sv", "en"],
    ])
      await chooseLanguage(s, lang).then(() => check(lang, other, "start"));
    const clips = await editorWithClips(s);
    // Two files dropped on the window go through the import flow, whose job row (label and
    // detail) stays in the Jobs panel the tour visits; undone, the clips leave the tour alone.
    const dropped = ["views-c.wav", "views-d.wav"].map((f) => writeTone(join(tmp(), f), 2));
    execFileSync(process.env.MORVANE_X_DRAG, ["Morvane", "drop", ...dropped.map((p) => `file://${encodeURI(p)}`)], {
      env: { ...process.env, DISPLAY: process.env.MORVANE_E2E_DISPLAY },
    });
    const clipCount = () => window.__MORVANE_SHELL__.doc().tracks.reduce((n, t) => n + t.clips.length, 0);
    await s.waitFor(`return (${clipCount})() === 4;`, { what: "the dropped files imported", timeout: 30000 });
    await s.execute(() => document.activeElement?.blur());
    await s.keys("Control+z");
    await s.waitFor(`return (${clipCount})() === 2;`, { what: "the import undone" });
    await chooseLanguage(s, "sv");
    for (const [lang, other] of [
      ["en", "sv"],
      ["sv", "en"],
    ]) {
      await chooseLanguage(s, lang);
      await tour(s, clips, (view) => check(lang, other, view));
    }
    await s.execute(() => localStorage.removeItem("mv.lang"));
    assert.deepEqual(strays, []);
  },

  async "views: a focused automation point and clip-curve point show a ring in each theme"(s) {
    await ready(s);
    const [a, b] = await editorWithClips(s);
    await clickClip(s, a);
    await clickClip(s, b, ["Control"]);
    await s.click('[data-testid="track-automation"]');
    await s.waitFor(() => document.querySelector('[data-testid="automation-lane"]'), { what: "the automation lane" });
    const lane = await s.execute(() => {
      const r = document.querySelector('[data-testid="automation-lane"]').getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    await gesture(s, lane.x + lane.w * 0.3, lane.y + lane.h * 0.4, lane.x + lane.w * 0.3, lane.y + lane.h * 0.4);
    await s.waitFor(() => document.querySelector(".auto-point"), { what: "an automation point" });
    const curve = await s.execute(() => {
      const r = [...document.querySelectorAll(".clip-curve .clip-curve-hit")].at(-1).getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    await gesture(s, curve.x + curve.w * 0.5, curve.y + curve.h / 2, curve.x + curve.w * 0.5, curve.y + curve.h / 2);
    await s.waitFor(() => document.querySelector(".clip-curve-point"), { what: "a clip curve point" });
    const faint = [];
    for (const theme of ["skymning", "vinter", "natt"]) {
      await chooseTheme(s, theme);
      for (const [name, selector] of [
        ["automation", ".auto-point"],
        ["clip-curve", ".clip-curve-point"],
      ]) {
        await s.execute(() => document.activeElement?.blur());
        await s.waitFor(() => document.activeElement === document.body, { what: "nothing focused" });
        await settle(s);
        await settle(s);
        const point = await s.execute((q) => {
          const el = document.querySelector(q);
          const r = el.getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2, r: r.width / 2 };
        }, selector);
        const before = await s.screenshot();
        await s.execute((q) => document.querySelector(q).focus(), selector);
        await s.waitFor((q) => document.activeElement === document.querySelector(q), { what: `${name} focused` }, selector);
        await settle(s);
        const after = await s.screenshot();
        if (shots) {
          mkdirSync(join(artifacts, "shots"), { recursive: true });
          writeFileSync(join(artifacts, "shots", `views-focused-${name}-${theme}.png`), after);
        }
        const n = await ringPixels(s, before, after, point.x, point.y, point.r);
        console.log(`     ${theme} ${name}: the ring changed ${n} px`);
        if (n < 25) faint.push(`${theme} ${name}: ${n} px`);
      }
    }
    await s.execute(() => document.activeElement?.blur());
    await chooseTheme(s, "skymning");
    assert.deepEqual(faint, [], "a ring of at least 25 px shows round each focused point");
  },

  async "views: axe-core finds no serious or critical fault in any view, in each theme"(s) {
    await ready(s);
    const source = axeSource();
    const faults = [];
    for (const theme of ["skymning", "vinter", "natt"]) {
      await showIn(s, "en", theme);
      await s.execute(`${source}\nreturn typeof window.axe;`);
      const check = async (view) => {
        const found = await s.execute(async () => {
          const r = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa"] }, resultTypes: ["violations"] });
          return r.violations
            .filter((v) => v.impact === "serious" || v.impact === "critical")
            .map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
        });
        for (const f of found) faults.push(`${theme} ${view}: ${f}`);
      };
      await s.waitFor(() => document.querySelector(".empty-card"), { what: "the start view" });
      await check("start");
      await tour(s, await editorWithClips(s), check);
    }
    await s.execute(() => {
      localStorage.removeItem("mv.lang");
      localStorage.removeItem("mv.theme");
    });
    assert.deepEqual(faults, []);
  },
};
