// The setting a dialog test draws into: a fresh element in the document for each test, with the
// page in English, taken down again after the test.

import { render } from "preact";
import { afterEach, beforeEach } from "vitest";
import { setCurrentLang } from "../platform/i18n";
import { resetOverlaysForTests } from "../platform/overlays";

/**
 * Before each test of the file, sets English and hands `use` a new element added to the document;
 * after each test, unmounts what was drawn into it, removes it, runs `reset` and clears the
 * overlays.
 */
export function dialogHost(use: (el: HTMLDivElement) => void, reset: () => void = () => undefined): void {
  let el: HTMLDivElement;
  beforeEach(() => {
    setCurrentLang("en");
    el = document.createElement("div");
    document.body.appendChild(el);
    use(el);
  });
  afterEach(() => {
    render(null, el);
    el.remove();
    reset();
    resetOverlaysForTests();
  });
}
