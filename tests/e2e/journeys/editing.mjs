// Journeys of editing on the timeline through the real window, as a new user does it: the clip
// menu, fade handles, crossfades, the clip label dialog, the track header and markers, each one
// undo step, and undo back to where the project started.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifacts, gesture, languagesAndThemes, ready, showIn, sleep, writeWav } from "../lib.mjs";

const tmp = process.env.MORVANE_E2E_TMP;
const shots = !!process.env.MORVANE_E2E_SHOTS;

const hooks = (s, fn, ...args) => s.execute(`return (${fn}).apply(null, [window.__MORVANE_TIMELINE__, ...arguments]);`, ...args);
const clipsOf = (s) => hooks(s, (h) => h.clips());
const viewOf = (s) => hooks(s, (h) => h.view());
const docOf = (s) => hooks(s, (h) => JSON.parse(JSON.stringify({ tracks: h.tl.core.doc.peek().tracks, markers: h.tl.core.doc.peek().markers })));
const history = (s) => hooks(s, (h) => h.history());
const painted = (s) => s.waitFor(() => window.__MORVANE_TIMELINE__.idle(), { what: "the lanes painted" });
const laid = async (s, id) => (await clipsOf(s)).find((c) => c.id === id);

async function shot(s, name) {
  if (!shots) return;
  const dir = join(artifacts, "shots");
  mkdirSync(dir, { recursive: true });
  await sleep(250);
  writeFileSync(join(dir, `editing-${name}.png`), await s.screenshot());
}

async function importTone(s, start, track, seconds = 10) {
  await s.waitFor(() => !!window.__MORVANE_TIMELINE__, { what: "the timeline" });
  const wav = `${tmp}/edit-tone-${seconds}.wav`;
  writeWav(wav, seconds);
  const id = await hooks(s, (h, p, at, tr) => h.importAt(p, at, tr), wav, start, track);
  await s.waitFor((cid) => window.__MORVANE_TIMELINE__.clips().some((c) => c.id === cid), { what: "the clip" }, id);
  await painted(s);
  return id;
}

/**
 * A right-click at a window point. The WebKit driver releases a pressed right button as the left
 * one, leaving the page believing the right button is held (every later press then arrives as a
 * chorded move), so the press is given as the page's own context-menu event at that point.
 */
async function rightClick(s, x, y) {
  await s.execute(
    (px, py) => {
      const el = document.elementFromPoint(px, py);
      el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: px, clientY: py, button: 2, buttons: 2 }));
    },
    Math.round(x),
    Math.round(y),
  );
  await s.waitFor(() => !!document.querySelector(".ctxmenu"), { what: "the menu" });
}

async function doubleClick(s, x, y) {
  const click = [
    { type: "pointerDown", button: 0 },
    { type: "pointerUp", button: 0 },
  ];
  await s.cmd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", duration: 0, x: Math.round(x), y: Math.round(y) }, ...click, { type: "pause", duration: 60 }, ...click],
      },
    ],
  });
  await s.cmd("DELETE", "/actions");
}

async function menuItem(s, id) {
  await s.click(`.ctxmenu .ctx-item[data-id="${id}"]`);
}

