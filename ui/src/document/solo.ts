// Soloing one track by its number, for the number keys of the first frame. It sits apart from
// the other track operations so the first frame loads only this one.

import type { Doc } from "./model";

/** Solo track n (from 1) alone, or clear every solo when it already is the only one. */
export function soloOnly(doc: Doc, n: number): { doc: Doc; cleared: boolean } {
  const target = doc.tracks[n - 1];
  if (!target) return { doc, cleared: false };
  const alone = target.solo && doc.tracks.every((tr) => tr === target || !tr.solo);
  const tracks = doc.tracks.map((tr) => {
    const solo = alone ? false : tr === target;
    return tr.solo === solo ? tr : { ...tr, solo };
  });
  return { doc: { ...doc, tracks }, cleared: alone };
}
