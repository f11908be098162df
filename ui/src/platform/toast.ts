// The one toast line through which every part of the page reports. A new toast replaces the one
// on screen and gets its own full time: 55 ms per UTF-16 unit of its text, at least 2.2 s and
// at most 9 s.

import { effect, signal } from "@preact/signals";
import { languageState, refOf, textOf, type ShownText, type TextRef } from "./i18n";

export interface Toast {
  text: string;
  /** The key and values it was shown from: a change of language shows it again in the new one. */
  ref?: TextRef;
  /** Grows with every toast, so the same text shown twice is a new toast. */
  serial: number;
}

export const toast = signal<Toast | null>(null);

let serial = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

export function toastDuration(text: string): number {
  return Math.min(9000, Math.max(2200, 55 * text.length));
}

export function showToast(shown: ShownText): void {
  if (timer !== null) clearTimeout(timer);
  serial += 1;
  const mine = serial;
  const text = textOf(shown);
  const ref = refOf(shown);
  toast.value = ref ? { text, ref, serial: mine } : { text, serial: mine };
  timer = setTimeout(() => {
    timer = null;
    if (toast.peek()?.serial === mine) toast.value = null;
  }, toastDuration(text));
}

effect(() => {
  void languageState.value;
  const shown = toast.peek();
  if (!shown?.ref) return;
  const text = textOf(shown.ref);
  if (text !== shown.text) toast.value = { ...shown, text };
});

export function hideToast(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  toast.value = null;
}
