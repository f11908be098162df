// Bursts of assistant clients against the real window (bench/mcp-sdk/run.sh): AI access turned
// on, then rounds of MORVANE_BENCH_CLIENTS clients of the official MCP TypeScript SDK over HTTP
// that all start at once (initialize, then `get_project`), and one client with as many calls in
// flight at once. A 503 is retried after its `retry-after`, as clients do; every other failure
// ("fetch failed" for a connection closed unanswered) is counted. Exits non-zero when a client
// or a call got no result.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { Session } from "../../tests/e2e/webdriver.mjs";
import { binary, driver, ready, sleep } from "../../tests/e2e/lib.mjs";
import { enableAi } from "../../tests/e2e/journeys/assistant.mjs";

const clients = Number(process.env.MORVANE_BENCH_CLIENTS ?? 40);
const rounds = Number(process.env.MORVANE_BENCH_ROUNDS ?? 5);

const counts = { results: 0, failures: 0, retried503: 0, answered503: 0 };
const failures = new Map();

// fetch that waits out a 503 and asks again.
async function retrying(url, init) {
  for (let attempt = 0; ; attempt++) {
    const r = await fetch(url, init);
    if (r.status !== 503) return r;
    counts.answered503++;
    if (attempt >= 30) return r;
    counts.retried503++;
    await r.arrayBuffer().catch(() => undefined);
    const after = Number(r.headers.get("retry-after"));
    await sleep(Number.isFinite(after) && after > 0 ? after * 1000 : 200);
  }
}

function endpoint() {
  const file = join(process.env.MORVANE_E2E_TMP, "home", "data", "app.morvane.studio", "mcp", "connection.json");
  const { port, token } = JSON.parse(readFileSync(file, "utf8"));
  return { url: new URL(`http://127.0.0.1:${port}/mcp`), token };
}

async function connect({ url, token }) {
  const client = new Client({ name: "morvane-burst", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { authorization: `Bearer ${token}` } },
    fetch: retrying,
  });
  await client.connect(transport);
  return client;
}

function failed(e) {
  counts.failures++;
  const text = String(e?.cause?.code ?? e?.message ?? e);
  failures.set(text, (failures.get(text) ?? 0) + 1);
}

async function oneClient(ep) {
  let client;
  try {
    client = await connect(ep);
    const r = await client.callTool({ name: "get_project", arguments: {} });
    if (r.isError) throw new Error(r.content?.[0]?.text ?? "tool error");
    counts.results++;
  } catch (e) {
    failed(e);
  } finally {
    await client?.close().catch(() => undefined);
  }
}

const s = await Session.start(driver, binary);
let status = 0;
try {
  await ready(s);
  await enableAi(s);
  const ep = endpoint();
  const warm = await connect(ep);
  await warm.callTool({ name: "get_project", arguments: {} });
  await warm.close();

  for (let round = 1; round <= rounds; round++) {
    const before = { ...counts };
    const t0 = performance.now();
    await Promise.all(Array.from({ length: clients }, () => oneClient(ep)));
    console.log(
      `round ${round}: ${clients} clients at once: ${counts.results - before.results} results, ` +
        `${counts.answered503 - before.answered503} answers 503 (retried), ` +
        `${counts.failures - before.failures} failures, ${Math.round(performance.now() - t0)} ms`,
    );
  }

  // One client, every call in flight at once.
  const one = await connect(ep);
  const before = { ...counts };
  await Promise.all(
    Array.from({ length: clients }, () =>
      one.callTool({ name: "get_project", arguments: {} }).then(
        (r) => (r.isError ? failed(new Error("tool error")) : counts.results++),
        failed,
      ),
    ),
  );
  await one.close();
  console.log(
    `one client, ${clients} calls at once: ${counts.results - before.results} results, ` +
      `${counts.answered503 - before.answered503} answers 503 (retried), ${counts.failures - before.failures} failures`,
  );
  console.log(`failures by cause: ${JSON.stringify(Object.fromEntries(failures))}`);
  if (counts.failures > 0) status = 1;
} catch (e) {
  console.error(e);
  status = 1;
} finally {
  await s.close().catch(() => undefined);
}
process.exit(status);
