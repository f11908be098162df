// What WebDriver journeys and the benchmark may reach of the timeline, in a window controlled by
// automation only: the view's numbers, the laid-out clips on screen, paint counters, and an
// import that places a file's clip at 0 s on the first track (until the import flow exists).

import { Channel, invoke } from "../platform/bridge";
import { newId, newTrack, type Clip, type Doc, type SourceInfo } from "../document/model";
import { commit } from "../document/ops";
import { clipForSource, withImportedClip } from "../document/importedClip";
import { perfLogging } from "../platform/ui";
import type { Timeline } from "./timeline";
import { RULER_HEIGHT } from "./viewMath";
import { waveDrawStats } from "./waveDraw";

export interface SeedSpec {
  tracks: number;
  clips: number;
  /** Length of the project the clips spread over. */
  seconds: number;
  /** Each clip fills this part of its slot from the start of its source (else varied). */
  fill?: number;
}

/**
 * A large project for the benchmark: `spec.tracks` tracks sharing `spec.clips` clips spread evenly
 * over `spec.seconds`, each clip a window of one of the sources (taken in turn) with a gap after
 * it; every fifth clip has fades. The placement is fixed, so runs compare.
 */
export function seededDoc(doc: Doc, infos: readonly SourceInfo[], spec: SeedSpec): Doc {
  const sources = { ...doc.sources };
  for (const info of infos) sources[info.id] = { ...info };
  const tracks = Array.from({ length: spec.tracks }, (_, ti) => {
    const n = Math.floor(spec.clips / spec.tracks) + (ti < spec.clips % spec.tracks ? 1 : 0);
    const slot = spec.seconds / Math.max(1, n);
    const clips: Clip[] = [];
    for (let i = 0; i < n; i++) {
      const info = infos[(ti * 7 + i) % infos.length]!;
      const vary = ((ti * 31 + i * 17) % 20) / 100; // 0 .. 0.19
      const dur = Math.min(info.durationSec, slot * (spec.fill ?? 0.76 + vary));
      const room = Math.max(0, info.durationSec - dur);
      const off = spec.fill === undefined ? room * (((ti * 13 + i * 5) % 10) / 10) : 0;
      const faded = spec.fill === undefined && (ti + i) % 5 === 0;
      clips.push({
        id: newId("c"),
        name: `${
          info.path
            .split("/")
            .pop()
            ?.replace(/\.[^.]+$/, "") ?? "clip"
        } ${i + 1}`,
        sourceId: info.id,
        start: i * slot,
        off,
        dur,
        src: info.durationSec,
        gain: 1,
        fadeIn: faded ? 0.06 : 0,
        fadeOut: faded ? 0.1 : 0,
      });
    }
    return { ...newTrack(ti), clips };
  });
  return commit(doc, { ...doc, sources, tracks });
}

export function installTimelineTestHooks(tl: Timeline): () => void {
  if (!navigator.webdriver) return () => undefined;
  const hooks = {
    tl,
    async importAt(path: string, start = 0, track = 0): Promise<string> {
      const info = await invoke<SourceInfo>("import_audio", { path, channel: new Channel(() => undefined) });
      const name = (path.split("/").pop() ?? "").replace(/\.[^.]+$/, "");
      const clip = clipForSource(info, name, start);
      tl.core.edit((d) => withImportedClip(d, info, clip, track), { label: "history.import" });
      return clip.id;
    },
    /** Imports the files and replaces the tracks with a seeded project (the benchmark's). */
    async seed(paths: string[], spec: SeedSpec): Promise<number> {
      const infos: SourceInfo[] = [];
      for (const path of paths)
        infos.push(await invoke<SourceInfo>("import_audio", { path, channel: new Channel(() => undefined) }));
      tl.core.edit((d) => seededDoc(d, infos, spec), { label: "history.import" });
      return tl.core.doc.peek().tracks.reduce((n, tr) => n + tr.clips.length, 0);
    },
    /** Draws the lanes whole at the next frame, without their cached tiles. */
    repaintWhole() {
      tl.tiles.drop();
      tl.dropStretch();
      tl.mark("lanes");
    },
    /** Turns performance logging on or off, as the "perf-log" command does. */
    perfLogging(on: boolean) {
      perfLogging.value = on;
    },
    /** The source window cache's counters; `enabled` false sends every ask to the core. */
    cache(enabled?: boolean) {
      if (enabled !== undefined) {
        tl.cache.enabled = enabled;
        tl.cache.clear();
      }
      return { enabled: tl.cache.enabled, calls: tl.cache.calls, hits: tl.cache.hits, ...tl.cache.size };
    },
    /** Laid-out clips in window coordinates (CSS px). */
    clips() {
      const box = tl.canvases.lanes?.getBoundingClientRect();
      const sl = tl.view.scrollLeft.peek();
      const st = tl.view.scrollTop.peek();
      return tl.currentLaid().map((l) => ({
        id: l.clip.id,
        track: l.track,
        start: l.clip.start,
        dur: l.clip.dur,
        x: (box?.left ?? 0) + l.x - sl,
        w: l.w,
        y: (box?.top ?? 0) + l.y - st,
        h: l.h,
        states: [...l.states],
      }));
    },
    view() {
      const v = tl.view;
      const box = tl.canvases.lanes?.getBoundingClientRect();
      return {
        zoom: v.zoom.peek(),
        origin: v.origin.peek(),
        scrollLeft: v.scrollLeft.peek(),
        width: v.width.peek(),
        left: box?.left ?? 0,
        top: box?.top ?? 0,
        rulerTop: (box?.top ?? 0) - RULER_HEIGHT,
        playhead: tl.transport.playhead.peek(),
        playing: tl.transport.playing.peek(),
        windowed: v.windowed.peek(),
      };
    },
    idle() {
      return tl.idle;
    },
    stats() {
      return {
        ...tl.stats,
        frames: tl.stats.frames.length,
        lanesFrames: tl.stats.lanesFrames.length,
        tilesDrawn: tl.tiles.drawn,
        perfLines: tl.stats.perfLines.length,
        ...waveDrawStats,
      };
    },
    history() {
      return tl.core.histView.peek().rows.map((r) => r.k);
    },
  };
  (window as unknown as { __MORVANE_TIMELINE__?: unknown }).__MORVANE_TIMELINE__ = hooks;
  return () => {
    delete (window as unknown as { __MORVANE_TIMELINE__?: unknown }).__MORVANE_TIMELINE__;
  };
}
