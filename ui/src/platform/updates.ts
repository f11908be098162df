// Update notices: the core reports the self-updater's progress as "app-update" events. A ready
// update always shows; the other states only when the user asked for the check.

import { invoke, listen } from "./bridge";
import { t } from "./i18n";
import { showToast } from "./toast";

export interface UpdatePayload {
  status?: unknown;
  version?: unknown;
  notes?: unknown;
  error?: unknown;
  requested?: unknown;
}

export function updateNoticeText(p: UpdatePayload | null | undefined): string | null {
  if (!p || typeof p !== "object") return null;
  if (p.status === "ready") return t("upd.ready");
  if (p.requested !== true) return null;
  const version = typeof p.version === "string" ? p.version : "";
  switch (p.status) {
    case "checking":
      return t("upd.checking");
    case "downloading":
      return t("upd.downloading", { version });
    case "up_to_date":
      return t("upd.upToDate", { version });
    case "unavailable":
      return t("upd.unavailable");
    case "failed":
      return typeof p.error === "string" && p.error.startsWith("upd.") ? t(p.error) : t("upd.errOther");
    default:
      return null;
  }
}

/** Shows every notice as a toast; answers the teardown. */
export function subscribeUpdates(): () => void {
  let stop: (() => void) | null = null;
  let live = true;
  listen<UpdatePayload>("app-update", (e) => {
    const text = updateNoticeText(e.payload);
    if (text !== null) showToast(text);
  }).then(
    (s) => (live ? (stop = s) : s()),
    () => undefined,
  );
  return () => {
    live = false;
    stop?.();
  };
}

/** The menu item and the settings dialog's button: the outcome arrives as notices. */
export function checkForUpdates(): void {
  try {
    invoke("check_for_updates").catch(() => undefined);
  } catch {
    // Ignored: the notices tell the outcome.
  }
}
