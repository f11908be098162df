// The session import joined to the live page: the open flow hands every ".sesx" path it has
// read (through the core's session reader) to the opener provided here, which parses it with
// the importer's script, shows the report dialog from the frame's overlays and, on "Open
// session", loads the project through the project loader.

import { signal } from "@preact/signals";
import type { PageCore } from "../../document/store";
import { buildEditGraph } from "../../document/editGraph";
import { lazyView } from "../../platform/lazy";
import { registerSlot } from "../../platform/slots";
import { projectEnv } from "../env";
import { loadProjectObject, provideSessionOpener } from "../lifecycle";
import type { SesxReport } from "./importer";
import type { SesxOutsideDialogProps } from "./SesxImportDialog";
import { loadSesxImporter, openSessionText } from "./openSession";

const SesxImportDialog = lazyView(() => import("./SesxImportDialog"), "modal");
const SesxOutsideDialog = lazyView<SesxOutsideDialogProps>(
  () => import("./SesxImportDialog").then((m) => ({ default: m.SesxOutsideDialog })),
  "modal",
);

interface Asking {
  name: string;
  path: string;
  report: SesxReport;
  resolve: (open: boolean) => void;
}

const asking = signal<Asking | null>(null);

/** Shows the session's report; true when the user opens the session. */
export function askSessionImport(name: string, path: string, report: SesxReport): Promise<boolean> {
  return new Promise((resolve) => {
    asking.peek()?.resolve(false);
    asking.value = { name, path, report, resolve };
  });
}

function answer(open: boolean): void {
  const a = asking.peek();
  asking.value = null;
  a?.resolve(open);
}

interface Consenting {
  files: readonly string[];
  resolve: (agreed: boolean) => void;
}

const consenting = signal<Consenting | null>(null);

/** Asks whether to import the files outside the session's folder; true when the user agrees. */
export function askOutsideImport(files: readonly string[]): Promise<boolean> {
  return new Promise((resolve) => {
    consenting.peek()?.resolve(false);
    consenting.value = { files, resolve };
  });
}

function agree(agreed: boolean): void {
  const c = consenting.peek();
  consenting.value = null;
  c?.resolve(agreed);
}

function SesxViews() {
  const c = consenting.value;
  if (c) {
    return <SesxOutsideDialog files={c.files} onImport={() => agree(true)} onSkip={() => agree(false)} />;
  }
  const a = asking.value;
  if (!a) return null;
  return (
    <SesxImportDialog
      name={a.name}
      path={a.path}
      report={a.report}
      onOpen={() => answer(true)}
      onCancel={() => answer(false)}
    />
  );
}

/**
 * Hooks for the journeys and the importer's benchmark, in a window driven by automation only:
 * the edit graph the page builds from the current document (so a journey can hand exactly that
 * to the core) and the importer's script.
 */
function installSesxTestHooks(core: PageCore): () => void {
  if (typeof navigator === "undefined" || !navigator.webdriver) return () => {};
  const w = window as unknown as { __MORVANE_SESX__?: unknown };
  w.__MORVANE_SESX__ = {
    graph: () => buildEditGraph(core.doc.peek(), core.analyses.peek()),
    importer: loadSesxImporter,
  };
  return () => delete w.__MORVANE_SESX__;
}

/** Provides the session opener and puts the report dialog into the frame; answers their removal. */
export function registerSessionImport(core: PageCore): () => void {
  const stops = [
    provideSessionOpener(async (path, text) => {
      await openSessionText(path, text, {
        invoke: projectEnv().invoke,
        ask: askSessionImport,
        consent: askOutsideImport,
        load: loadProjectObject,
      });
    }),
    registerSlot("overlays", SesxViews),
    installSesxTestHooks(core),
  ];
  return () => {
    stops.forEach((s) => s());
    answer(false);
    agree(false);
  };
}
