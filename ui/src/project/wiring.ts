// The project flows in the live page: the environment they reach, their commands, the open
// flow for recents and the system's open requests, dropped files, the assistant's import and
// the start-up work (recents, the application's media folder).

import { registerCommand } from "../platform/commandRegistry";
import { registerOpenFlow } from "../platform/commandRegistry";
import type { PageCore } from "../document/store";
import { TRACK_HEIGHT_DEFAULT, type Track } from "../document/model";
import { provideAssistantImport } from "../platform/assistantParts";
import { confirm, invoke, onDragDropEvent, open, save } from "../platform/bridge";
import { t } from "../platform/i18n";
import { showToast } from "../platform/toast";
import { filesOver } from "../platform/ui";
import { timelineOf } from "../commands/services";
import { projectEnv, setProjectEnv } from "./env";
import { importFiles, isAudioPath, isProjectPath, spreadDefault } from "./importFlow";
import {
  appMediaDir,
  collectProject,
  newProject,
  onNewProject,
  openPath,
  openWithDialog,
  saveProject,
} from "./lifecycle";
import { onDocumentLoaded } from "./openFlow";
import {
  afterStartupRecovery,
  chooseRecovery,
  openWhenStarted,
  startAutosave,
  startupRecoveryCheck,
} from "./autosave";
import {
  joinRunningRecording,
  placePendingTake,
  recording,
  recordingGuard,
  setRecordingView,
  toggleRecording,
} from "./recording";
import { registerStopRecordingGuard } from "../platform/quit";
import { recents, startRecents } from "./recents";
import { startConversionJobs } from "./conversions";
import { readChoice, removeSetting, CHOICES } from "../platform/settings";

/** The track under a point of the lanes and the time there, for a drop. */
export function dropPlace(
  tracks: readonly Pick<Track, "id" | "height" | "clips">[],
  contentY: number,
  timeAt: number,
  zoom: number,
): { trackId?: string; startSec: number } {
  if (tracks.length === 0) return { startSec: 0 };
  let y = 0;
  let index = tracks.length - 1;
  for (let i = 0; i < tracks.length; i++) {
    y += tracks[i]!.height ?? TRACK_HEIGHT_DEFAULT;
    if (contentY < y) {
      index = i;
      break;
    }
  }
  const track = tracks[index]!;
  const startSec = track.clips.length === 0 || timeAt * zoom < 12 ? 0 : Math.max(0, timeAt);
  return { trackId: track.id, startSec };
}

export const AUDIO_DIALOG_EXTENSIONS = ["wav", "mp3", "flac", "m4a", "aac", "ogg", "aiff", "aif"];

/** The import dialog: several audio files. */
export async function importWithDialog(trackId?: string): Promise<void> {
  const env = projectEnv();
  const chosen = await env.openDialog({
    multiple: true,
    filters: [{ name: t("app.audioFilter"), extensions: AUDIO_DIALOG_EXTENSIONS }],
  });
  const paths = Array.isArray(chosen) ? chosen : typeof chosen === "string" ? [chosen] : [];
  if (paths.length === 0) return;
  await importFiles(
    paths,
    trackId === undefined ? { spreadAcrossTracks: spreadDefault({}, paths.length) } : { trackId },
  );
}

function handleDrop(core: PageCore, paths: string[], x: number, y: number): void {
  const project = paths.find(isProjectPath);
  if (project) {
    void openPath(project, false, true);
    return;
  }
  const audio = paths.filter(isAudioPath);
  if (audio.length === 0) return;
  const tl = timelineOf(core);
  const box = tl.canvases.lanes?.getBoundingClientRect();
  const v = tl.view;
  const zoom = v.zoom.peek();
  const localX = x - (box?.left ?? 0) + v.scrollLeft.peek();
  const timeAt = v.origin.peek() + localX / zoom;
  const contentY = y - (box?.top ?? 0) + v.scrollTop.peek();
  const place = dropPlace(core.doc.peek().tracks, contentY, timeAt, zoom);
  const opts: { trackId?: string; startSec: number; spreadAcrossTracks: boolean } = {
    startSec: place.startSec,
    spreadAcrossTracks: audio.length > 1 && readChoice(CHOICES.multiImport) === "tracks",
  };
  if (place.trackId !== undefined) opts.trackId = place.trackId;
  void importFiles(audio, opts);
}

/**
 * What journeys reach, in a window controlled by automation only: the document's state and a
 * way to leave no unsaved work behind for the next journey.
 */
