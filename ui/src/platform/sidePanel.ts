// The side panel: a resizable column at the right of the editor showing one tab's view at a
// time, closed at start.
//
// How a view registers: `registerPanelTab({ id, icon, labelKey, view })` when the page starts
// (or when its module loads) and call the function it answers to take the tab away. Known tabs
// sit in the order clip, rack, media, markers, history, jobs whatever order they register in;
// others follow in registration order. For the tabs whose ids are also commands ("rack",
// "media", "markers", "history", "jobs") the registration adds the toggle command too. Views
// open their tab with `selectTab(id)` or `toggleTab(id)`.

import { computed, signal } from "@preact/signals";
import type { ComponentType } from "preact";
import { registerCommand } from "./commandRegistry";
import { PANEL_WIDTH_DEFAULT, readPanelWidth, writePanelWidth } from "./settings";

export const PANEL_MIN = 280;
export const PANEL_MAX = 640;

export interface PanelTab {
  id: string;
  /** An icon name of the page's icon set. */
  icon: string;
  /** The text key of the tab's label. */
  labelKey: string;
  view: ComponentType;
}

const ORDER = ["clip", "rack", "media", "markers", "history", "jobs"];
const TOGGLED_BY_COMMAND = new Set(["rack", "media", "markers", "history", "jobs"]);

const registered = signal<readonly PanelTab[]>([]);

export const panelTabs = computed(() => {
  const rank = (t: PanelTab) => {
    const i = ORDER.indexOf(t.id);
    return i < 0 ? ORDER.length : i;
  };
  return [...registered.value].sort((a, b) => rank(a) - rank(b));
});

/** The active tab, or null while the panel is closed. */
export const activeTab = signal<string | null>(null);
export const panelWidth = signal<number>(PANEL_WIDTH_DEFAULT);

export function registerPanelTab(tab: PanelTab): () => void {
  registered.value = [...registered.peek().filter((t) => t.id !== tab.id), tab];
  const unregisterCommand = TOGGLED_BY_COMMAND.has(tab.id)
    ? registerCommand(tab.id, () => toggleTab(tab.id), { active: () => activeTab.value === tab.id })
    : null;
  return () => {
    unregisterCommand?.();
    registered.value = registered.peek().filter((t) => t !== tab);
    if (activeTab.peek() === tab.id && !registered.peek().some((t) => t.id === tab.id))
      activeTab.value = null;
  };
}

export function selectTab(id: string): void {
  activeTab.value = id;
}

/** Closes the panel when the tab shows, else shows it. */
export function toggleTab(id: string): void {
  activeTab.value = activeTab.peek() === id ? null : id;
}

export function closePanel(): void {
  activeTab.value = null;
}

/** Opens the jobs tab when the panel is closed; an open panel stays as it is. */
export function openJobsIfClosed(): void {
  if (activeTab.peek() === null) activeTab.value = "jobs";
}

/** The width after dragging the left-edge handle by dx pixels (left is negative: wider). */
export function resizedWidth(widthAtPress: number, dx: number): number {
  return Math.min(PANEL_MAX, Math.max(PANEL_MIN, Math.round(widthAtPress - dx)));
}

export function setPanelWidth(width: number): void {
  const w = Math.min(PANEL_MAX, Math.max(PANEL_MIN, Math.round(width)));
  panelWidth.value = w;
  writePanelWidth(w);
}

/** Reads the stored width once at start and writes the one in force back. */
export function initPanelWidth(): void {
  setPanelWidth(readPanelWidth());
}

export function resetSidePanelForTests(): void {
  registered.value = [];
  activeTab.value = null;
  panelWidth.value = PANEL_WIDTH_DEFAULT;
}
