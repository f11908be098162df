// The commands and key actions the shell itself answers: its dialogs, quit, updates,
// performance logging, undo and redo, adding a track, the snapping and return-on-stop switches
// and hearing one track alone by its digit.

import { registerCommand, registerKeyAction } from "../platform/commandRegistry";
import { addTrack } from "../document/ops";
import { soloOnly } from "../document/solo";
import type { PageCore } from "../document/store";
import { t, tr } from "../platform/i18n";
import { prefs } from "../platform/prefs";
import { showToast } from "../platform/toast";
import { checkForUpdates } from "../platform/updates";
import { helpOpen, paletteOpen, perfLogging, settingsOpen } from "../platform/ui";

export function registerShellCommands(core: PageCore, quit: () => void): () => void {
  const onOff = (on: boolean) => t(on ? "common.on" : "common.off");
  const stops = [
    registerCommand("settings", () => (settingsOpen.value = true), { active: () => settingsOpen.value }),
    registerCommand("help", () => (helpOpen.value = true), { active: () => helpOpen.value }),
    registerCommand("quit", quit),
    registerCommand("check-updates", checkForUpdates),
    registerCommand("perf-log", () => {
      perfLogging.value = !perfLogging.peek();
      showToast(tr(perfLogging.peek() ? "perf.on" : "perf.off"));
    }),
    registerCommand("undo", () => core.undo()),
    registerCommand("redo", () => core.redo()),
    registerCommand("add-track", () =>
      core.edit((d) => addTrack(d, { nameText: (n) => t("track.newTrack", { n }) }), {
        label: "history.addTrack",
      }),
    ),
    registerCommand("snap", () => (prefs.snap.value = !prefs.snap.peek()), {
      active: () => prefs.snap.value,
    }),
    registerCommand("record-mode", () => (prefs.recordMode.value = !prefs.recordMode.peek()), {
      active: () => prefs.recordMode.value,
    }),
    registerCommand("volmode", () => (prefs.volMode.value = !prefs.volMode.peek()), {
      active: () => prefs.volMode.value,
    }),
    registerKeyAction("key:palette", () => {
      paletteOpen.value = true;
    }),
    registerKeyAction("key:snap", () => {
      prefs.snap.value = !prefs.snap.peek();
      showToast(tr("app.snapToggle", { state: onOff(prefs.snap.peek()) }));
    }),
    registerKeyAction("key:return-on-stop", () => {
      prefs.returnOnStop.value = !prefs.returnOnStop.peek();
      showToast(tr("app.returnOnStopToggle", { state: onOff(prefs.returnOnStop.peek()) }));
    }),
    registerKeyAction("key:solo", (arg) => {
      const n = (arg as { n: number }).n;
      const track = core.doc.peek().tracks[n - 1];
      if (!track) return false;
      let cleared = false;
      core.edit(
        (d) => {
          const r = soloOnly(d, n);
          cleared = r.cleared;
          return r.doc;
        },
        { label: "history.solo" },
      );
      showToast(cleared ? t("app.soloAllBack") : t("app.soloOnly", { name: track.name, n }));
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
