// Journeys of the program's own safety: what a second launch and the user's environment may
// and may not do to a running window.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Session } from "../webdriver.mjs";
import { binary, driver, ready, sessionBus, sleep, writeWav } from "../lib.mjs";

// True when something accepts a connection on 127.0.0.1:port.
function listening(port) {
  return new Promise((resolve) => {
    const sock = connect({ host: "127.0.0.1", port }, () => {
      sock.destroy();
      resolve(true);
    });
    sock.on("error", () => resolve(false));
  });
}

function freePort() {
  const out = spawnSync(process.execPath, [
    "-e",
    'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})',
  ]);
  return Number(String(out.stdout).trim());
}

export const journeys = {
  // Runs its own session of the program on a private bus.
  async "a second launch leaves the running window's scratch files alone"() {
    const dir = mkdtempSync(join(tmpdir(), "morvane-second-"));
    const bus = await sessionBus();
    let s;
    try {
      const wrapper = join(dir, "morvane-on-bus");
      writeFileSync(wrapper, `#!/bin/sh\nexport DBUS_SESSION_BUS_ADDRESS='${bus.address}'\nexec '${binary}' "$@"\n`);
      chmodSync(wrapper, 0o755);
      s = await Session.start(driver, wrapper);
      await ready(s);
      const wav = join(dir, "take.wav");
      writeWav(wav, 2);
      await s.execute(async (p) => {
        const b = window.__MORVANE_BRIDGE__;
        return b.invoke("import_audio", { path: p, channel: new b.Channel(() => {}) });
      }, wav);
      const pcmDir = join(process.env.MORVANE_E2E_TMP, `morvane-pcm-${process.getuid()}`);
      const before = readdirSync(pcmDir).filter((n) => n.endsWith(".pcm"));
      assert.ok(before.length >= 1, "the import made a scratch file");

      // The second launch shares the user's temporary folder and hands over to the window.
      const second = spawnSync(binary, [], {
        env: {
          ...process.env,
          DBUS_SESSION_BUS_ADDRESS: bus.address,
          DISPLAY: process.env.MORVANE_E2E_DISPLAY,
          TMPDIR: process.env.MORVANE_E2E_TMP,
          HOME: join(dir, "home"),
          XDG_DATA_HOME: join(dir, "data"),
          NO_AT_BRIDGE: "1",
        },
        timeout: 30000,
        encoding: "utf8",
      });
      assert.equal(second.status, 0, second.stderr);
      for (const name of before) assert.ok(existsSync(join(pcmDir, name)), `${name} is still there`);
    } finally {
      if (s) await s.close().catch(() => {});
      bus.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  },

  // Runs the shipping program itself, without the driver.
  async "WEBKIT_INSPECTOR_SERVER in the user's environment opens no inspector"() {
    const app = process.env.MORVANE_APP_BINARY;
    assert.ok(app && existsSync(app), `the shipping program at ${app}`);
    const dir = mkdtempSync(join(tmpdir(), "morvane-inspector-"));
    // Two ports nothing listens on: the one after a free port may well be taken.
    const port = freePort();
    let httpPort = freePort();
    while (httpPort === port) httpPort = freePort();
    const env = { ...process.env };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const child = spawn(app, [], {
      env: {
        ...env,
        WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`,
        WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${httpPort}`,
        DISPLAY: process.env.MORVANE_E2E_DISPLAY,
        HOME: join(dir, "home"),
        XDG_DATA_HOME: join(dir, "data"),
        TMPDIR: dir,
        NO_AT_BRIDGE: "1",
      },
      stdio: "ignore",
    });
    try {
      let opened = false;
      for (let i = 0; i < 40 && !opened && child.exitCode === null; i++) {
        await sleep(100);
        opened = (await listening(port)) || (await listening(httpPort));
      }
      assert.equal(child.exitCode, null, "the program runs");
      assert.equal(opened, false, "no inspector listens");
    } finally {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.on("exit", r)));
      rmSync(dir, { recursive: true, force: true });
    }
  },
};
