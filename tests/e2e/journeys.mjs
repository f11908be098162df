// End-to-end journeys through the real window: the program under Xvfb, driven by
// WebKitWebDriver. Started by run.sh, which provides the display, the driver and a private home.
// Every file in journeys/ exports its journeys; each journey runs in a fresh session, and a
// failing journey leaves a screenshot in artifacts/.
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";
import { artifacts, binary, driver, only } from "./lib.mjs";

const here = new URL("./journeys/", import.meta.url);
const journeys = {};
for (const file of readdirSync(here).filter((f) => f.endsWith(".mjs")).sort()) {
  const mod = await import(new URL(file, here).href);
  for (const [name, journey] of Object.entries(mod.journeys)) {
    if (name in journeys) throw new Error(`journey "${name}" is defined twice`);
    journeys[name] = journey;
  }
}

mkdirSync(artifacts, { recursive: true });

// WebKit's web process crashed now and then in Mesa's software GL, in journeys that passed on
// every other run, until the program had it paint on the CPU where there is no GPU. Should a
// web process still be lost, the program reloads its page and the driver ends the session: such
// a journey runs once more, and the run says so (run.sh prints what the programs logged of
// their web processes). Any other failure, and a second loss, fail it.
const lostPage = (err) => /page crash or hang/.test(String(err?.message ?? err));

let failed = 0;
for (const [name, journey] of Object.entries(journeys)) {
  if (only && !name.includes(only)) continue;
  for (let attempt = 1; ; attempt++) {
    const started = Date.now();
    let s;
    let error;
    try {
      // A journey without a parameter starts the sessions it needs itself.
      if (journey.length > 0) s = await Session.start(driver, binary);
      await journey(s);
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      error = e;
    }
    let shot;
    if (error && s) {
      const file = join(artifacts, name.replace(/[^a-z0-9]+/gi, "-") + ".png");
      try {
        writeFileSync(file, await s.screenshot());
        shot = `screenshot: ${file}`;
      } catch (err) {
        shot = `no screenshot: ${err.message}`;
        if (lostPage(err)) error.lostPage = true;
      }
    }
    // No unsaved work is left for the next journey's start-up recovery question.
    if (s) await s.execute(() => window.__MORVANE_PROJECT__?.quiesce()).catch(() => {});
    if (s) await s.close().catch(() => {});
    if (!error) break;
    if (attempt === 1 && (error.lostPage || lostPage(error))) {
      console.log(`AGAIN ${name}: the window's web process was lost (see the program's log below)\n     ${String(error.stack ?? error).split("\n")[0]}`);
      continue;
    }
    failed += 1;
    console.log(`FAIL ${name}\n     ${String(error.stack ?? error).split("\n").join("\n     ")}`);
    if (shot) console.log(`     ${shot}`);
    break;
  }
}
if (failed) {
  console.log(`${failed} journey(s) failed`);
  process.exit(1);
}