function installProjectTestHooks(core: PageCore, stopAutosave: () => void): () => void {
  if (!navigator.webdriver) return () => undefined;
  const w = window as unknown as { __MORVANE_PROJECT__?: unknown };
  w.__MORVANE_PROJECT__ = {
    doc() {
      const d = core.doc.peek();
      return {
        name: d.name,
        path: d.path,
        dirty: d.dirty,
        tracks: d.tracks.map((tr) =>
          tr.clips.map((c) => {
            const s = d.sources[c.sourceId];
            return {
              name: c.name,
              start: c.start,
              dur: c.dur,
              path: s?.path ?? null,
              offline: !!s?.offline,
              peak: Math.max(0, ...(s?.peaks ?? [])),
            };
          }),
        ),
      };
    },
    async quiesce() {
      stopAutosave();
      removeSetting("mv.autosave");
      removeSetting("mv.recents");
      await invoke("clear_active_recovery").catch(() => undefined);
    },
  };
  return () => {
    delete w.__MORVANE_PROJECT__;
  };
}

export function startProjectFlows(core: PageCore): () => void {
  setProjectEnv({
    invoke: (cmd, args) => invoke(cmd, args ?? {}),
    core,
    openDialog: (o) => open(o) as Promise<string | string[] | null>,
    saveDialog: (o) => save(o),
    confirm: (text, o) => confirm(text, o),
    toast: showToast,
    now: () => Date.now(),
    selectOnly: (id) => {
      timelineOf(core).interaction.selection.value = [id];
    },
  });
  const stops: (() => void)[] = [
    registerCommand("new", () => newProject()),
    registerCommand("open", () => openWithDialog()),
    registerCommand("save", () => saveProject(false)),
    registerCommand("save-as", () => saveProject(true)),
    registerCommand("collect-project", () => collectProject()),
    registerCommand("import", () => importWithDialog()),
    registerCommand("restore-autosave", () => chooseRecovery()),
    registerOpenFlow((path) => openWhenStarted(path, !recents.peek().some((r) => r.path === path))),
    provideAssistantImport(async (paths, trackId, start) => {
      const opts: { trackId?: string; startSec?: number } = {};
      if (trackId !== undefined) opts.trackId = trackId;
      if (start !== undefined) opts.startSec = start;
      const r = await importFiles(paths, opts);
      if (r.status !== "done") throw new Error(r.error ?? t("app.importCancelled"));
      return r.clipIds;
    }),
    // Each project starts with its own view: nothing of the one before stays on screen.
    onDocumentLoaded(() => {
      const tl = timelineOf(core);
      tl.interaction.selection.value = [];
      tl.interaction.timeSel.value = null;
      tl.view.showWholeProject();
      tl.transport.startOver();
    }),
    onNewProject(() => {
      timelineOf(core).transport.playing.value = false;
    }),
  ];
  const tl = timelineOf(core);
  setRecordingView({
    playhead: () => tl.transport.playhead.peek(),
    timeSelection: () => tl.interaction.timeSel.peek(),
    lastClickedTrackId: () => tl.interaction.trackSel.peek().anchor,
    primaryClipId: () => tl.interaction.selection.peek()[0] ?? null,
    play: (at) => {
      tl.transport.seekTo(at);
      if (!tl.transport.playing.peek()) void tl.transport.togglePlay();
    },
    pause: () => {
      if (tl.transport.playing.peek()) void tl.transport.togglePlay();
    },
    setTimer: (f, ms) => setTimeout(f, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
  stops.push(
    registerCommand("record", () => toggleRecording(), { active: () => recording.value }),
    registerStopRecordingGuard(recordingGuard),
    afterStartupRecovery(placePendingTake),
    () => setRecordingView(null),
  );
  void joinRunningRecording();
  startRecents((cmd, args) => invoke(cmd, args ?? {}));
  invoke<string>("app_media_dir").then(
    (dir) => (appMediaDir.value = typeof dir === "string" && dir !== "" ? dir : null),
    () => undefined,
  );
  stops.push(
    startConversionJobs(
      (cmd, args) => invoke(cmd, args ?? {}),
      () => core.doc.peek().sources,
    ),
  );
  let stopAutosave = startAutosave();
  stops.push(() => stopAutosave());
  stops.push(
    installProjectTestHooks(core, () => {
      stopAutosave();
      stopAutosave = () => undefined;
    }),
  );
  void startupRecoveryCheck();
  let live = true;
  onDragDropEvent((e) => {
    const ev = e.payload;
    if (ev.type === "enter" || ev.type === "over") filesOver.value = true;
    else if (ev.type === "leave") filesOver.value = false;
    else if (ev.type === "drop") {
      filesOver.value = false;
      handleDrop(core, ev.paths, ev.position.x, ev.position.y);
    }
  }).then(
    (stop) => (live ? stops.push(stop) : stop()),
    () => undefined,
  );
  return () => {
    live = false;
    for (const s of stops.splice(0)) s();
    setProjectEnv(null);
  };
}
