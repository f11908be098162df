// Journeys of the assistant bridge: AI access turned on in the settings, an assistant client
// on the helper program reading and editing the open project, and a wrong key refused.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { ready } from "../lib.mjs";

// The port run.sh gives the windows' bridge (the default when a journey runs without it).
const MCP_PORT = process.env.MORVANE_MCP_PORT ?? "47325";

// An MCP client on `morvane-helper mcp`, as assistant clients start it.
export function helperClient() {
  const child = spawn(join(dirname(process.env.MORVANE_E2E_BINARY), "morvane-helper"), ["mcp"], {
    env: { ...process.env, XDG_DATA_HOME: join(process.env.MORVANE_E2E_TMP, "home", "data") },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const msg = JSON.parse(line);
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  let next = 1;
  return {
    request(method, params) {
      const id = next++;
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no answer to ${method}`)), 15000);
        waiting.set(id, (msg) => {
          clearTimeout(timer);
          resolve(msg);
        });
      });
    },
    async call(name, args) {
      const msg = await this.request("tools/call", { name, arguments: args });
      assert.ok(msg.result, JSON.stringify(msg));
      assert.notEqual(msg.result.isError, true, msg.result.content?.[0]?.text);
      return msg.result.structuredContent;
    },
    close() {
      child.stdin.end();
      child.kill();
    },
  };
}

// The web process of this run's window: a child of the program whose data folder is this run's.
function ourWebProcess() {
  const home = join(process.env.MORVANE_E2E_TMP, "home", "data");
  const pids = readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  const read = (pid, file) => {
    try {
      return readFileSync(`/proc/${pid}/${file}`, "utf8");
    } catch {
      return "";
    }
  };
  const app = pids.find(
    (pid) => read(pid, "cmdline").includes("morvane-e2e") && read(pid, "environ").split("\0").includes(`XDG_DATA_HOME=${home}`),
  );
  if (!app) return null;
  const child = pids.find((pid) => {
    const stat = read(pid, "stat");
    return stat.split(") ")[1]?.split(" ")[1] === app && read(pid, "cmdline").includes("WebKitWebProcess");
  });
  return child ? Number(child) : null;
}

export async function enableAi(s) {
  await s.click(".gear");
  await s.waitFor(() => document.querySelector(".settings-dialog"), { what: "the settings dialog" });
  await s.waitFor(() => document.querySelector('.settings-dialog input[type="checkbox"][aria-label*="MCP"]'), {
    what: "the AI switch",
  });
  // The switch stays on from an earlier run in the same home; only an off switch is clicked.
  const on = await s.execute(() => document.querySelector('.settings-dialog input[aria-label*="MCP"]').checked);
  if (!on) await s.click('.settings-dialog input[type="checkbox"][aria-label*="MCP"]');
  await s.waitFor((port) => document.querySelector(".settings-dialog")?.textContent.includes(`127.0.0.1:${port}`), {
    what: "the bridge listening",
  }, MCP_PORT);
  await s.keys("Escape");
}

// A stereo 48 kHz WAV of ffmpeg's lavfi source, with its integrated loudness and true peak as
// ffmpeg's own EBU R 128 meter reads them.
function measuredWav(path, lavfi) {
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", lavfi, "-ac", "2", "-ar", "48000", "-c:a", "pcm_s24le", path]);
  const r = spawnSync("ffmpeg", ["-hide_banner", "-nostats", "-i", path, "-af", "ebur128=peak=true", "-f", "null", "-"], {
    encoding: "utf8",
  });
  const summary = r.stderr.slice(r.stderr.lastIndexOf("Summary:"));
  return {
    lufs: Number(/I:\s+(-?[\d.]+) LUFS/.exec(summary)[1]),
    tp: Number(/Peak:\s+(-?[\d.]+) dBFS/.exec(summary)[1]),
  };
}

const trackNames = (s) => s.execute(() => [...document.querySelectorAll(".track-row")].map((r) => r.textContent));
const historyLabels = (s) =>
  s.execute(() => [...document.querySelectorAll(".history-panel .hist-label")].map((e) => e.textContent));

export const journeys = {
  async "an assistant on the helper edits the project, one undo step a tool"(s) {
    await ready(s);
    // AI access is turned on in the settings, as a user does.
    await enableAi(s);

    const client = helperClient();
    try {
      const init = await client.request("initialize", { protocolVersion: "2025-06-18", capabilities: {} });
      assert.equal(init.result.serverInfo.name, "morvane");
      assert.match(init.result.instructions, /open on this computer/);
      const list = await client.request("tools/list", {});
      assert.equal(list.result.tools.length, 18);

      const { track } = await client.call("add_track", { name: "Voice" });
      assert.equal(track.name, "Voice");
      await s.waitFor(() => [...document.querySelectorAll(".track-row")].some((r) => r.textContent.includes("Voice")), {
        what: "the new track in the window",
      });
      await s.execute(() =>
        window.__MORVANE_BRIDGE__.invoke("e2e_emit", { event: "menu", payload: JSON.stringify("history") }),
      );
      await s.waitFor(() => document.querySelector(".side-panel .history-panel"), { what: "the history tab" });
      const addTrack = await s.execute(() => window.__MORVANE_SHELL__.t("history.addTrack"));
      assert.deepEqual((await historyLabels(s)).slice(1), [addTrack]);
      assert.equal(addTrack, "Add track");

      const set = await client.call("set_track", { track_id: track.id, volume_db: 10 });
      assert.equal(set.track.volume_db, 6.02);

      const undone = await client.call("undo", {});
      assert.equal(undone.tracks.find((t) => t.id === track.id).volume_db, 0);
      const again = await client.call("undo", {});
      assert.equal(again.tracks.length, 3);
      await s.waitFor(() => ![...document.querySelectorAll(".track-row")].some((r) => r.textContent.includes("Voice")), {
        what: "the track gone after undo",
      });
      assert.equal((await trackNames(s)).length, 3);

      // Without the right key nothing gets in.
      const wrong = await fetch(`http://127.0.0.1:${MCP_PORT}/mcp`, {
        method: "POST",
        headers: { authorization: "Bearer not-the-key", "content-type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
      });
      assert.equal(wrong.status, 401);
      assert.match(wrong.headers.get("www-authenticate"), /Bearer realm="Morvane"/);
    } finally {
      client.close();
    }
  },

  async "check_audio measures the mix as ffmpeg's loudness meter does"(s) {
    await ready(s);
    await enableAi(s);
    const client = helperClient();
    try {
      await client.request("initialize", { protocolVersion: "2025-06-18", capabilities: {} });
      // An empty timeline is something the user must change: said in words, with no retry.
      const empty = await client.request("tools/call", { name: "check_audio", arguments: {} });
      assert.equal(empty.result.isError, true);
      assert.equal(empty.result.content[0].text, await s.execute(() => window.__MORVANE_SHELL__.t("err.nothingToExport")));
      const wrong = await client.request("tools/call", { name: "get_project", arguments: { track_id: "t1" } });
      assert.equal(wrong.result.isError, true);
      assert.equal(wrong.result.content[0].text, "get_project takes no arguments; leave out track_id.");

      // Pink noise near -20 LUFS; the reference is ffmpeg's meter on the same file.
      const path = join(process.env.MORVANE_E2E_TMP, "minus20.wav");
      const ref = measuredWav(path, "anoisesrc=c=pink:d=10:a=0.54:seed=7");
      assert.ok(Math.abs(ref.lufs + 20) < 1.5, `the fixture is near -20 LUFS (${ref.lufs})`);
      await client.call("import_audio", { paths: [path] });
      const m = await client.call("check_audio", {});
      assert.ok(Math.abs(m.integrated_lufs - ref.lufs) <= 0.2, `${m.integrated_lufs} LUFS against ffmpeg's ${ref.lufs}`);
      assert.ok(Number.isFinite(m.true_peak_dbtp), "a finite true peak");
      assert.ok(Math.abs(m.true_peak_dbtp - ref.tp) <= 0.3, `${m.true_peak_dbtp} dBTP against ffmpeg's ${ref.tp}`);
      assert.equal(m.duration, 10);
      console.log(`    check_audio: ${m.integrated_lufs} LUFS, ${m.true_peak_dbtp} dBTP; ffmpeg ebur128: ${ref.lufs} LUFS, ${ref.tp} dBFS true peak`);
      // Nothing is left in the scratch folder.
      const scratch = join(process.env.MORVANE_E2E_TMP, `morvane-mcp-${process.getuid()}`);
      assert.deepEqual(readdirSync(scratch), []);
    } finally {
      client.close();
    }
  },

  async "a call waiting on a page whose web process dies is answered at once"(s) {
    await ready(s);
    await enableAi(s);
    const client = helperClient();
    try {
      await client.request("initialize", {});
      // The page stops answering: a listener of its own keeps the page's only thread busy.
      await s.execute(() => {
        window.__MORVANE_BRIDGE__.listen("mcp://call", () => {
          for (;;);
        });
      });
      const waiting = client.request("tools/call", { name: "get_project", arguments: {} });
      await new Promise((r) => setTimeout(r, 500));
      const pid = ourWebProcess();
      assert.ok(pid, "the window's web process");
      const t0 = Date.now();
      process.kill(pid, "SIGKILL");
      const answer = await waiting;
      assert.ok(Date.now() - t0 < 10000, "answered without waiting for the time limit");
      assert.equal(answer.result.isError, true);
      assert.equal(
        answer.result.content[0].text,
        "Morvane reloaded its window before the tool finished. Read the project state (get_project) before you retry.",
      );
      // The reloaded page registers its tools again (the driver's session ends with the crash,
      // so the client is the one to see it).
      for (let i = 0; i < 100; i++) {
        const list = await client.request("tools/list", {});
        if (list.result?.tools?.length === 18) return;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.fail("the tools came back after the reload");
    } finally {
      client.close();
    }
  },
};
