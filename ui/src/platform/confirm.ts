// The confirmation dialog as the flows use it: the desktop's own dialog through the bridge.
// Each caller says what a dialog that fails to open means (`onFailure`).

import { confirm, type ConfirmOptions } from "./bridge";

export async function askConfirm(
  message: string,
  options: ConfirmOptions,
  onFailure: boolean,
): Promise<boolean> {
  try {
    return (await confirm(message, options)) === true;
  } catch {
    return onFailure;
  }
}
