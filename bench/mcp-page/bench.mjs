// Assistant benchmark with the real page, run by hand under Xvfb (bench/mcp-page/run.sh): AI
// access turned on in the real window, then `get_project` on the project the window opens with,
// called through `morvane-helper mcp` (stdio, as assistant clients call it) and directly on one
// kept-alive HTTP connection, alternating in the same run. Prints the medians and the 95th
// percentiles in milliseconds. The C++ benchmark bench_mcp_host measures the bridge alone,
// against a page that answers at once.
import { readFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import { Session } from "../../tests/e2e/webdriver.mjs";
import { binary, driver, ready } from "../../tests/e2e/lib.mjs";
import { enableAi, helperClient } from "../../tests/e2e/journeys/assistant.mjs";

const runs = Number(process.env.MORVANE_BENCH_RUNS ?? 300);

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};

// One kept-alive connection to the endpoint with the key from the connection file.
function directClient() {
  const file = join(process.env.MORVANE_E2E_TMP, "home", "data", "app.morvane.studio", "mcp", "connection.json");
  const { port, token } = JSON.parse(readFileSync(file, "utf8"));
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let id = 0;
  return {
    call(name, args) {
      const body = JSON.stringify({ jsonrpc: "2.0", id: ++id, method: "tools/call", params: { name, arguments: args } });
      return new Promise((resolve, reject) => {
        const req = http.request(
          {
            host: "127.0.0.1",
            port,
            path: "/mcp",
            method: "POST",
            agent,
            headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
          },
          (res) => {
            const parts = [];
            res.on("data", (d) => parts.push(d));
            res.on("end", () => {
              const msg = JSON.parse(Buffer.concat(parts).toString("utf8"));
              if (res.statusCode !== 200 || !msg.result || msg.result.isError) reject(new Error(JSON.stringify(msg)));
              else resolve(msg.result);
            });
          },
        );
        req.on("error", reject);
        req.end(body);
      });
    },
    close: () => agent.destroy(),
  };
}

const s = await Session.start(driver, binary);
const helper = helperClient();
let direct;
try {
  await ready(s);
  await enableAi(s);
  await helper.request("initialize", { protocolVersion: "2025-06-18", capabilities: {} });
  direct = directClient();
  const project = await helper.call("get_project", {});
  // Both paths warmed up before they are timed.
  for (let i = 0; i < 30; i++) {
    await helper.call("get_project", {});
    await direct.call("get_project", {});
  }
  const through = [];
  const straight = [];
  const time = async (f) => {
    const t0 = performance.now();
    await f();
    return performance.now() - t0;
  };
  for (let i = 0; i < runs; i++) {
    through.push(await time(() => helper.call("get_project", {})));
    straight.push(await time(() => direct.call("get_project", {})));
  }
  const line = (name, xs) =>
    console.log(`${name} median ${quantile(xs, 0.5).toFixed(2)} ms, p95 ${quantile(xs, 0.95).toFixed(2)} ms`);
  console.log(`get_project: ${JSON.stringify(project).length} bytes of result, ${runs} calls each`);
  line("through morvane-helper:", through);
  line("direct, kept alive:    ", straight);
} finally {
  helper.close();
  direct?.close();
  await s.close().catch(() => {});
}
