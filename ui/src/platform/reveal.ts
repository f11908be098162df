// Showing a file in the file manager, as every "Reveal" button does: a failure is said in the
// toast with the core's reason.

import { invoke } from "./bridge";
import { errorText, tr } from "./i18n";
import type { Invoke } from "./invokeType";
import { showToast } from "./toast";

export function revealInFolder(path: string, call: Invoke = invoke): Promise<void> {
  return call("show_in_folder", { path }).then(
    () => undefined,
    (e: unknown) => showToast(tr("app.revealFailed", { e: errorText(e) })),
  );
}
