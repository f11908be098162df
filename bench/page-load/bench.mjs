// Page-load benchmark, run by hand under Xvfb (bench/page-load/run.sh): cold starts of the
// program alternating between the application's page and an empty page of the same web
// context. Each start is measured from the window's navigation start (right when the window is
// first shown) to the first animation frame with the shell drawn, its keyboard handler and menu
// subscription live (the blank page marks its own first frame). Prints the medians and their
// ratio; the goal is at most 1.5x the blank page. For the application page it also prints where
// the time went: the document fetched, the modules evaluated, the start work done, the first render
// done (with the layout effects that install keys and menus), and the first frame after it that
// shows the regions mounted after the first (lanes, headers, transport, mixer, overlays). The
// page's own files give no resource timings (they come from the program's scheme).
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Session } from "../../tests/e2e/webdriver.mjs";
import { binary, driver } from "../../tests/e2e/lib.mjs";

const runs = Number(process.env.MORVANE_BENCH_RUNS ?? 20);
const dir = mkdtempSync(join(tmpdir(), "morvane-bench-"));
const blankBinary = join(dir, "morvane-blank");
writeFileSync(blankBinary, `#!/bin/sh\nexport MORVANE_E2E_START_PAGE=blank.html\nexec '${binary}' "$@"\n`);
chmodSync(blankBinary, 0o755);

const STAGES = [
  "document fetched",
  "modules evaluated",
  "start work done",
  "first render done",
  "first live frame",
  "regions' first frame",
];

// The stages of one start of the application page, in ms from navigation start.
function stages() {
  const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? NaN;
  const nav = performance.getEntriesByType("navigation")[0];
  return {
    "document fetched": nav?.responseEnd ?? NaN,
    "modules evaluated": mark("morvane-main"),
    "start work done": mark("morvane-started"),
    "first render done": mark("morvane-rendered"),
    "first live frame": mark("morvane-shell-live"),
    "regions' first frame": mark("morvane-regions-live"),
  };
}

const breakdown = [];

async function once(bin, app = false) {
  const s = await Session.start(driver, bin);
  try {
    const ms = await s.waitFor(
      () => performance.getEntriesByName("morvane-shell-live")[0]?.startTime,
      { timeout: 30000, what: "the first live frame" },
    );
    if (app) {
      await s.waitFor(() => performance.getEntriesByName("morvane-regions-live")[0]?.startTime, {
        timeout: 30000,
        what: "the regions' first frame",
      });
      breakdown.push(await s.execute(stages));
    }
    return ms;
  } finally {
    await s.close().catch(() => {});
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

try {
  const page = [];
  const blank = [];
  for (let i = 0; i < runs; i++) {
    if (i % 2 === 0) {
      page.push(await once(binary, true));
      blank.push(await once(blankBinary));
    } else {
      blank.push(await once(blankBinary));
      page.push(await once(binary, true));
    }
  }
  const p = median(page);
  const b = median(blank);
  console.log(`runs: ${runs} of each`);
  console.log(`application page: median ${p.toFixed(1)} ms (${page.map((x) => x.toFixed(0)).join(" ")})`);
  console.log(`blank page:       median ${b.toFixed(1)} ms (${blank.map((x) => x.toFixed(0)).join(" ")})`);
  console.log(`ratio: ${(p / b).toFixed(2)} (goal: at most 1.5)`);
  console.log("application page, medians of each stage (ms from navigation start):");
  for (const name of STAGES) {
    const xs = breakdown.map((b) => b[name]).filter((x) => Number.isFinite(x));
    console.log(`  ${name.padEnd(20)} ${xs.length ? median(xs).toFixed(1) : "-"}`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
