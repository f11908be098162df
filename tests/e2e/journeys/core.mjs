// Journeys of the core through the bridge: commands, channels, events, dialogs, the lifecycle.
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Session } from "../webdriver.mjs";
import {
  binary,
  closeButton,
  closeButtonOf,
  driver,
  ready,
  scriptHashes,
  sessionBus,
  sleep,
  windowGone,
  writeWav,
} from "../lib.mjs";

export const journeys = {
  async "the settings show the version from the core"(s) {
    await ready(s);
    await s.keys("Control+,");
    const text = await s.waitFor(() => document.getElementById("settings-version")?.textContent, { what: "the version" });
    assert.equal(text, "1.3.5");
    const page = await s.execute(() => ({
      lang: document.documentElement.lang,
      system: navigator.language.toLowerCase().startsWith("sv") ? "sv" : "en",
      title: document.title,
      origin: location.origin,
    }));
    assert.deepEqual(page, { lang: page.system, system: page.system, title: "Morvane", origin: "app://main" });
  },

  async "unknown commands and shell operations are refused"(s) {
    await ready(s);
    const outcome = await s.execute(async () => {
      const b = window.__MORVANE_BRIDGE__;
      const fail = (p) => p.then((v) => ({ value: v }), (e) => ({ error: e }));
      return {
        nope: await fail(b.invoke("nope")),
        seekUpper: await fail(b.invoke("SEEK", { sec: 1 })),
        version: await fail(b.invoke("app_version", { extra: 1 })),
        create: await fail(b.invoke("shell:window.create")),
        plainHttp: await fail(b.openUrl("http://morvane.app/help")),
        otherHost: await fail(b.openUrl("https://example.com/")),
        userInfo: await fail(b.openUrl("https://morvane.app@example.com/")),
      };
    });
    assert.deepEqual(outcome.nope, { error: "Command nope not found" });
    assert.deepEqual(outcome.seekUpper, { error: "Command SEEK not found" });
    assert.deepEqual(outcome.version, { value: "1.3.5" });
    assert.deepEqual(outcome.create, { error: "shell:window.create not allowed" });
    assert.deepEqual(outcome.plainHttp, { error: "Not allowed to open url http://morvane.app/help" });
    assert.deepEqual(outcome.otherHost, { error: "Not allowed to open url https://example.com/" });
    assert.deepEqual(outcome.userInfo, { error: "Not allowed to open url https://morvane.app@example.com/" });
  },

  async "a request record or plug-in spec that names a member twice is refused"(s) {
    await ready(s);
    // The page's own bridge never repeats a key, so the raw messages go straight to the handler.
    const r = await s.execute(async () => {
      const post = (text) => window.webkit.messageHandlers.morvane.postMessage(text).then(String);
      return {
        req: await post('{"cmd":"stretch_audio","args":{"req":{"off":1,"dur":2,"off":3}}}'),
        spec: await post(
          '{"cmd":"audio_unit_parameters","args":{"spec":{"componentType":"aufx","componentSubType":"x","manufacturer":"m","manufacturer":"n"}}}',
        ),
        graph: await post(
          '{"cmd":"set_edit_graph","args":{"project":{"tracks":[{"audioUnits":[{"componentType":"a","componentType":"b"}]}]}}}',
        ),
        elsewhere: await post('{"cmd":"app_version","args":{"extra":1,"extra":2}}'),
      };
    });
    assert.deepEqual(r, {
      req: "0invalid args `req` for command `stretch_audio`: duplicate field `off`",
      spec: "0invalid args `spec` for command `audio_unit_parameters`: duplicate field `manufacturer`",
      graph: "0invalid args `project` for command `set_edit_graph`: duplicate field `componentType`",
      elsewhere: '1"1.3.5"',
    });
  },

  async "a job's channel messages arrive in order and the channel closes"(s) {
    await ready(s);
    const r = await s.execute(async () => {
      const b = window.__MORVANE_BRIDGE__;
      const got = [];
      const ch = new b.Channel((m) => got.push(m));
      const answer = await b.invoke("e2e_job", { steps: 40, delayMs: 2, channel: ch });
      // The end mark follows the answer; give it a turn of the loop.
      for (let i = 0; i < 50 && !ch.closed; i++) await new Promise((r) => setTimeout(r, 10));
      return { answer, got, closed: ch.closed };
    });
    assert.deepEqual(r.answer, { steps: 40 });
    assert.equal(r.got.length, 40);
    r.got.forEach((m, i) => assert.deepEqual(m, { progress: (100 * i) / 40, stage: "work" }));
    assert.equal(r.closed, true);
  },

  async "an import reports its progress in order on its channel"(s) {
    await ready(s);
    const path = join(process.env.MORVANE_E2E_TMP, "take 1.wav");
    writeWav(path, 20);
    const r = await s.execute(async (p) => {
      const b = window.__MORVANE_BRIDGE__;
      const got = [];
      const ch = new b.Channel((m) => got.push(m));
      const info = await b.invoke("import_audio", { path: p, channel: ch, jobId: "e2e-import" });
      for (let i = 0; i < 50 && !ch.closed; i++) await new Promise((r) => setTimeout(r, 10));
      return { info, got, closed: ch.closed };
    }, path);
    assert.match(r.info.id, /^src-\d+-\d+$/);
    assert.deepEqual([r.info.channels, r.info.sampleRate, r.info.durationSec], [2, 48000, 20]);
    assert.ok(r.got.length >= 2, `progress messages: ${JSON.stringify(r.got)}`);
    const progress = r.got.map((m) => m.progress);
    assert.deepEqual(progress, [...progress].sort((a, b) => a - b), "progress never goes back");
    assert.ok(r.got.every((m) => typeof m.stage === "string"));
    assert.equal(r.closed, true);
  },

  async "a job that fails its arguments answers the argument error"(s) {
    await ready(s);
    const r = await s.execute(async () => {
      const b = window.__MORVANE_BRIDGE__;
      return b.invoke("e2e_job", { steps: 1, delayMs: 0, channel: "abc" }).then((v) => ({ v }), (e) => ({ e }));
    });
    assert.deepEqual(r, { e: "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format" });
  },

  async "answers arrive exactly once when a job outlives its page"(s) {
    await ready(s);
    // The first page starts a slow job on its channel 1, then the page reloads.
    await s.execute(() => {
      const b = window.__MORVANE_BRIDGE__;
      const ch = new b.Channel(() => {});
      window.__slow = b.invoke("e2e_job", { steps: 20, delayMs: 60, channel: ch });
      return ch.id;
    });
    await new Promise((r) => setTimeout(r, 200));
    await s.refresh();
    await ready(s);
    // The new page's channel 1 must hear only its own job, though the old job keeps running.
    const r = await s.execute(async () => {
      const b = window.__MORVANE_BRIDGE__;
      const packets = [];
      const receiver = window.__MORVANE_IPC__;
      const original = receiver.channel;
      receiver.channel = (id, packet) => {
        packets.push({ id, ...packet });
        original(id, packet);
      };
      const got = [];
      const ch = new b.Channel((m) => got.push(m));
      let answers = 0;
      const value = await b.invoke("e2e_job", { steps: 6, delayMs: 50, channel: ch }).then((v) => {
        answers += 1;
        return v;
      });
      // Long enough for the first page's job to finish and try to answer.
      await new Promise((r) => setTimeout(r, 1000));
      const after = await b.invoke("app_version");
      return { id: ch.id, value, answers, got, packets, after };
    });
    assert.equal(r.id, 1);
    assert.deepEqual(r.value, { steps: 6 });
    assert.equal(r.answers, 1);
    // Progress is a 32-bit float in the core.
    assert.deepEqual(
      r.got.map((m) => Math.fround(m.progress)),
      [0, 1, 2, 3, 4, 5].map((i) => Math.fround((100 * i) / 6)),
    );
    assert.deepEqual(
      r.packets.map((p) => [p.id, p.index, p.end ?? false]),
      [0, 1, 2, 3, 4, 5, 6].map((i) => [1, i, i === 6]),
    );
    assert.equal(r.after, "1.3.5");
  },

  async "the start page carries the content security policy with the script hashes"(s) {
    await ready(s);
    const r = await s.execute(async () => {
      const res = await fetch("/index.html");
      return { status: res.status, type: res.headers.get("content-type"), csp: res.headers.get("content-security-policy") };
    });
    assert.equal(r.status, 200);
    assert.match(r.type, /^text\/html/);
    const hashes = scriptHashes();
    assert.ok(hashes.length >= 2, "the page has scripts");
    assert.ok(r.csp.startsWith("default-src 'self'; script-src 'self' 'sha256-"), r.csp);
    for (const h of hashes) assert.ok(r.csp.includes(h), `policy names ${h}`);
    assert.ok(r.csp.endsWith("; object-src 'none'; base-uri 'self'; frame-ancestors 'none'"), r.csp);
  },

  async "a script from another origin is refused"(s) {
    await ready(s);
    const r = await s.execute(
      () =>
        new Promise((resolve) => {
          document.addEventListener("securitypolicyviolation", (e) =>
            resolve({ directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy }),
          );
          const el = document.createElement("script");
          el.src = "https://cdn.example.com/evil.js";
          el.onload = () => resolve({ loaded: true });
          document.head.appendChild(el);
          setTimeout(() => resolve({ timeout: true }), 3000);
        }),
    );
    assert.match(r.directive ?? JSON.stringify(r), /^script-src/);
    assert.equal(r.blocked, "https://cdn.example.com/evil.js");
    for (const h of scriptHashes()) assert.ok(r.policy.includes(h));
    // Inline script is refused as well.
    const inline = await s.execute(
      () =>
        new Promise((resolve) => {
          document.addEventListener("securitypolicyviolation", (e) => resolve(e.blockedURI));
          const el = document.createElement("script");
          el.textContent = "window.__inlineRan = true";
          document.head.appendChild(el);
          setTimeout(() => resolve(window.__inlineRan ? "ran" : "silent"), 2000);
        }),
    );
    assert.equal(inline, "inline");
  },

  async "the icon is a 128 by 128 PNG"(s) {
    await ready(s);
    const r = await s.execute(async () => {
      const res = await fetch("/favicon.png");
      const img = new Image();
      img.src = "/favicon.png";
      await img.decode();
      return { type: res.headers.get("content-type"), w: img.naturalWidth, h: img.naturalHeight };
    });
    assert.deepEqual(r, { type: "image/png", w: 128, h: 128 });
  },
};

