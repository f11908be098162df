// The tempo tools' host over the page's document core: edits with their undo steps, the
// deferred step of a stretch, the beat analyses the core keeps, the bridge and the toasts.

import { commit } from "../../document/ops";
import type { PageCore } from "../../document/store";
import type { MusicHost } from "./flows";
import type { ShownText } from "../../platform/i18n";

export interface HostDeps {
  selection(): readonly string[];
  invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
  toast(text: ShownText): void;
}

export function coreMusicHost(core: PageCore, deps: HostDeps): MusicHost {
  return {
    doc: () => core.doc.peek(),
    selection: deps.selection,
    edit: (op, label) => core.edit(op, { label }),
    replace: (op) => {
      const before = core.doc.peek();
      const after = op(before);
      if (after !== before) core.replace(commit(before, after));
    },
    deferHistory: (label) => {
      const entry = core.history.pushDeferredHistory(label);
      return { discard: () => void core.history.discardDeferredHistory(entry) };
    },
    invoke: (command, args) => deps.invoke(command, args),
    toast: deps.toast,
    numerator: () => core.doc.peek().tempo.numerator,
    analyses: core.analyses,
  };
}
