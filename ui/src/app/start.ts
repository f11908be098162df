// What the page does once, before it draws: the language, the preferences and the side
// panel's width. The editor's areas register themselves once their code has loaded (App.tsx).

import { invoke } from "../platform/bridge";
import { initLanguage } from "../platform/i18n";
import { initPrefs } from "../platform/prefs";
import { initPanelWidth } from "../platform/sidePanel";

export function startPage(): void {
  const { lang } = initLanguage(invoke);
  initPrefs(lang);
  initPanelWidth();
}
