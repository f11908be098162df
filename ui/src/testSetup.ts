// Every test starts with both text tables loaded, as the page has them after its first frame.
import { loadTexts } from "./platform/i18n";

await Promise.all([loadTexts("sv"), loadTexts("en")]);
