// What the areas offer each other. An area never imports another area: the application provides
// these services when it starts the editor (app/services.ts), each from the area that owns it,
// and an area asks for one by name where it needs it. The shapes are declared here, below the
// areas, so both sides check against them.
//
// `service(name)` answers a provided service and throws for one nobody provided (a start-up
// fault); `providedService(name)` answers undefined instead, for the services an area may offer
// or not (the DJ effects, the tempo tools' stretch by drag).

import type { ReadonlySignal, Signal } from "@preact/signals";
import type { Transport } from "../audio/transport";
import type { LaneState } from "../document/curves";
import type { Clip, SourceInfo } from "../document/model";
import type { PageCore } from "../document/store";
import type { TimeSel } from "../document/timeSel";

/** The timeline of a document core as the other areas use it. */
export interface TimelineService {
  readonly core: PageCore;
  readonly transport: Transport;
  readonly interaction: {
    /** The current tool ("cursor", …). */
    readonly tool: ReadonlySignal<string>;
    /** The selected clips, in the order they were selected. */
    readonly selection: Signal<string[]>;
    readonly timeSel: Signal<TimeSel | null>;
    readonly activeTrack: Signal<string | null>;
    /** The selected tracks; the anchor is the track clicked last. */
    readonly trackSel: ReadonlySignal<{ readonly anchor: string | null }>;
    /** Clips shown in place of the document's while a gesture previews them. */
    readonly previews: ReadonlySignal<ReadonlyMap<string, Clip>>;
    /** The moving clips' pixel offset during a move drag. */
    readonly dragOffset: ReadonlySignal<{ ids: ReadonlySet<string>; dx: number; dy: number } | null>;
  };
  readonly view: {
    /** Pixels per second. */
    readonly zoom: ReadonlySignal<number>;
    /** The time at content x 0, seconds. */
    readonly origin: ReadonlySignal<number>;
    readonly scrollLeft: ReadonlySignal<number>;
    readonly scrollTop: ReadonlySignal<number>;
    readonly width: ReadonlySignal<number | null>;
    readonly height: ReadonlySignal<number>;
    /** Drags under way; following the playhead waits while it is above 0. */
    readonly activeDrags: Signal<number>;
    /** A new or opened project's view: its whole length from 0. */
    showWholeProject(): void;
  };
  readonly canvases: { readonly lanes: HTMLCanvasElement | null };
  /** The one open automation lane. */
  readonly curveLane: ReadonlySignal<LaneState | null>;
}

/** The repair tools' actions on the current track or clip. */
export interface ToolActions {
  autoFix(): Promise<boolean>;
  repair(sensitivity: number): Promise<boolean>;
  /** Remove noise on a track (the current one when none is given); true when done. */
  removeNoise(strength: number, trackId?: string): Promise<boolean>;
  toggleAb(): void;
  /** The current track's A/B state for the rack's button. */
  abState(): { available: boolean; showingOriginal: boolean };
  /** The voice-balance preset on a track (the current one when none is given). */
  voiceBalance(strength: number, trackId?: string): boolean;
  remaster(trackId: string, clipId: string): Promise<boolean>;
  restoreOriginal(trackId: string, clipId: string): boolean;
  spectralResult(trackId: string, clipId: string, source: SourceInfo, close?: () => void): void;
}

/** One entry of the clip menu's "DJ effect" submenu. */
export interface DjMenuEntry {
  kind: "heading" | "item" | "separator";
  label?: string;
  run?: () => void;
}

export interface AreaServices {
  /** The timeline of a document core (the timeline). */
  timeline(core: PageCore): TimelineService;
  /** The repair tools' actions (the tools). */
  tools(core: PageCore): ToolActions;
  /** Whether Velquist is installed; reading it in a view follows changes (the tools). */
  velquistInstalled(): boolean;
  /** Sends a track's voice to Velquist (the tools). */
  sendToVelquist(core: PageCore, trackId: string): void;
  /** Opens the clip tempo dialog for a clip (the music tools). */
  openClipTempo(clipId: string): void;
  /** Puts a stretched clip back to its original tempo; true when done (the music tools). */
  revertClipTempo(clipId: string): boolean;
  /** Stretches a clip dragged by its right edge by a ratio (the music tools). */
  stretchByDrag(clipId: string, ratio: number): void;
  /** Asks for the file of a source and puts it in place (the project). */
  replaceSource(sourceId: string): Promise<boolean>;
  /** Looks for the files of the offline sources (the project). */
  relinkOffline(): Promise<void>;
  /** Asks for files and imports them, onto a track when one is given (the project). */
  importWithDialog(trackId?: string): Promise<void>;
  /** The clip menu's "DJ effect" submenu for a clip clicked at `time` (the DJ effects). */
  djfxMenuEntries(core: PageCore, clipId: string, time: number): DjMenuEntry[];
  /** Removes the selected DJ span and answers true; false when none is selected (the DJ effects). */
  deleteSelectedSpan(core: PageCore): boolean;
}

export type ServiceName = keyof AreaServices;

const provided: Partial<AreaServices> = {};

/** Provides a service; answers the function that takes it away again. */
export function provideService<K extends ServiceName>(name: K, impl: AreaServices[K]): () => void {
  provided[name] = impl;
  return () => {
    if (provided[name] === impl) delete provided[name];
  };
}

export function providedService<K extends ServiceName>(name: K): AreaServices[K] | undefined {
  return provided[name];
}

export function service<K extends ServiceName>(name: K): AreaServices[K] {
  const impl = provided[name];
  if (impl === undefined) throw new Error(`no area provides the service ${name}`);
  return impl;
}

/** The timeline of a document core. */
export function timelineOf(core: PageCore): TimelineService {
  return service("timeline")(core);
}
