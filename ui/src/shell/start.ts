// What the page does once, before it draws: the language, the preferences and the side
// panel's width. The editor's areas register themselves once their code has loaded (App.tsx).

import { invoke } from "./bridge";
import { initLanguage, type Lang } from "./i18n";
import { initPrefs } from "./prefs";
import { initPanelWidth } from "./sidePanel";

/** Answers the page's language, whose texts the page loads before it draws. */
export function startPage(): Lang {
  const { lang } = initLanguage(invoke);
  initPrefs(lang);
  initPanelWidth();
  return lang;
}
