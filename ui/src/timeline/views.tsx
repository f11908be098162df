// The timeline's views in the frame's regions: the lanes (with the ruler and minimap), the track
// header rows, the transport bar and the Selection / View panel. One timeline serves the page's
// document core for as long as the page runs; the lanes view, which is always mounted, registers
// the timeline's commands and key actions.

import { useEffect } from "preact/hooks";
import { useCore } from "../document/appCore";
import { invoke } from "../platform/bridge";
import { lazyView } from "../platform/lazy";
import { registerSlot } from "../platform/slots";
import { registerPanelTab } from "../platform/sidePanel";
import { TransportBar } from "./TransportBar";
import { TimelineLanes } from "./TimelineLanes";
import { TrackHeaderRows } from "./TrackHeaderRows";
import { registerTimelineCommands, selectionPanelOpen } from "./commands";
import { installTimelineTestHooks } from "./testHooks";
import { registerEditCommands } from "./editCommands";
import { ContextMenuHost } from "./ContextMenu";
import { ClipDialogs } from "./ClipDialogs";
import { timelineFor } from "./timelineFor";

function LanesSlot() {
  const tl = timelineFor(useCore());
  useEffect(() => registerTimelineCommands(tl), [tl]);
  useEffect(() => registerEditCommands(tl, (cmd, args) => invoke(cmd, args)), [tl]);
  useEffect(() => installTimelineTestHooks(tl), [tl]);
  return <TimelineLanes tl={tl} />;
}

function HeadersSlot() {
  return <TrackHeaderRows tl={timelineFor(useCore())} />;
}

function TransportSlot() {
  return <TransportBar tl={timelineFor(useCore())} />;
}

const SelectionPanel = lazyView(() => import("./SelectionPanel"), "none");
const ClipPanel = lazyView<object>(
  () => import("./EditPanels").then((m) => ({ default: m.ClipPanel })),
  "panel",
);
const MarkersPanel = lazyView<object>(
  () => import("./EditPanels").then((m) => ({ default: m.MarkersPanel })),
  "panel",
);

function SelectionPanelSlot() {
  const tl = timelineFor(useCore());
  return selectionPanelOpen.value ? <SelectionPanel tl={tl} /> : null;
}

function EditingOverlaysSlot() {
  const tl = timelineFor(useCore());
  return (
    <>
      <ContextMenuHost />
      <ClipDialogs tl={tl} />
    </>
  );
}

/** Puts the timeline's views into the frame; answers their removal. */
export function registerTimelineViews(): () => void {
  const stops = [
    registerSlot("lanes", LanesSlot),
    registerSlot("trackHeaders", HeadersSlot),
    registerSlot("transport", TransportSlot),
    registerSlot("overlays", SelectionPanelSlot),
    registerSlot("overlays", EditingOverlaysSlot),
    registerPanelTab({ id: "clip", icon: "wave", labelKey: "clippanel.title", view: ClipPanel }),
    registerPanelTab({ id: "markers", icon: "follow", labelKey: "markers.title", view: MarkersPanel }),
  ];
  return () => stops.forEach((stop) => stop());
}
