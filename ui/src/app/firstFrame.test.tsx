import { afterEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { Root } from "./App";
import { setTransport } from "../platform/bridge";
import {
  keysMissedBeforeTexts,
  loadTexts,
  resetTextsForTests,
  setCurrentLang,
  type Lang,
} from "../platform/i18n";
import { en } from "../platform/texts/en";
import { FIRST_FRAME_TEXTS } from "../platform/texts/firstFrame";
import { sv } from "../platform/texts/sv";

afterEach(async () => {
  resetTextsForTests();
  await Promise.all([loadTexts("sv"), loadTexts("en")]);
  document.body.innerHTML = "";
});

describe("the first frame's texts", () => {
  it.each(["en", "sv"] as Lang[])("draw the first frame in %s before its table has loaded", async (lang) => {
    const never = () => new Promise<never>(() => undefined);
    resetTextsForTests({ en: never, sv: never });
    setCurrentLang(lang);
    const restore = setTransport({ post: async () => "1null" });
    const container = document.createElement("div");
    document.body.appendChild(container);
    await act(() => render(<Root />, container));
    const missed = keysMissedBeforeTexts();
    render(null, container);
    restore();
    expect(missed).toEqual([]);
  });

  it("are the tables' own texts", () => {
    for (const [lang, table] of [
      ["en", en],
      ["sv", sv],
    ] as const) {
      for (const [key, text] of Object.entries(FIRST_FRAME_TEXTS[lang]))
        expect([key, table[key]]).toEqual([key, text]);
    }
  });
});