/** The centre of the first element matching a selector, in window coordinates. */
const centre = (s, selector) =>
  s.execute((sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector);

export const journeys = {
  async "editing: split from the clip menu, fades, crossfades, label, track header and markers; undo back to the seed"(s) {
    await ready(s);
    const a = await importTone(s, 2, 0);
    const b = await importTone(s, 14, 0);
    const seed = await docOf(s);
    const rows0 = (await history(s)).length;
    const v = await viewOf(s);

    // The playhead to 7 s with a click on the ruler.
    const at7 = v.left + (7 - v.origin) * v.zoom - v.scrollLeft;
    await gesture(s, at7, v.rulerTop + 12, at7, v.rulerTop + 12);
    const ph = (await viewOf(s)).playhead;
    assert.ok(Math.abs(ph - 7) < 0.05, `playhead ${ph}`);

    // Split from the clip menu: the clip becomes two, one undo step.
    const ca = await laid(s, a);
    await rightClick(s, ca.x + 40, ca.y + 50);
    const title = await s.execute(() => document.querySelector(".ctxmenu .ctx-head").textContent);
    assert.ok(title.includes("·"), `menu title ${title}`);
    await shot(s, "clip-menu");
    await menuItem(s, "split");
    await s.waitFor(() => window.__MORVANE_TIMELINE__.tl.core.doc.peek().tracks[0].clips.length === 3, { what: "the split" });
    assert.equal((await history(s)).at(-1), "history.split");
    const afterSplit = await docOf(s);
    const right = afterSplit.tracks[0].clips.find((c) => c.id !== a && c.id !== b);
    assert.ok(Math.abs(right.start - ph) < 0.001);
    await painted(s);

    // Drag the left half's fade-in handle 40 px right: the badge shows while dragging.
    const h0 = await centre(s, `.fade-handle.in[data-clip="${a}"]`);
    const under = await s.execute((x, y) => {
      const el = document.elementFromPoint(x, y);
      return `${el?.className} ${el?.tagName}`;
    }, h0.x, h0.y);
    assert.match(under, /fade-handle/, `under the handle: ${under} at ${JSON.stringify(h0)}`);
    // The badge shows while dragging: a recorder keeps what it said.
    await s.execute(() => {
      window.__badges = [];
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="fade-badge"]');
        if (el) window.__badges.push(el.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await gesture(s, h0.x, h0.y, h0.x + 40, h0.y);
    const badges = await s.execute(() => window.__badges);
    assert.ok(badges.length > 0, "the fade badge showed");
    assert.match(badges.at(-1), /^Fade in · \d+ ms · Linear · curve 0%$/);

    const faded = (await docOf(s)).tracks[0].clips.find((c) => c.id === a);
    const zoom = (await viewOf(s)).zoom;
    assert.ok(Math.abs(faded.fadeIn * faded.dur - 40 / zoom) < 0.05, `fade-in ${faded.fadeIn * faded.dur} s`);
    assert.equal(faded.fadeInFamily, "linear");
    assert.equal((await history(s)).at(-1), "history.editClip");
    await painted(s);
    await shot(s, "fade");

    // Crossfade the right half and the next clip from the two-clip submenu, then remove it from
    // the crossfade grip's menu.
    const cr = await laid(s, right.id);
    const cb = await laid(s, b);
    await gesture(s, cr.x + 30, cr.y + 50, cr.x + 30, cr.y + 50);
    await gesture(s, cb.x + 30, cb.y + 50, cb.x + 30, cb.y + 50, { mods: ["Control"] });
    await rightClick(s, cb.x + 30, cb.y + 50);
    await menuItem(s, "two-clips");
    await s.waitFor(() => !!document.querySelector('.ctxmenu .ctx-item[data-id="crossfade"]'), { what: "the submenu" });
    await menuItem(s, "crossfade");
    await s.waitFor(() => !!document.querySelector(".xfade-area"), { what: "the crossfade area" });
    const xf = (await docOf(s)).tracks[0].clips.find((c) => c.id === b);
    assert.ok(xf.fadeIn > 0 && xf.autoFadeIn, "b fades in");
    assert.ok(xf.start < 14, `b pulled left to ${xf.start}`);
    await painted(s);
    await shot(s, "crossfade");
    const grip = await centre(s, ".xfade-grip");
    await rightClick(s, grip.x, grip.y);
    await shot(s, "crossfade-menu");
    await menuItem(s, "remove-crossfade");
    await s.waitFor(() => !document.querySelector(".xfade-area"), { what: "the crossfade gone" });
    const noXf = (await docOf(s)).tracks[0].clips;
    assert.equal(noXf.find((c) => c.id === b).fadeIn, 0);
    assert.equal(noXf.find((c) => c.id === right.id).fadeOut, 0);

    // Rename the clip in the label dialog.
    const ca2 = await laid(s, a);
    await rightClick(s, ca2.x + 20, ca2.y + 50);
    await menuItem(s, "label");
    await s.waitFor(() => document.activeElement?.dataset.testid === "clip-label-name", { what: "the label dialog" });
    await s.keys("Control+a");
    await s.type("Intro");
    await shot(s, "label-dialog");
    await s.click('[data-testid="clip-label-done"]');
    await s.waitFor(() => !document.querySelector(".clip-label-dialog"), { what: "the dialog to close" });
    assert.equal((await docOf(s)).tracks[0].clips.find((c) => c.id === a).name, "Intro");
    assert.equal((await history(s)).at(-1), "history.renameClip");

    // The info dialog shows where the clip sits.
    await rightClick(s, ca2.x + 20, ca2.y + 50);
    await menuItem(s, "info");
    await s.waitFor(() => !!document.querySelector('[data-testid="clip-info"]'), { what: "the info dialog" });
    const info = await s.execute(() => document.querySelector('[data-testid="clip-info"]').textContent);
    assert.match(info, /Intro/);
    assert.match(info, /48,000 Hz|48 000 Hz/);
    await shot(s, "info-dialog");
    // Escape closes a card that holds the focus.
    await s.waitFor(() => !!document.activeElement?.closest(".clip-info-dialog"), { what: "the focus in the info dialog" });
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector('[data-testid="clip-info"]'), { what: "the info dialog to close" });

    // Rename the first track from its header, mute it and drag its fader.
    const name = await centre(s, '.trk-head [data-testid="track-name"]');
    await doubleClick(s, name.x, name.y);
    await s.waitFor(() => document.activeElement?.dataset.testid === "track-name-field", { what: "the name field" });
    await s.keys("Control+a");
    await s.type("Voice");
    await s.keys("Enter");
    await s.waitFor(() => window.__MORVANE_TIMELINE__.tl.core.doc.peek().tracks[0].name === "Voice", { what: "the new name" });
    await s.click('.trk-head [data-testid="track-mute"]');
    assert.equal((await docOf(s)).tracks[0].mute, true);
    const knob = await centre(s, '.trk-head [data-testid="track-fader"] .knob');
    await gesture(s, knob.x, knob.y, knob.x - 30, knob.y);
    const vol = (await docOf(s)).tracks[0].vol;
    assert.ok(Math.abs(vol - 0.8) < 0.02, `vol ${vol}`);
    const db = await s.execute(() => document.querySelector('.trk-head [data-testid="track-db-field"]').value);
    assert.equal(db, "-1.9");
    await shot(s, "track-header");

    // The automation button opens the volume curve over the lane; a click adds a point there.
    await s.click('.trk-head [data-testid="track-automation"]');
    await s.waitFor(() => !!document.querySelector('[data-testid="automation-lane"]'), { what: "the curve lane" });
    const laneBox = await s.execute(() => {
      const r = document.querySelector('[data-testid="automation-lane"]').getBoundingClientRect();
      return { x: r.left, y: r.top, h: r.height };
    });
    const v2 = await viewOf(s);
    const at20 = v2.left + (20 - v2.origin) * v2.zoom - v2.scrollLeft;
    await gesture(s, at20, laneBox.y + laneBox.h / 2, at20, laneBox.y + laneBox.h / 2);
    const pts = (await docOf(s)).tracks[0].volPoints;
    assert.equal(pts.length, 1);
    assert.ok(Math.abs(pts[0].t - 20) < 0.05 && Math.abs(pts[0].v - 1) < 1e-9, JSON.stringify(pts));
    assert.equal((await history(s)).at(-1), "history.trackVolCurve");
    const p0 = await centre(s, ".auto-point");
    await sleep(800); // not a double-click, which removes the point
    await gesture(s, p0.x, p0.y, p0.x, p0.y - 20);
    assert.ok((await docOf(s)).tracks[0].volPoints[0].v > 1.2, "the point went up");
    await shot(s, "curve-lane");
    await s.click('.trk-head [data-testid="track-automation"]');
    await s.click('.trk-head [data-testid="track-automation"]');
    await s.waitFor(() => !document.querySelector('[data-testid="automation-lane"]'), { what: "the lane closed" });

    // The clip panel shows the selected clip; its gain field takes "-30" as −24 dB.
    await gesture(s, cb.x + 30, cb.y + 50, cb.x + 30, cb.y + 50);
    await s.keys("Control+p");
    await s.waitFor(() => document.activeElement?.classList.contains("cmdk-input"), { what: "the palette's field" });
    await s.type("markers");
    await s.waitFor(() => document.querySelector(".cmdk-item.active"), { what: "a match" });
    await s.keys("Enter");
    await s.waitFor(() => !!document.querySelector('.sp-tab[data-tab="clip"]'), { what: "the side dock" });
    await s.click('.sp-tab[data-tab="clip"]');
    await s.waitFor(() => !!document.querySelector('[data-testid="clip-gain-field"]'), { what: "the clip panel" });
    await s.click('[data-testid="clip-gain-field"]');
    await s.keys("Control+a");
    await s.type("-30");
    await s.keys("Enter");
    const g = (await docOf(s)).tracks[0].clips.find((c) => c.id === b).gain;
    assert.ok(Math.abs(20 * Math.log10(g) + 24) < 1e-6, `gain ${g}`);
    await shot(s, "clip-panel");
    // Its Tempo section opens the clip tempo dialog; Escape closes it unchanged.
    await s.click('[data-testid="clip-panel-tempo"]');
    await s.waitFor(() => document.activeElement?.getAttribute("name") === "target", { what: "the clip tempo dialog" });
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".ct-card"), { what: "the dialog closed" });

    // A marker at the playhead with M shows in the ruler.
    await gesture(s, cb.x + 30, cb.y + 50, cb.x + 30, cb.y + 50);
    await s.keys("m");
    await s.waitFor(() => !!document.querySelector(".marker-flag"), { what: "the marker" });
    const markers = (await docOf(s)).markers;
    assert.equal(markers.length, 1);
    assert.equal(markers[0].name, "1");
    await shot(s, "marker");

    // Undo every step: the project is the seed again.
    const steps = (await history(s)).length - rows0;
    assert.ok(steps >= 8, `${steps} steps`);
    for (let i = 0; i < steps; i++) await s.keys("Control+z");
    const back = await docOf(s);
    assert.deepEqual(back, seed);
  },

  async "editing: keys nudge, duplicate, copy and paste, cue marks and delete, one undo step each"(s) {
    await ready(s);
    const a = await importTone(s, 2, 0, 4);
    const ca = await laid(s, a);
    await gesture(s, ca.x + 30, ca.y + 50, ca.x + 30, ca.y + 50);
    const rows = async () => (await history(s)).length;
    const clipsOn = async (ti) => (await docOf(s)).tracks[ti].clips;

    // The selected clip shows its volume curve as a line; a click on it adds a point, a drag up
    // raises it.
    await s.waitFor(() => !!document.querySelector('[data-testid="clip-curve"]'), { what: "the clip curve" });
    const line = await s.execute(() => {
      const r = document.querySelector('[data-testid="clip-curve"]').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await gesture(s, line.x, line.y, line.x, line.y);
    assert.equal((await clipsOn(0))[0].gainPoints.length, 1);
    assert.equal((await history(s)).at(-1), "history.editClip");
    await sleep(800);
    const pt = await centre(s, ".clip-curve-point");
    await gesture(s, pt.x, pt.y, pt.x, pt.y - 15);
    assert.ok((await clipsOn(0))[0].gainPoints[0].g > 1.2, "the point went up");
    await shot(s, "clip-curve");
    const r0 = await rows();

    // Alt+. nudges by one screen pixel on the 48 kHz grid.
    const zoom = (await viewOf(s)).zoom;
    await s.keys("Alt+.");
    const nudged = (await clipsOn(0))[0].start;
    assert.equal(Math.round((nudged - 2) * 48000), Math.max(1, Math.round(48000 / zoom)));
    assert.equal((await history(s)).at(-1), "history.nudge");

    // Ctrl+D puts a copy right after the clip, selected.
    await s.keys("Control+d");
    const [orig, dup] = await clipsOn(0);
    assert.ok(Math.abs(dup.start - (orig.start + orig.dur)) < 1e-9);
    assert.equal((await history(s)).at(-1), "history.duplicate");

    // Ctrl+C, a click on track 2's lane, the playhead to 20 s on the ruler, Ctrl+V: the copy lands there.
    await s.keys("Control+c");
    const v = await viewOf(s);
    const x20 = v.left + (20 - v.origin) * v.zoom - v.scrollLeft;
    const row2 = await s.execute(() => {
      const r = document.querySelectorAll(".trk-head")[1].getBoundingClientRect();
      return r.top + r.height / 2;
    });
    await gesture(s, x20 + 200, row2, x20 + 200, row2);
    await gesture(s, x20, v.rulerTop + 12, x20, v.rulerTop + 12);
    await s.keys("Control+v");
    await s.waitFor(() => window.__MORVANE_TIMELINE__.tl.core.doc.peek().tracks[1].clips.length === 1, { what: "the paste" });
    const pasted = (await clipsOn(1))[0];
    assert.ok(Math.abs(pasted.start - 20) < 0.05, `pasted at ${pasted.start}`);
    assert.equal((await history(s)).at(-1), "history.paste");
    const toast = await s.execute(() => document.body.textContent.includes("Pasted 1 clips"));
    assert.ok(toast, "the paste toast");

    // N drops a cue mark on the selected clip under the playhead; N again removes it.
    const x21 = v.left + (21 - v.origin) * v.zoom - v.scrollLeft;
    await gesture(s, x21, v.rulerTop + 12, x21, v.rulerTop + 12);
    await s.keys("n");
    await s.waitFor(() => !!document.querySelector(".cue-mark"), { what: "the cue mark" });
    assert.equal((await clipsOn(1))[0].marks.length, 1);
    await s.keys("n");
    await s.waitFor(() => !document.querySelector(".cue-mark"), { what: "the cue mark gone" });

    // Delete removes the selected clip.
    await s.keys("Delete");
    assert.equal((await clipsOn(1)).length, 0);
    assert.equal((await history(s)).at(-1), "history.deleteClip");
    assert.equal((await rows()) - r0, 6);

    // Undo takes each step back.
    for (let i = 0; i < 6; i++) await s.keys("Control+z");
    const back = await docOf(s);
    assert.equal(back.tracks[0].clips.length, 1);
    assert.equal(back.tracks[0].clips[0].start, 2);
    assert.equal(back.tracks[1].clips.length, 0);
  },

  async "editing: a point pressed onto the pan curve and pulled off the clip tears off; on the volume curve it stays"(s) {
    await ready(s);
    const a = await importTone(s, 2, 0);
    const ca = await laid(s, a);
    await gesture(s, ca.x + 30, ca.y + 50, ca.x + 30, ca.y + 50);
    await s.waitFor(() => !!document.querySelector('[data-testid="clip-curve"]'), { what: "the clip curve" });
    const layer = () =>
      s.execute(() => {
        const r = document.querySelector('[data-testid="clip-curve"]').getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height };
      });
    const clip = async () => (await docOf(s)).tracks[0].clips[0];

    // Volume: a point pressed onto the line and pulled 60 px above the clip stays, at the top.
    let l = await layer();
    await gesture(s, l.x + l.w / 3, l.y + l.h / 2, l.x + l.w / 3, l.y - 60);
    const gain = (await clip()).gainPoints;
    assert.equal(gain?.length, 1, "the volume point stays");
    assert.equal(gain[0].g, 2);

    // Pan, chosen in the clip menu's Curve submenu.
    await rightClick(s, ca.x + 40, ca.y + 50);
    await menuItem(s, "curve");
    const panText = await s.execute(() => window.__MORVANE_SHELL__.t("clipcurve.pan"));
    await s.waitFor((w) => [...document.querySelectorAll(".ctxmenu .ctx-item")].some((e) => e.textContent.includes(w)), { what: "the curve submenu" }, panText);
    await s.execute((w) => [...document.querySelectorAll(".ctxmenu .ctx-item")].find((e) => e.textContent.includes(w)).click(), panText);
    await s.waitFor(() => document.querySelector('[data-testid="clip-curve"]')?.classList.contains("pan"), { what: "the pan curve" });
    l = await layer();
    const rows = (await history(s)).length;
    await gesture(s, l.x + l.w / 2, l.y + l.h / 2, l.x + l.w / 2, l.y - 60);
    assert.equal((await clip()).panPoints, undefined, "the torn pan point is gone");
    assert.equal((await history(s)).length, rows, "and nothing was recorded");
    // Pulled only a little, it stays.
    await gesture(s, l.x + l.w / 2, l.y + l.h / 2, l.x + l.w / 2, l.y + 10);
    assert.equal((await clip()).panPoints?.length, 1, "a point pulled within the clip stays");
    assert.equal((await history(s)).length, rows + 1);

    // The choice is a setting that outlives the session: the volume curve again, for the
    // journeys after this one.
    await rightClick(s, ca.x + 40, ca.y + 50);
    await menuItem(s, "curve");
    const volText = await s.execute(() => window.__MORVANE_SHELL__.t("clipcurve.vol"));
    await s.waitFor((w) => [...document.querySelectorAll(".ctxmenu .ctx-item")].some((e) => e.textContent.includes(w)), { what: "the curve submenu" }, volText);
    await s.execute((w) => [...document.querySelectorAll(".ctxmenu .ctx-item")].find((e) => e.textContent.includes(w)).click(), volText);
    await s.waitFor(() => !document.querySelector('[data-testid="clip-curve"]')?.classList.contains("pan"), { what: "the volume curve" });
  },

  async "editing: the clip menu opens the DJ effects, changes and reverts the tempo; the lane menu imports onto the clicked track"(s) {
    await ready(s);
    const a = await importTone(s, 2, 0);
    const ca = await laid(s, a);

    // "DJ effect" opens its submenu, titled with the clip.
    await rightClick(s, ca.x + 40, ca.y + 50);
    await menuItem(s, "djfx");
    const djTitle = await s.waitFor(() => document.querySelector(".ctxmenu .ctx-head")?.textContent.includes("DJ") && document.querySelector(".ctxmenu .ctx-head").textContent, {
      what: "the DJ effect submenu",
    });
    assert.ok(djTitle.includes("edit-tone-10"), `submenu title ${djTitle}`);
    await shot(s, "djfx-submenu");
    // Escape once the menu holds the focus (it takes it, and starts listening, after it shows).
    await s.waitFor(() => !!document.activeElement?.closest(".ctxmenu"), { what: "the focus in the submenu" });
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".ctxmenu"), { what: "the menu closed" });

    // "Change tempo…" opens the clip tempo dialog with its new-BPM field focused; 100 BPM from
    // the project's 120 makes the clip 1.2 times as long.
    const clipA = async () => (await docOf(s)).tracks[0].clips.find((c) => c.id === a);
    await rightClick(s, ca.x + 40, ca.y + 50);
    await menuItem(s, "clip-tempo");
    await s.waitFor(() => document.activeElement?.getAttribute("name") === "target", { what: "the clip tempo dialog" });
    await shot(s, "clip-tempo");
    await s.type("100");
    await s.keys("Enter");
    await s.waitFor(() => !document.querySelector(".ct-card"), { what: "the dialog closed" });
    await s.waitFor(
      (id) => !!window.__MORVANE_TIMELINE__.tl.core.doc.peek().tracks[0].clips.find((c) => c.id === id)?.stretchOrigin,
      { what: "the stretched clip", timeout: 30000 },
      a,
    );
    assert.ok(Math.abs((await clipA()).dur - 12) < 1e-3, `stretched length ${(await clipA()).dur}`);

    // The Sound submenu now offers "Revert to original tempo", which brings the clip back.
    await rightClick(s, ca.x + 10, ca.y + 50);
    await menuItem(s, "sound");
    await s.waitFor(() => !!document.querySelector('.ctxmenu .ctx-item[data-id="revert-tempo"]'), { what: "the revert entry" });
    await menuItem(s, "revert-tempo");
    await s.waitFor(
      (id) => !window.__MORVANE_TIMELINE__.tl.core.doc.peek().tracks[0].clips.find((c) => c.id === id)?.stretchOrigin,
      { what: "the tempo reverted" },
      a,
    );
    assert.equal((await clipA()).dur, 10);

    // A right-click on the empty lane of the second track, then "Import audio here…": the file
    // chosen in the dialog lands on that track, not on the first one.
    const dir = join(tmp, "import-here");
    mkdirSync(dir, { recursive: true });
    writeWav(join(dir, "here.wav"), 2);
    const row2 = await s.execute(() => {
      const r = document.querySelectorAll(".trk-head")[1].getBoundingClientRect();
      return r.top + r.height / 2;
    });
    await rightClick(s, ca.x + 40, row2);
    const laneTitle = await s.execute(() => document.querySelector(".ctxmenu .ctx-head").textContent);
    const trackName = (await docOf(s)).tracks[1].name;
    assert.equal(laneTitle, trackName);
    await menuItem(s, "import-here");
    execFileSync(process.env.MORVANE_X_TYPE, ["--location", "Open", join(dir, "here.wav")], {
      env: { ...process.env, DISPLAY: process.env.MORVANE_E2E_DISPLAY },
    });
    await s.waitFor(() => window.__MORVANE_TIMELINE__.tl.core.doc.peek().tracks[1].clips.length === 1, {
      what: "the clip on the second track",
      timeout: 30000,
    });
    const after = await docOf(s);
    assert.equal(after.tracks[1].clips[0].name, "here");
    assert.deepEqual(
      after.tracks[0].clips.map((c) => c.id),
      [a],
    );
    assert.equal((await history(s)).at(-1), "history.import");
  },

  // The menus, the crossfade, the dialogs and the headers in each theme and language, for a person
  // to look at. Runs only when MORVANE_E2E_SHOTS is set.
  async "editing: screenshots in each theme and language"(s) {
    if (!shots) return;
    await ready(s);
    try {
      for (const [lang, theme] of languagesAndThemes) {
        await showIn(s, lang, theme);
        const a = await importTone(s, 2, 0);
        const b = await importTone(s, 11, 0);
        const ca = await laid(s, a);
        const cb = await laid(s, b);
        await gesture(s, ca.x + 30, ca.y + 50, ca.x + 30, ca.y + 50);
        await gesture(s, cb.x + 30, cb.y + 50, cb.x + 30, cb.y + 50, { mods: ["Control"] });
        await rightClick(s, cb.x + 30, cb.y + 50);
        await shot(s, `menu-${theme}-${lang}`);
        await menuItem(s, "two-clips");
        await s.waitFor(() => !!document.querySelector('.ctxmenu .ctx-item[data-id="crossfade"]'), { what: "the submenu" });
        await menuItem(s, "crossfade");
        await s.waitFor(() => !!document.querySelector(".xfade-area"), { what: "the crossfade area" });
        await s.keys("m");
        await painted(s);
        await shot(s, `crossfade-${theme}-${lang}`);
        await rightClick(s, ca.x + 20, ca.y + 50);
        await menuItem(s, "label");
        await s.waitFor(() => !!document.querySelector(".clip-label-dialog"), { what: "the label dialog" });
        await shot(s, `label-${theme}-${lang}`);
        await s.keys("Escape");
        await rightClick(s, ca.x + 20, ca.y + 50);
        await menuItem(s, "info");
        await s.waitFor(() => !!document.querySelector('[data-testid="clip-info"]'), { what: "the info dialog" });
        await shot(s, `info-${theme}-${lang}`);
        await s.keys("Escape");
      }
    } finally {
      await s.execute(() => {
        localStorage.removeItem("mv.lang");
        localStorage.setItem("mv.theme", "skymning");
      });
    }
  },

  async "editing: the lane menu's ripple delete of the selected clips leaves a time selection's range on other tracks alone"(s) {
    await ready(s);
    await s.waitFor(() => window.__MORVANE_TIMELINE__?.tl.core.doc.peek().tracks.length >= 2, { what: "two tracks" });
    const a = await importTone(s, 0, 0, 10);
    const b = await importTone(s, 12, 0, 10);
    const c = await importTone(s, 0, 1, 30);
    await hooks(s, (h) => h.tl.view.setZoom(40, null));
    await painted(s);
    const v = await viewOf(s);
    const xAt = (t) => v.left + (t - v.origin) * v.zoom - v.scrollLeft;

    // A time selection 2–4 s dragged on the ruler with Shift, then a click selects b.
    await gesture(s, xAt(2), v.rulerTop + 12, xAt(4), v.rulerTop + 12, { mods: ["Shift"] });
    const cb = await laid(s, b);
    await gesture(s, cb.x + cb.w / 2, cb.y + 50, cb.x + cb.w / 2, cb.y + 50);
    const state = await hooks(s, (h) => ({ sel: h.tl.interaction.selection.peek(), range: h.tl.interaction.timeSel.peek() }));
    assert.deepEqual(state.sel, [b]);
    assert.ok(Math.abs(state.range.from - 2) < 0.05 && Math.abs(state.range.to - 4) < 0.05, JSON.stringify(state.range));

    // Right-click between a and b: the lane menu's "Ripple delete › Selected clips".
    const ca = await laid(s, a);
    await rightClick(s, xAt(11), ca.y + 50);
    await shot(s, "lane-menu-ripple");
    await menuItem(s, "ripple-clips");
    await s.waitFor(() => window.__MORVANE_TIMELINE__.tl.core.doc.peek().tracks[0].clips.length === 1, { what: "the delete" });
    const doc = await docOf(s);
    const span = (cl) => [cl.id, +cl.start.toFixed(6), +(cl.start + cl.dur).toFixed(6)];
    assert.deepEqual(doc.tracks[0].clips.map(span), [[a, 0, 10]]);
    assert.deepEqual(doc.tracks[1].clips.map(span), [[c, 0, 30]]);
    assert.equal((await history(s)).at(-1), "history.deleteClip");
  },
};
