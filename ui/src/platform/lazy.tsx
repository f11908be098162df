// Views that not every session needs load the first time they show. While a modal view loads a
// spinner shows on a dimmed backdrop; a panel view shows "…"; others show nothing until loaded.
// A view that fails to load fails its render, so the crash screen takes over.

import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

export type LazyFallback = "modal" | "panel" | "none";

export function lazyView<P extends object>(
  load: () => Promise<{ default: ComponentType<P> }>,
  fallback: LazyFallback,
): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let failure: unknown = null;
  let pending: Promise<void> | null = null;
  const start = () =>
    (pending ??= load().then(
      (m) => {
        loaded = m.default;
      },
      (e: unknown) => {
        failure = e;
      },
    ));

  function Lazy(props: P) {
    const [, setTick] = useState(0);
    useEffect(() => {
      if (loaded) return;
      let live = true;
      void start().then(() => {
        if (live) setTick((n) => n + 1);
      });
      return () => {
        live = false;
      };
    }, []);
    if (failure) throw failure instanceof Error ? failure : new Error(String(failure));
    if (loaded) {
      const View = loaded;
      return <View {...props} />;
    }
    if (fallback === "modal") {
      return (
        <div class="modal-backdrop">
          <div class="spinner" role="progressbar" />
        </div>
      );
    }
    if (fallback === "panel") return <div class="panel-loading">…</div>;
    return null;
  }
  return Lazy;
}
