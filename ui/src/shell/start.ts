// What the page does once, before it draws: the language, the preferences, the side panel's
// width and the registrations of the views in the frame's regions.

import { invoke } from "./bridge";
import { initLanguage, type Lang } from "./i18n";
import { initPrefs } from "./prefs";
import { initPanelWidth } from "./sidePanel";
import { registerTimelineViews } from "../timeline/views";
import { registerProjectViews } from "../project/views";
import { registerMixerViews } from "../mixer/register";
import { registerRackPanel } from "../rack/register";
import { registerDjfxViews } from "../djfx/register";

/** Answers the page's language, whose texts the page loads before it draws. */
export function startPage(): Lang {
  const { lang } = initLanguage(invoke);
  initPrefs(lang);
  initPanelWidth();
  registerTimelineViews();
  registerProjectViews();
  registerMixerViews();
  registerRackPanel();
  registerDjfxViews();
  return lang;
}
