// The autosave's cost against one JSON.stringify of the same payload, in one run: a project of
// 64 tracks holding 5,000 clips in all (with their sources) is turned into the payload text and
// stored, as the autosave does 1.8 s after a change: once more for the same document (each
// autosave after an edit, most clips unchanged); for a copy whose clips were never written but
// went through the warm-up the page runs in idle slices after a load (the first autosave after a
// load, which comes at least 1.8 s after the first edit); and for a copy whose clips were never
// written at all (cold: the warm-up not finished yet). Prints medians of MORVANE_BENCH_RUNS runs.

import { newProject, type Clip, type Doc, type SourceEntry } from "../../ui/src/document/model";
import { autosavePayload, warmAutosave } from "../../ui/src/project/autosave";
import { buildProjectFile } from "../../ui/src/project/projectFile";
import { setSettingsStoreForTests, writeSettingChecked } from "../../ui/src/platform/settings";

const TRACKS = 64;
const CLIPS = 5000;
const runs = Number(process.env.MORVANE_BENCH_RUNS ?? 30);

function project(): Doc {
  const base = newProject("Bench");
  const sources: Record<string, SourceEntry> = {};
  const tracks = Array.from({ length: TRACKS }, (_, i) => ({ ...base.tracks[i % 3]!, id: `t${i}`, name: `Track ${i + 1}`, clips: [] as Clip[] }));
  for (let k = 0; k < CLIPS; k++) {
    const sid = `s${k % 400}`;
    sources[sid] ??= { id: sid, path: `/home/u/Show/media/take-${k % 400}.wav`, durationSec: 600, channels: 2, sampleRate: 48000, peaks: [] };
    tracks[k % TRACKS]!.clips.push({
      id: `c${k}`,
      name: `Clip ${k}`,
      sourceId: sid,
      start: (k / TRACKS) * 3.5,
      off: (k % 17) * 0.5,
      dur: 3,
      src: 600,
      gain: 1,
      fadeIn: 0.01,
      fadeOut: 0.01,
      gainPoints: [
        { t: 0, g: 1 },
        { t: 0.5, g: 0.8 },
      ],
    });
  }
  return { ...base, tracks, sources };
}

const store = new Map<string, string>();
setSettingsStoreForTests({
  getItem: (k) => store.get(k) ?? null,
  setItem: (k, v) => void store.set(k, v),
  removeItem: (k) => void store.delete(k),
});

const doc = project();
const median = (xs: number[]) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const stringifyMs: number[] = [];
const autosaveMs: number[] = [];
const warmMs: number[] = [];
const coldMs: number[] = [];
const copy = (d: Doc): Doc => ({ ...d, tracks: d.tracks.map((t) => ({ ...t, clips: t.clips.map((c) => ({ ...c })) })) });
let bytes = 0;
for (let r = 0; r < runs + 3; r++) {
  const payload = { savedAt: Date.now(), project: buildProjectFile(doc).project };
  let t0 = performance.now();
  const text = JSON.stringify(payload);
  const s = performance.now() - t0;
  t0 = performance.now();
  const saved = autosavePayload(doc, Date.now());
  writeSettingChecked("mv.autosave", saved);
  const a = performance.now() - t0;
  // The first autosave after a load: the warm-up ran to its end (untimed: idle slices).
  const loaded = copy(doc);
  warmAutosave(loaded, { set: (f) => f(), clear: () => undefined });
  t0 = performance.now();
  writeSettingChecked("mv.autosave", autosavePayload(loaded, Date.now()));
  const w = performance.now() - t0;
  // Cold: no clip has been written before.
  const fresh = copy(doc);
  t0 = performance.now();
  writeSettingChecked("mv.autosave", autosavePayload(fresh, Date.now()));
  const c = performance.now() - t0;
  bytes = text.length;
  if (r >= 3) {
    stringifyMs.push(s);
    autosaveMs.push(a);
    warmMs.push(w);
    coldMs.push(c);
  }
}
const s = median(stringifyMs);
const a = median(autosaveMs);
const w = median(warmMs);
const c = median(coldMs);
console.log(`autosave of ${TRACKS} tracks, ${CLIPS} clips (${(bytes / 1048576).toFixed(1)} MB of JSON), median of ${runs}:`);
console.log(`  JSON.stringify alone   ${s.toFixed(2)} ms`);
console.log(`  payload built + stored ${a.toFixed(2)} ms  (${(a / s).toFixed(2)}× stringify), after an edit`);
console.log(`  first after a load     ${w.toFixed(2)} ms  (${(w / s).toFixed(2)}× stringify), warmed after the load`);
console.log(`  cold (no warm-up)      ${c.toFixed(2)} ms  (${(c / s).toFixed(2)}× stringify)`);
