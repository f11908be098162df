// The crash boundary: when any view fails while rendering, the whole page is replaced by the
// crash screen, drawn outside the themed stage in the default palette. At the first failure
// the error and the views' stack go to the console, and three quit routes that the failed page
// no longer serves are added once: Ctrl+Q, the menu's "quit" and the window's close request.
// Work that must not be lost with the views (the pending autosave) runs its crash hook first,
// before the failed views unmount and take their timers with them.

import { Component, type ComponentChildren } from "preact";
import { appWindow, listen } from "./bridge";
import { t } from "./i18n";
import { crashQuit, liveCrashQuitDeps, type CrashQuitDeps } from "./quit";
import { themeVariables } from "./theme";

const crashHooks = new Set<() => void>();

/** Runs `f` once when the crash screen appears, before the views unmount; answers its removal. */
export function whenCrashing(f: () => void): () => void {
  crashHooks.add(f);
  return () => crashHooks.delete(f);
}

function runCrashHooks(): void {
  for (const f of [...crashHooks]) {
    try {
      f();
    } catch (e) {
      console.error("[morvane] crash hook failed", e);
    }
  }
}

interface Props {
  children: ComponentChildren;
  /** Tests replace the crash quit's dependencies. */
  quitDeps?: () => CrashQuitDeps;
}

interface State {
  failed: boolean;
}

export class CrashBoundary extends Component<Props, State> {
  state: State = { failed: false };
  private routes: (() => void)[] = [];
  private routed = false;

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: { componentStack?: string }): void {
    console.error("[morvane] render error", error, info?.componentStack ?? "");
    this.setState({ failed: true });
    if (!this.routed) {
      this.routed = true;
      runCrashHooks();
      this.addQuitRoutes();
    }
  }

  componentDidUpdate(): void {
    if (this.state.failed) this.reloadButton?.focus();
  }

  private reloadButton: HTMLButtonElement | null = null;

  componentWillUnmount(): void {
    for (const stop of this.routes.splice(0)) {
      try {
        stop();
      } catch {
        // Ignored: the page goes anyway.
      }
    }
  }

  private quit = (): void => {
    void crashQuit((this.props.quitDeps ?? liveCrashQuitDeps)());
  };

  private addQuitRoutes(): void {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "q") {
        e.preventDefault();
        this.quit();
      }
    };
    window.addEventListener("keydown", onKey);
    this.routes.push(() => window.removeEventListener("keydown", onKey));
    const keep = (p: Promise<() => void>) =>
      p.then(
        (stop) => this.routes.push(stop),
        () => undefined,
      );
    keep(
      listen<unknown>("menu", (e) => {
        if (e.payload === "quit") this.quit();
      }),
    );
    keep(
      appWindow.onCloseRequested((e) => {
        e.preventDefault();
        this.quit();
      }),
    );
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div class="crash" style={themeVariables("skymning")}>
        <div class="crash-card" role="alertdialog" aria-labelledby="crash-title">
          <h1 id="crash-title">{t("crash.title")}</h1>
          <p>{t("crash.body")}</p>
          <div class="crash-actions">
            <button class="btn" onClick={this.quit}>
              {t("crash.quit")}
            </button>
            <button
              class="btn accent"
              ref={(el) => {
                this.reloadButton = el;
              }}
              onClick={() => location.reload()}
            >
              {t("crash.reload")}
            </button>
          </div>
        </div>
      </div>
    );
  }
}
