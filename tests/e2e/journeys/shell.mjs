// Journeys of the application shell: the frame, the palette and keys, settings and themes,
// the side panel, jobs, the quit flow and the crash screen, done as a user does them.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../webdriver.mjs";
import { artifacts, binary, closeButton, closeButtonOf, driver, languagesAndThemes, ready, showIn, sleep, windowGone } from "../lib.mjs";

const emit = (s, event, payload) =>
  s.execute(
    (e, p) => window.__MORVANE_BRIDGE__.invoke("e2e_emit", { event: e, payload: JSON.stringify(p) }),
    event,
    payload,
  );

export const journeys = {
  async "the frame shows and the palette opens the settings"(s) {
    await ready(s);
    const frame = await s.execute(() => ({
      regions: [".titlebar", ".toolbar", ".track-column", ".lanes"].map((q) => !!document.querySelector(q)),
      tracks: document.querySelectorAll(".track-row").length,
      name: document.getElementById("project-name").textContent,
      focused: document.hasFocus(),
    }));
    assert.deepEqual(frame.regions, [true, true, true, true]);
    assert.equal(frame.tracks, 3);
    assert.ok(frame.name.length > 0);
    assert.equal(frame.focused, true, "the web view has the focus at start");

    await s.keys("Control+p");
    await s.waitFor(() => document.activeElement?.classList.contains("cmdk-input"), { what: "the palette's field" });
    const word = await s.execute(() => window.__MORVANE_SHELL__.t("cmd.settings"));
    await s.type(word.toLowerCase());
    await s.waitFor(() => document.querySelector(".cmdk-item.active"), { what: "a match" });
    await s.keys("Enter");
    await s.waitFor(() => document.querySelector(".settings-dialog"), { what: "the settings dialog" });
    assert.equal(await s.execute(() => !!document.querySelector(".cmdk")), false, "the palette closed");
    // Settings again while it shows does nothing; Escape closes it.
    await s.keys("Control+,");
    // Escape closes a dialog that holds the focus.
    await s.waitFor(() => !!document.activeElement?.closest(".settings-dialog"), { what: "the focus in the dialog" });
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".settings-dialog"), { what: "the dialog to close" });
  },

  async "the recording settings open the sound settings, or say that no program for them is installed"(s) {
    await ready(s);
    // With a settings program on the PATH the button would start it on the test's display.
    const installed = (process.env.PATH ?? "")
      .split(":")
      .some((d) => d.startsWith("/") && ["gnome-control-center", "pavucontrol"].some((p) => existsSync(join(d, p))));
    if (installed) {
      console.log("  (a sound settings program is installed: the button is not pressed)");
      return;
    }
    await s.click(".gear");
    await s.waitFor(() => document.querySelector(".settings-dialog .mic-settings"), { what: "the sound settings button" });
    await s.execute(() => document.querySelector(".settings-dialog .mic-settings").scrollIntoView({ block: "center" }));
    await s.click(".settings-dialog .mic-settings");
    const want = await s.execute(() => window.__MORVANE_SHELL__.t("rec.noSoundSettings"));
    await s.waitFor(
      (w) => document.querySelector(".settings-dialog .set-message")?.textContent === w,
      { what: "the text that no sound settings program is installed" },
      want,
    );
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "settings-sound-settings.png"), await s.screenshot());
    await s.keys("Escape");
  },

  async "a theme chosen in the settings survives a restart"(s) {
    await ready(s);
    await s.click(".gear");
    await s.waitFor(() => document.querySelector(".settings-dialog"), { what: "the settings dialog" });
    await s.click('.seg-btn[data-value="vinter"]');
    const accent = await s.execute(() =>
      getComputedStyle(document.querySelector(".stage")).getPropertyValue("--accent").trim(),
    );
    assert.equal(accent, "#a8cae8");
    await s.close();
    const again = await Session.start(driver, binary);
    try {
      await ready(again);
      const r = await again.execute(() => ({
        theme: document.querySelector(".stage").dataset.theme,
        bg: getComputedStyle(document.querySelector(".stage")).getPropertyValue("--bg-app").trim(),
      }));
      assert.deepEqual(r, { theme: "vinter", bg: "#0c0f13" });
      // Back to the default for the journeys after this one.
      await again.execute(() => localStorage.removeItem("mv.theme"));
    } finally {
      await again.close().catch(() => {});
    }
  },

  async "Tab stays inside a dialog and the focus goes back when it closes"(s) {
    await ready(s);
    await s.click(".gear");
    await s.waitFor(() => document.querySelector(".settings-dialog"), { what: "the settings dialog" });
    const first = await s.waitFor(
      () => document.querySelector(".settings-dialog").contains(document.activeElement) && document.activeElement.textContent,
      { what: "the focus in the dialog" },
    );
    await s.keys("Shift+Tab");
    const last = await s.execute(() => document.activeElement.textContent);
    assert.equal(last, await s.execute(() => window.__MORVANE_SHELL__.t("common.done")));
    await s.keys("Tab");
    assert.equal(await s.execute(() => document.activeElement.textContent), first);
    await s.keys("Escape");
    await s.waitFor(() => !document.querySelector(".settings-dialog"), { what: "the dialog to close" });
    assert.equal(await s.execute(() => document.activeElement.classList.contains("gear")), true);
  },

  async "the menu's History opens and closes the side panel, whose handle resizes it"(s) {
    await ready(s);
    await emit(s, "menu", "history");
    await s.waitFor(() => document.querySelector(".side-panel .history-panel"), { what: "the history tab" });
    const start = await s.execute(() => {
      const r = document.querySelector(".sp-handle").getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: parseInt(document.querySelector(".side-panel").style.width) };
    });
    assert.equal(start.w, 372);
    await s.drag(start.x, start.y, start.x - 500, start.y);
    const after = await s.execute(() => ({
      w: parseInt(document.querySelector(".side-panel").style.width),
      stored: localStorage.getItem("mv.panelW"),
    }));
    assert.deepEqual(after, { w: 640, stored: "640" });
    await emit(s, "menu", "history");
    await s.waitFor(() => !document.querySelector(".side-panel"), { what: "the panel to close" });
    await s.execute(() => localStorage.removeItem("mv.panelW"));
  },

  async "a job shows its progress in the jobs panel and Cancel stops it"(s) {
    await ready(s);
    await s.execute(() => {
      window.__jobOutcome = null;
      window.__MORVANE_SHELL__.runJob(400, 25).then((o) => (window.__jobOutcome = o));
    });
    await s.waitFor(() => document.querySelector(".side-panel .jobs-panel .job-row.running"), { what: "the job row" });
    const p1 = await s.waitFor(() => parseFloat(document.querySelector(".job-row .job-foot span")?.textContent) > 0 && parseFloat(document.querySelector(".job-row .job-foot span").textContent), { what: "progress" });
    await sleep(400);
    const p2 = await s.execute(() => parseFloat(document.querySelector(".job-row .job-foot span").textContent));
    assert.ok(p2 > p1, `progress rises: ${p1} → ${p2}`);
    // The bar shows the figure beside it.
    const bar = await s.execute(() => {
      const row = document.querySelector(".job-row.running");
      const pct = parseFloat(row.querySelector(".job-foot span").textContent);
      const fill = row.querySelector(".bar-fill").getBoundingClientRect().width;
      return { pct, shown: (100 * fill) / row.querySelector(".bar").getBoundingClientRect().width };
    });
    assert.ok(Math.abs(bar.shown - bar.pct) <= 3, `the bar shows ${bar.shown.toFixed(1)}% at ${bar.pct}%`);
    assert.ok(await s.execute(() => !!document.querySelector(".job-chip")), "the toolbar counts the job");
    await s.click(".job-row .job-foot .link");
    const texts = await s.execute(() => ({
      cancelling: window.__MORVANE_SHELL__.t("job.cancelling"),
      cancelled: window.__MORVANE_SHELL__.t("job.cancelled"),
    }));
    const seen = await s.execute(() => document.querySelector(".job-row .job-status").textContent);
    assert.ok([texts.cancelling, texts.cancelled].includes(seen), seen);
    await s.waitFor(() => window.__jobOutcome, { what: "the job to end" });
    assert.equal(await s.execute(() => document.querySelector(".job-row .job-status").textContent), texts.cancelled);
    assert.deepEqual(await s.execute(() => window.__jobOutcome), { status: "cancelled" });
  },

  async "the toolbar fits at 1,240 and 1,600 px in both languages, with and without a running job"(s) {
    const fit = () =>
      s.execute(() => {
        const bar = document.querySelector(".toolbar");
        const end = bar.querySelector(".tb-group.end").getBoundingClientRect().right;
        return {
          fits: bar.scrollWidth <= bar.clientWidth && end <= bar.getBoundingClientRect().right,
          labels: [...bar.querySelectorAll(".tb-label")].filter((l) => l.offsetWidth > 0).length,
        };
      });
    try {
      for (const lang of ["en", "sv"]) {
        await showIn(s, lang, "skymning");
        for (const width of [1600, 1240]) {
          await s.setWindowRect({ width, height: 900 });
          await s.waitFor((w) => window.innerWidth === w, { what: `a ${width} px window` }, width);
          await sleep(200);
          const labels = width >= 1600 ? 3 : 0;
          assert.deepEqual(await fit(), { fits: true, labels }, `${lang} at ${width} px, no job`);
          await s.execute(() => {
            window.__jobOutcome = null;
            window.__MORVANE_SHELL__.runJob(400, 25).then((o) => (window.__jobOutcome = o));
          });
          await s.waitFor(() => document.querySelector(".job-chip"), { what: "the job chip" });
          await sleep(200);
          assert.deepEqual(await fit(), { fits: true, labels: 0 }, `${lang} at ${width} px, a job running`);
          // The job ends here, so nothing of it outlives the page or the session.
          await s.click(".job-chip");
          await s.waitFor(() => document.querySelector(".side-panel .jobs-panel .job-row.running .job-foot .link"), { what: "the job's Cancel" });
          await s.click(".side-panel .jobs-panel .job-row.running .job-foot .link");
          await s.waitFor(() => window.__jobOutcome, { what: "the job to end" });
          assert.deepEqual(await s.execute(() => window.__jobOutcome), { status: "cancelled" });
          await s.waitFor(() => !document.querySelector(".job-chip"), { what: "the chip to go" });
        }
      }
    } finally {
      await s.execute(() => {
        localStorage.removeItem("mv.lang");
        localStorage.removeItem("mv.theme");
      });
    }
  },

  async "closing unsaved work asks first, and dismissing keeps the window"(s) {
    await ready(s);
    await s.click(".add-track");
    assert.equal(await s.execute(() => document.querySelectorAll(".track-row").length), 4);
    closeButton();
    await sleep(800);
    closeButtonOf(await s.execute(() => window.__MORVANE_SHELL__.t("app.quitTitle")));
    await sleep(300);
    assert.ok(await s.execute(() => !!document.querySelector(".titlebar")), "the window stays");
    assert.equal(await s.execute(() => window.__MORVANE_SHELL__.doc().dirty), true);
  },

  async "a failing view shows the crash screen and Ctrl+Q still quits"(s) {
    await ready(s);
    await s.execute(() => {
      window.__errors = [];
      const original = console.error;
      console.error = (...a) => {
        window.__errors.push(a.map(String).join(" "));
        original(...a);
      };
      window.__MORVANE_SHELL__.failView();
    });
    await s.waitFor(() => document.querySelector(".crash-card") && document.activeElement?.tagName === "BUTTON", {
      what: "the crash screen with its focused button",
    });
    const r = await s.execute(() => ({
      errors: window.__errors.filter((e) => e.startsWith("[morvane] render error")).length,
      stage: !!document.querySelector(".stage"),
      focused: document.activeElement?.textContent,
      reload: window.__MORVANE_SHELL__.t("crash.reload"),
    }));
    assert.equal(r.errors, 1);
    assert.equal(r.stage, false);
    assert.equal(r.focused, r.reload);
    // The window may go before the key is released, which ends the action with an error.
    await s.keys("Control+q").catch(() => {});
    assert.ok(await windowGone(s), "the window closed");
  },

  // Pictures of every view in each theme and language at two widths, for a person to look at.
  // Runs only when MORVANE_E2E_SHOTS is set.
  async "screenshots of the shell"(s) {
    if (!process.env.MORVANE_E2E_SHOTS) return;
    await ready(s);
    const dir = join(artifacts, "shots");
    mkdirSync(dir, { recursive: true });
    const shot = async (name) => writeFileSync(join(dir, `${name}.png`), await s.screenshot());
    for (const [w, h] of [
      [1240, 700],
      [1600, 900],
    ]) {
      await s.setWindowRect({ width: w, height: h });
      for (const [lang, theme] of languagesAndThemes) {
        await showIn(s, lang, theme);
        await sleep(500);
        await s.execute(() => {
          window.__MORVANE_SHELL__.runJob(100000, 50);
        });
        await sleep(600);
        await shot(`${w}-${lang}-${theme}-jobs`);
        const view = async (selector, name) => {
          await s.waitFor((q) => document.querySelector(q), { what: name }, selector);
          await sleep(300);
          await shot(`${w}-${lang}-${theme}-${name}`);
        };
        await s.keys("Control+p");
        await view(".cmdk", "palette");
        await s.keys("Escape", "?");
        await view(".kbd-help", "help");
        await s.keys("?", "Control+,");
        await view(".settings-dialog", "settings");
      }
    }
    await s.execute(() => {
      localStorage.removeItem("mv.lang");
      localStorage.removeItem("mv.theme");
    });
  },
};
