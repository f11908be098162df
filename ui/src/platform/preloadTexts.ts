// Imported first by the page's entry: the current language's texts start loading before the
// rest of the page's code is evaluated.
import { preloadTexts } from "./i18n";

preloadTexts();
