// What the page does once, before it draws: the language, the preferences, the side panel's
// width and the speech-model catalogue the settings dialog shows.

import { invoke } from "./bridge";
import { initLanguage, type Lang } from "./i18n";
import { initPrefs } from "./prefs";
import { initPanelWidth } from "./sidePanel";
import { loadSpeechModels } from "../settings/models";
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
  loadSpeechModels(invoke);
  registerTimelineViews();
  registerProjectViews();
  registerMixerViews();
  registerRackPanel();
  registerDjfxViews();
  return lang;
}
