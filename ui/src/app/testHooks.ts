// Hooks for the end-to-end journeys, present only in a window driven by automation
// (`navigator.webdriver`): a job on the core's test command, a view that fails to render, the
// texts of the current language and both whole text tables.

import { currentCore } from "../document/appCore";
import { t, type Lang } from "../platform/i18n";
import { runBlockingJob } from "../platform/jobs";
import { registerSlot } from "../platform/slots";

function FailingView(): null {
  throw new Error("a view failed on purpose");
}

export function installTestHooks(): void {
  if (typeof navigator === "undefined" || !navigator.webdriver) return;
  (window as unknown as { __MORVANE_SHELL__: unknown }).__MORVANE_SHELL__ = {
    t,
    doc: () => currentCore().doc.peek(),
    runJob: (steps: number, delayMs: number) =>
      runBlockingJob({
        kind: "ai",
        label: "E2E job",
        overlay: "none",
        run: (ctx) => ctx.call("e2e_job", { steps, delayMs }),
      }),
    failView: () => registerSlot("overlays", FailingView),
    table: (lang: Lang) =>
      lang === "sv"
        ? import("../platform/texts/sv").then((m) => m.sv)
        : import("../platform/texts/en").then((m) => m.en),
  };
}
