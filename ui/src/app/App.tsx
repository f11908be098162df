// The page's root: the language context, inside it the crash boundary, inside that the
// application, which makes the document core, subscribes to the core's events, installs the
// keyboard handler and the window's close request, and draws the frame.

import { createContext } from "preact";
import { useLayoutEffect, useMemo } from "preact/hooks";
import { installKeyboard } from "../commands/keys";
import { subscribeCommandSources } from "../commands/run";
import { PageCore, freshProject } from "../document/store";
import { CoreContext, setCurrentCore } from "../document/appCore";
import { appWindow, invoke } from "../platform/bridge";
import { CrashBoundary } from "../platform/crash";
import { DEFERRED_COMMANDS, EDITOR_COMMANDS, deferParts } from "./deferred";
import { Frame } from "./Frame";
import { currentLang, languageState, loadTexts, tr, type LanguageState } from "../platform/i18n";
import { anyOverlayOpen } from "../platform/overlays";
import { liveQuitDeps, runQuit } from "../platform/quit";
import { registerShellCommands } from "./shellCommands";
import { registerShellPanels } from "./panels";
import { showToast } from "../platform/toast";
import { subscribeUpdates } from "../platform/updates";
import { helpOpen, regionsShown } from "../platform/ui";
import { readVelquistInstalled } from "../tools/velquist";
import { loadSpeechModels } from "../platform/speechModels";

export const LanguageContext = createContext<LanguageState>(languageState.peek());

function Application() {
  const core = useMemo(() => {
    const c = new PageCore({ invoke, initial: freshProject(), toast: (key) => showToast(tr(key)) });
    setCurrentCore(c);
    return c;
  }, []);

  // Installed before the first frame, so the keys and the menu work from the first paint on.
  useLayoutEffect(() => {
    const quit = () => void runQuit(liveQuitDeps(() => core.doc.peek()));
    const stops: (() => void)[] = [
      registerShellCommands(core, quit),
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
    // What the first frame does not need starts after it: first the editor's areas, whose regions
    // show once their code and the current language's texts are there (the page-load benchmark
    // reads the mark of that frame), then the rest, which ends with the journeys' hooks.
    let later = 0;
    let regionsFrame = 0;
    let live = true;
    let regions: Promise<void> | null = null;
    const editor = deferParts(core, EDITOR_COMMANDS, () =>
      import("./editorParts").then((m) => m.startEditorParts),
    );
    const showRegions = () =>
      (regions ??= Promise.all([
        editor.load().catch((e: unknown) => console.error("[morvane] the editor failed to load", e)),
        loadTexts(currentLang()).catch(() => undefined),
      ]).then(() => {
        if (!live) return;
        regionsShown.value = true;
        regionsFrame = requestAnimationFrame(() => performance.mark("morvane-regions-live"));
      }));
    const deferred = deferParts(core, DEFERRED_COMMANDS, () =>
      showRegions().then(() => import("./deferredParts").then((m) => m.startDeferredParts)),
    );
    stops.push(
      () => deferred.stop(),
      () => editor.stop(),
    );
    // The page-load benchmark reads this mark: the first frame with the shell, keys and menu live.
    const frame = requestAnimationFrame(() => {
      performance.mark("morvane-shell-live");
      later = window.setTimeout(() => {
        void showRegions();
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
