// Opening a session of the other editor: the core reads the text (with its size limit), the
// importer (its own script, fetched on first use) turns it into a project and a report, the
// user sees the report, and only on "Open session" does the project loader run. Until then
// nothing of the open document changes; a failure is thrown to the open flow, which reports it.
// A session can name any file on the computer: the files outside its folder that exist are
// listed in the report and imported only when the user agrees to that in a question of its own;
// without agreement the loader treats them as missing.

import type { Invoke } from "../../platform/invokeType";
import type { OpenOptions } from "../openFlow";
import type { ProjectObject } from "../projectFile";
import { pathsReallyInside, sessionPaths } from "../sessionFolder";
import type { SesxReport } from "./importer";

export type SesxModule = typeof import("./sesx");

let importer: Promise<SesxModule> | null = null;

/** The importer's script, fetched once; a failed fetch is tried again next time. */
export function loadSesxImporter(): Promise<SesxModule> {
  importer ??= import("./sesx").catch((e: unknown) => {
    importer = null;
    throw e;
  });
  return importer;
}

export interface SessionOpenDeps {
  invoke: Invoke;
  /** Shows the report; true when the user chooses to open the session. */
  ask(name: string, path: string, report: SesxReport): Promise<boolean>;
  /** Asks whether to import the files outside the session's folder; true when the user agrees. */
  consent(files: readonly string[]): Promise<boolean>;
  /** The project loader: loads the audio and replaces the document (unsaved, without a path). */
  load(project: ProjectObject, path: string, opts: OpenOptions): Promise<unknown>;
  importer?: () => Promise<Pick<SesxModule, "importSesx">>;
}

// Files whose existence is asked one by one; any further ones are listed unasked.
const CHECKED_MAX = 256;

/** The files that exist, of those the core is asked about; the rest are kept. */
async function existing(files: readonly string[], invoke: Invoke): Promise<string[]> {
  const out: string[] = [];
  for (const [i, path] of files.entries()) {
    if (i >= CHECKED_MAX) {
      out.push(path);
      continue;
    }
    try {
      const st = (await invoke("file_status", { path })) as { exists?: unknown } | null;
      if (st?.exists === true) out.push(path);
    } catch {
      // A path the core cannot look at is not imported either.
    }
  }
  return out;
}

/** Parses a session's text, shows its report and, when the user opens it, loads it. */
export async function openSessionText(path: string, text: string, deps: SessionOpenDeps): Promise<unknown> {
  const { importSesx } = await (deps.importer ?? loadSesxImporter)();
  const imported = importSesx(text, path);
  const paths = sessionPaths(
    imported.project.tracks.flatMap((t) => t.clips.flatMap((c) => [c.sourcePath, ...c.sourceAlternates])),
    path,
  );
  // Inside or outside is the core's call on the real paths; the importer's list is by the text.
  const sessionInside = await pathsReallyInside(deps.invoke, path, paths);
  const report = {
    ...imported.report,
    outsideFiles: await existing(
      paths.filter((p) => !sessionInside.has(p)),
      deps.invoke,
    ),
  };
  if (!(await deps.ask(imported.project.name, path, report))) return "cancelled";
  const outside = report.outsideFiles;
  const allowOutside = new Set(outside.length > 0 && (await deps.consent(outside)) ? outside : []);
  return deps.load(imported.project as unknown as ProjectObject, path, { allowOutside, sessionInside });
}

/**
 * Reads a session through the core (its size limit and path guard) and opens it; answers
 * "cancelled" when the user closed the report, else what the loader answered. Throws the core's
 * error or "err.invalidSesx" before anything is shown.
 */
export async function openSessionFile(path: string, deps: SessionOpenDeps): Promise<unknown> {
  const text = await deps.invoke("open_session_file", { path });
  if (typeof text !== "string") throw new Error("err.invalidSesx");
  return openSessionText(path, text, deps);
}
