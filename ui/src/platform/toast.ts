// The one toast line through which every part of the page reports. A new toast replaces the one
// on screen and gets its own full time: 55 ms per UTF-16 unit of its text, at least 2.2 s and
// at most 9 s.

import { signal } from "@preact/signals";

export interface Toast {
  text: string;
  /** Grows with every toast, so the same text shown twice is a new toast. */
  serial: number;
}

export const toast = signal<Toast | null>(null);

let serial = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

export function toastDuration(text: string): number {
  return Math.min(9000, Math.max(2200, 55 * text.length));
}

export function showToast(text: string): void {
  if (timer !== null) clearTimeout(timer);
  serial += 1;
  const mine = serial;
  toast.value = { text, serial: mine };
  timer = setTimeout(() => {
    timer = null;
    if (toast.peek()?.serial === mine) toast.value = null;
  }, toastDuration(text));
}

export function hideToast(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  toast.value = null;
}