Object.assign(journeys, {
  // Runs its own session of the program on a private bus.
  async "a second launch hands its files to the running window"() {
    const dir = mkdtempSync(join(tmpdir(), "morvane-open-"));
    const bus = await sessionBus();
    let s;
    try {
      const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, DISPLAY: process.env.MORVANE_E2E_DISPLAY };
      const wrapper = join(dir, "morvane-on-bus");
      writeFileSync(wrapper, `#!/bin/sh\nexport DBUS_SESSION_BUS_ADDRESS='${bus.address}'\nexec '${binary}' "$@"\n`);
      chmodSync(wrapper, 0o755);
      s = await Session.start(driver, wrapper);
      await ready(s);
      await s.execute(async () => {
        window.__opened = [];
        await window.__MORVANE_BRIDGE__.listen("open-project-file", (e) => window.__opened.push(e.payload));
      });
      const second = spawnSync(binary, ["file:///tmp/a%20b.morvn", "file://server/x.morvn"], {
        env: { ...env, HOME: join(dir, "home"), XDG_DATA_HOME: join(dir, "data"), TMPDIR: dir, NO_AT_BRIDGE: "1" },
        timeout: 30000,
        encoding: "utf8",
      });
      assert.equal(second.status, 0, second.stderr);
      const opened = await s.waitFor(() => window.__opened.length && window.__opened, { what: "the open request" });
      const r = await s.execute(async () => {
        const b = window.__MORVANE_BRIDGE__;
        await new Promise((r) => setTimeout(r, 300));
        return { opened: window.__opened, first: await b.invoke("take_pending_open"), second: await b.invoke("take_pending_open") };
      });
      assert.deepEqual(opened, ["/tmp/a b.morvn"]);
      assert.deepEqual(r, { opened: ["/tmp/a b.morvn"], first: "/tmp/a b.morvn", second: null });
    } finally {
      if (s) await s.close().catch(() => {});
      bus.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  },

  async "the native menu follows the page's language and recent projects"(s) {
    await ready(s);
    const r = await s.execute(async () => {
      const b = window.__MORVANE_BRIDGE__;
      const fail = (p) => p.then((v) => ({ value: v }), (e) => ({ error: e }));
      return {
        lang: await fail(b.invoke("set_menu_language", { lang: "en" })),
        recents: await fail(b.invoke("set_recent_projects", { recents: [{ path: "/tmp/a b.morvn", name: "a b" }] })),
        bad: await fail(b.invoke("set_recent_projects", { recents: [{ path: "/tmp/x.morvn" }] })),
        pending: await fail(b.invoke("take_pending_open")),
      };
    });
    assert.deepEqual(r, {
      lang: { value: null },
      recents: { value: null },
      bad: { error: "invalid args `recents` for command `set_recent_projects`: missing field `name`" },
      pending: { value: null },
    });
  },

  async "events from the core reach the page's listeners in order"(s) {
    await ready(s);
    const r = await s.execute(async () => {
      const b = window.__MORVANE_BRIDGE__;
      const names = ["menu", "open-project-file", "app-update", "mcp://status", "mcp://call", "mcp://cancel"];
      const got = [];
      const stops = await Promise.all(names.map((n) => b.listen(n, (e) => got.push([e.event, e.payload]))));
      for (const [i, n] of names.entries()) await b.invoke("e2e_emit", { event: n, payload: JSON.stringify({ n: i, s: "å\"\u2028" }) });
      await b.invoke("e2e_emit", { event: "menu", payload: '"file.open"' });
      stops[0]();
      await b.invoke("e2e_emit", { event: "menu", payload: '"after"' });
      for (let i = 0; i < 50 && got.length < 7; i++) await new Promise((r) => setTimeout(r, 10));
      await new Promise((r) => setTimeout(r, 100));
      return got;
    });
    assert.deepEqual(r, [
      ["menu", { n: 0, s: "å\"\u2028" }],
      ["open-project-file", { n: 1, s: "å\"\u2028" }],
      ["app-update", { n: 2, s: "å\"\u2028" }],
      ["mcp://status", { n: 3, s: "å\"\u2028" }],
      ["mcp://call", { n: 4, s: "å\"\u2028" }],
      ["mcp://cancel", { n: 5, s: "å\"\u2028" }],
      ["menu", "file.open"],
    ]);
  },

  async "an update check reports to the page"(s) {
    await ready(s);
    const first = await s.execute(async () => {
      const b = window.__MORVANE_BRIDGE__;
      return new Promise((resolve) => {
        b.listen("app-update", (e) => resolve(e.payload));
        b.invoke("check_for_updates");
        setTimeout(() => resolve("no event"), 5000);
      });
    });
    // This build has no update key: it says so at once and asks no server.
    assert.equal(first.status, "unavailable");
    assert.equal(first.requested, true);
  },

  async "page settings are kept across runs"(s) {
    await ready(s);
    const value = `kept-${Date.now()}`;
    await s.execute((v) => localStorage.setItem("mv.e2e", v), value);
    await s.close();
    const again = await Session.start(driver, binary);
    try {
      await ready(again);
      assert.equal(await again.execute(() => localStorage.getItem("mv.e2e")), value);
    } finally {
      await again.close().catch(() => {});
    }
  },

  async "the window keeps its size limits"(s) {
    await ready(s);
    const start = await s.windowRect();
    assert.deepEqual([start.width, start.height], [1400, 900]);
    await s.setWindowRect({ width: 1300, height: 760 });
    const resized = await s.windowRect();
    assert.deepEqual([resized.width, resized.height], [1300, 760]);
    await s.setWindowRect({ width: 800, height: 500 }).catch(() => {});
    await sleep(200);
    const r = await s.windowRect();
    assert.deepEqual([r.width, r.height], [1240, 700]);
  },

  async "the page can keep the window open when asked to close"(s) {
    await ready(s);
    await s.execute(async () => {
      window.__closeSeen = 0;
      window.__prevent = true;
      await window.__MORVANE_BRIDGE__.appWindow.onCloseRequested((e) => {
        window.__closeSeen += 1;
        if (window.__prevent) e.preventDefault();
      });
    });
    // The shell's own quit flow asks before closing unsaved work; answering it is the shell
    // journeys' part, so the document is made unsaved and the question dismissed.
    await s.click(".add-track");
    closeButton();
    await s.waitFor(() => window.__closeSeen === 1, { what: "the close request" });
    await sleep(800);
    closeButtonOf(await s.execute(() => window.__MORVANE_SHELL__.t("app.quitTitle")));
    await sleep(300);
    assert.ok(await s.execute(() => !!document.querySelector(".titlebar")), "the window stays");
  },

  async "files dragged onto the window reach the page with their paths"(s) {
    await ready(s);
    await s.execute(async () => {
      window.__drops = [];
      await window.__MORVANE_BRIDGE__.onDragDropEvent((e) => window.__drops.push(e.payload));
    });
    const drag = (mode, ...uris) =>
      execFileSync(process.env.MORVANE_X_DRAG, ["Morvane", mode, ...uris], {
        env: { ...process.env, DISPLAY: process.env.MORVANE_E2E_DISPLAY },
      });
    drag("drop", "file:///tmp/take%201.wav", "file://localhost/srv/b.flac", "file://nas/c.wav");
    const drops = await s.waitFor(() => window.__drops.some((e) => e.type === "drop") && window.__drops, {
      what: "the drop",
    });
    const paths = ["/tmp/take 1.wav", "/srv/b.flac"];
    assert.deepEqual(drops[0].type, "enter");
    assert.deepEqual(drops[0].paths, paths);
    assert.deepEqual(drops.at(-1).type, "drop");
    assert.deepEqual(drops.at(-1).paths, paths);
    // Positions are in the page: the pointer went from (200, 150) to (300, 250) in the window,
    // whose menu bar sits above the page.
    const menuBar = 150 - drops[0].position.y;
    assert.ok(menuBar >= 0 && menuBar < 60, JSON.stringify(drops[0]));
    assert.deepEqual(drops.at(-1).position, { x: 300, y: 250 - menuBar });
    assert.ok(drops.slice(1, -1).every((e) => e.type === "over"), JSON.stringify(drops));
    assert.ok(drops.some((e) => e.type === "over"), JSON.stringify(drops));

    await s.execute(() => {
      window.__drops = [];
    });
    drag("leave", "file:///tmp/x.wav");
    const left = await s.waitFor(() => window.__drops.some((e) => e.type === "leave") && window.__drops, {
      what: "the leave",
    });
    assert.deepEqual(left[0], { type: "enter", paths: ["/tmp/x.wav"], position: { x: 200, y: 150 - menuBar } });
    assert.deepEqual(left.at(-1), { type: "leave" });
  },

  async "dialogs closed without a choice answer nothing"(s) {
    await ready(s);
    await s.execute(() => {
      const b = window.__MORVANE_BRIDGE__;
      window.__answers = {};
      const keep = (k) => (p) => p.then((v) => (window.__answers[k] = { v }), (e) => (window.__answers[k] = { e }));
      keep("confirm")(b.confirm("Discard the take?", { title: "e2e confirm", kind: "warning", okLabel: "Discard", cancelLabel: "Keep" }));
    });
    await sleep(500);
    closeButtonOf("e2e confirm");
    await s.waitFor(() => window.__answers.confirm, { what: "the confirm answer" });
    await s.execute(() => {
      const b = window.__MORVANE_BRIDGE__;
      const keep = (k) => (p) => p.then((v) => (window.__answers[k] = { v }), (e) => (window.__answers[k] = { e }));
      keep("open")(b.open({ title: "e2e open", multiple: true, filters: [{ name: "Audio", extensions: ["wav"] }] }));
    });
    await sleep(800);
    closeButtonOf("e2e open");
    await s.waitFor(() => window.__answers.open, { what: "the open answer" });
    assert.deepEqual(await s.execute(() => window.__answers), { confirm: { v: false }, open: { v: null } });
  },

  async "a page that does not listen lets the window close"(s) {
    await ready(s);
    closeButton();
    assert.ok(await windowGone(s), "the window closed");
  },
});
