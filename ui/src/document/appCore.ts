// The page's one document core (`PageCore`: document, undo history, edit-graph sender), made
// when the page starts. Views take it with `useCore()`; code outside views (commands, flows)
// with `currentCore()`.

import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { PageCore } from "./store";

export const CoreContext = createContext<PageCore | null>(null);

let current: PageCore | null = null;

export function setCurrentCore(core: PageCore | null): void {
  current = core;
}

export function currentCore(): PageCore {
  if (!current) throw new Error("the page's document core is not made yet");
  return current;
}

export function useCore(): PageCore {
  const core = useContext(CoreContext);
  if (!core) throw new Error("useCore outside the application");
  return core;
}
