// The automation write switch of the transport bar: while it is on and the transport plays, a
// committed track volume move (header fader or field, mixer fader) is written into the track's
// volume curve instead of its level. Off when the page opens; not stored. The first such write
// after the switch was turned on is announced once, whichever control made it.

import { signal } from "@preact/signals";

export const automationWrite = signal(false);

let announce = false;

export function setAutomationWrite(on: boolean): void {
  automationWrite.value = on;
  announce = on;
}

/** The write button: flips the switch and says which way it went. */
export function toggleAutomationWrite(
  toast: (key: "transport.writeOn" | "transport.writeOff") => void,
): void {
  const on = !automationWrite.peek();
  setAutomationWrite(on);
  toast(on ? "transport.writeOn" : "transport.writeOff");
}

/** True for the first write since the switch was turned on, false after it. */
export function takeFirstWrite(): boolean {
  const first = announce;
  announce = false;
  return first;
}
