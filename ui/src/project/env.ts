// What the project flows reach outside themselves: the core, the document store, the native
// dialogs, the confirmation dialog, toasts and the clock. The page sets the live one when it
// starts; tests set fakes. Nothing here draws.

import type { PageCore } from "../document/store";
import type { ConfirmOptions, OpenDialogOptions, SaveDialogOptions } from "../platform/bridge";
import type { Invoke } from "../platform/invokeType";
import type { ShownText } from "../platform/i18n";

export interface ProjectEnv {
  invoke: Invoke;
  core: PageCore;
  /** The open dialog: a path, a list with `multiple`, or null when cancelled. */
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  /** True for OK; rejects when the dialog cannot be shown. */
  confirm(text: string, options: ConfirmOptions): Promise<boolean>;
  toast(text: ShownText): void;
  now(): number;
  /** Makes one clip the only selected clip (the timeline's selection). */
  selectOnly?(clipId: string): void;
}

let current: ProjectEnv | null = null;

export function setProjectEnv(env: ProjectEnv | null): void {
  current = env;
}

export function projectEnv(): ProjectEnv {
  if (!current) throw new Error("the project flows are not started");
  return current;
}

export function hasProjectEnv(): boolean {
  return current !== null;
}
