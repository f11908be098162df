// The page's root: the language context, inside it the crash boundary, inside that the
// application, which makes the document core, subscribes to the core's events, installs the
// keyboard handler and the window's close request, and draws the frame.

import { createContext } from "preact";
import { useLayoutEffect, useMemo } from "preact/hooks";
import { installKeyboard } from "../commands/keys";
import { subscribeCommandSources } from "../commands/run";
import { PageCore, freshProject } from "../document/store";
import { CoreContext, setCurrentCore } from "./appCore";
import { appWindow, invoke } from "./bridge";
import { CrashBoundary } from "./crash";
import { deferParts } from "./deferred";
import { Frame } from "./Frame";
import { languageState, loadTexts, t, type LanguageState } from "./i18n";
import { anyOverlayOpen } from "./overlays";
import { liveQuitDeps, runQuit } from "./quit";
import { registerShellCommands } from "./shellCommands";
import { registerShellPanels } from "./panels";
import { showToast } from "./toast";
import { subscribeUpdates } from "./updates";
import { helpOpen, regionsShown } from "./ui";
import { readVelquistInstalled } from "../tools/velquist";
import { loadSpeechModels } from "../settings/models";
import { startProjectFlows } from "../project/wiring";
import { registerSessionImport } from "../project/sesx/wiring";
import { registerMusicTools } from "../tools/music/wiring";

export const LanguageContext = createContext<LanguageState>(languageState.peek());

function Application() {
  const core = useMemo(() => {
    const c = new PageCore({ invoke, initial: freshProject(), toast: (key) => showToast(t(key)) });
    setCurrentCore(c);
    return c;
  }, []);

  // Installed before the first frame, so the keys and the menu work from the first paint on.
  useLayoutEffect(() => {
    const quit = () => void runQuit(liveQuitDeps(() => core.doc.peek()));
    const stops: (() => void)[] = [
      registerShellCommands(core, quit),
      startProjectFlows(core),
      registerSessionImport(core),
      registerMusicTools(core),
      registerShellPanels(),
      subscribeCommandSources(),
      subscribeUpdates(),
      installKeyboard({
        quit,
        toggleMaximize: () => void appWindow.toggleMaximize().catch(() => undefined),
        toggleHelp: () => (helpOpen.value = !helpOpen.peek()),
        overlayOpen: () => anyOverlayOpen.peek(),
        trackCount: () => core.doc.peek().tracks.length,
      }),
    ];
    const deferred = deferParts(core, () => import("./deferredParts"));
    stops.push(() => deferred.stop());
    // The page-load benchmark reads this mark: the first frame with the shell, keys and menu live.
    // What that frame does not need starts after it: first the regions other parts fill (the
    // benchmark also reads the mark of the first frame that shows them), then the rest.
    let later = 0;
    let regionsFrame = 0;
    const frame = requestAnimationFrame(() => {
      performance.mark("morvane-shell-live");
      later = window.setTimeout(() => {
        regionsShown.value = true;
        regionsFrame = requestAnimationFrame(() => performance.mark("morvane-regions-live"));
        void readVelquistInstalled(invoke);
        loadSpeechModels(invoke);
        // The fallback texts; both tables hold the same keys, so nothing waits for them.
        loadTexts("sv").catch(() => undefined);
        deferred
          .load()
          .catch((e: unknown) => console.error("[morvane] a part of the page failed to load", e));
      });
    });
    stops.push(() => {
      cancelAnimationFrame(frame);
      cancelAnimationFrame(regionsFrame);
      clearTimeout(later);
    });
    let live = true;
    appWindow
      .onCloseRequested((e) => {
        e.preventDefault();
        quit();
      })
      .then(
        (stop) => (live ? stops.push(stop) : stop()),
        () => undefined,
      );
    return () => {
      live = false;
      for (const stop of stops.splice(0)) stop();
      core.dispose();
      setCurrentCore(null);
    };
  }, [core]);

  return (
    <CoreContext.Provider value={core}>
      <Frame />
    </CoreContext.Provider>
  );
}

export function Root() {
  return (
    <LanguageContext.Provider value={languageState.value}>
      <CrashBoundary>
        <Application />
      </CrashBoundary>
    </LanguageContext.Provider>
  );
}
