// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { en } from "./texts/en";
import { sv } from "./texts/sv";
import {
  currentLang,
  errorText,
  importErrorText,
  initLanguage,
  isCancelled,
  languageState,
  loadTexts,
  plural,
  resetTextsForTests,
  resolveLang,
  setCurrentLang,
  setLanguagePref,
  t,
  tCount,
  formatDateTime,
  formatTimeOfDay,
} from "./i18n";
import { setSettingsStoreForTests, type KeyValueStore } from "./settings";
import type { Invoke } from "./invokeType";

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

afterEach(() => {
  setCurrentLang("en");
  setSettingsStoreForTests(undefined);
});

describe("the two tables", () => {
  it("hold the same keys with the same placeholders", () => {
    expect(Object.keys(sv).sort()).toEqual(Object.keys(en).sort());
    const mismatched = Object.keys(en).filter(
      (k) => placeholders(en[k]!).join() !== placeholders(sv[k]!).join(),
    );
    expect(mismatched).toEqual([]);
  });
  it("cover every family with non-empty texts, the history labels included", () => {
    expect(Object.keys(en)).toHaveLength(1326);
    const empty = Object.keys(en).filter((k) => en[k]!.trim() === "" || sv[k]!.trim() === "");
    expect(empty).toEqual([]);
    expect(en["history.remaster"]).not.toBe("history.remaster");
  });
  it("name no macOS places", () => {
    const all = [...Object.values(en), ...Object.values(sv)].join("\n");
    expect(all).not.toMatch(/Finder|System Settings|Systeminställningar|macOS|this Mac\b/);
  });
});

describe("lookup", () => {
  it("falls back from the current language to Swedish to the key", () => {
    setCurrentLang("en");
    expect(t("history.addTrack")).toBe("Add track");
    setCurrentLang("sv");
    expect(t("history.addTrack")).toBe("Lägg till spår");
    expect(t("no.suchKey")).toBe("no.suchKey");
  });
  it("fills only the placeholders it is given", () => {
    expect(t("upd.upToDate", { version: "1.3.5" })).toBe("Morvane is up to date (1.3.5).");
    expect(t("upd.upToDate")).toBe("Morvane is up to date ({version}).");
    expect(t("upd.upToDate", { other: 1 })).toBe("Morvane is up to date ({version}).");
    expect(t("app.recentSummary", { tracks: 2, clips: 0 })).toBe("2 tracks · 0 clips · {len}");
  });
  it("chooses plural keys by count", () => {
    expect(plural(0, "one", "many")).toBe("many");
    expect(plural(1, "one", "many")).toBe("one");
    expect(tCount(1, "media.channelsOne", "media.channelsMany")).toBe("1 channel");
    expect(tCount(2, "media.channelsOne", "media.channelsMany")).toBe("2 channels");
    expect(tCount(0, "app.importedOne", "app.importedMany")).toBe("Imported 0 files");
  });
});

describe("error texts", () => {
  it.each([
    ["err.notAProject", "That file isn't a valid Morvane project."],
    [new Error("err.projectTooNew"), "This project was made by a newer version of Morvane."],
    ["err.unknownThing", "err.unknownThing"],
    [
      "err.notEnoughMemory need=8.5 free=5.1",
      "Not enough memory for this: it needs 8.5 GB and 5.1 GB is free. Close other programs or work on a shorter part, then try again.",
    ],
    ["err.unknownThing with words", "err.unknownThing with words"],
    ["No such file or directory (os error 2)", "No such file or directory (os error 2)"],
    [{ message: "plain" }, "plain"],
    [42, "42"],
  ])("%j shows %j", (failure, want) => {
    expect(errorText(failure)).toBe(want);
  });
  it("writes the values of a key the language's way", () => {
    setCurrentLang("sv");
    expect(errorText("err.notEnoughMemory need=8.5 free=5.1")).toBe(
      "Minnet räcker inte till det här: det behövs 8,5 GB och 5,1 GB är ledigt. Stäng andra program eller arbeta med en kortare del och försök igen.",
    );
  });
  it("recognises cancellations in any case", () => {
    expect(isCancelled("cancelled")).toBe(true);
    expect(isCancelled(new Error("Job was CANCELLED"))).toBe(true);
    expect(isCancelled("failed")).toBe(false);
  });
  it.each([
    ["cloud_unavailable: gone", "app.cloudUnavailable"],
    ["read failed (os error 11)", "app.cloudUnavailable"],
    ["read failed (os error 60)", "app.cloudUnavailable"],
    ["read failed (os error 110)", null],
    ["Operation Timed Out", "app.cloudUnavailable"],
    ["resource deadlock avoided", "app.cloudUnavailable"],
    ["unsupported_format: xyz", "app.unsupportedFormat"],
    ["decode error: bad", null],
    ["err.implausibleLength", "err.implausibleLength"],
  ])("import failure %j", (text, key) => {
    expect(importErrorText(text)).toBe(key ? t(key) : text);
  });
});

describe("language", () => {
  it.each([
    [["sv-SE"], "sv"],
    [["SV"], "sv"],
    [["sv-FI", "en"], "sv"],
    [["en-GB", "sv"], "en"],
    [["de-DE"], "en"],
    [[], "en"],
    [undefined, "en"],
  ])("the system preferring %j resolves to %s", (langs, want) => {
    expect(resolveLang("system", langs)).toBe(want);
  });

  it("reads the stored preference, tells the core and removes the key for system", async () => {
    const data = new Map([["mv.lang", "fr"]]);
    const store: KeyValueStore = {
      getItem: (k) => data.get(k) ?? null,
      setItem: (k, v) => void data.set(k, v),
      removeItem: (k) => void data.delete(k),
    };
    setSettingsStoreForTests(store);
    const calls: unknown[] = [];
    const invoke: Invoke = async (cmd, args) => {
      calls.push([cmd, args]);
      throw new Error("no core");
    };
    expect(initLanguage(invoke, ["sv-SE"])).toEqual({ lang: "sv", pref: "system" });
    expect(currentLang()).toBe("sv");
    setLanguagePref("en", invoke, ["sv-SE"]);
    expect(data.get("mv.lang")).toBe("en");
    expect(t("common.close")).toBe("Close");
    setLanguagePref("system", invoke, ["sv-SE"]);
    expect(data.has("mv.lang")).toBe(false);
    expect(languageState.value).toEqual({ lang: "sv", pref: "system" });
    await Promise.resolve();
    expect(calls).toEqual([
      ["set_menu_language", { lang: "sv" }],
      ["set_menu_language", { lang: "en" }],
      ["set_menu_language", { lang: "sv" }],
    ]);
  });

  it("a change of language waits for its table, the last change wins, a failed load changes nothing", async () => {
    const data = new Map<string, string>();
    setSettingsStoreForTests({
      getItem: (k) => data.get(k) ?? null,
      setItem: (k, v) => void data.set(k, v),
      removeItem: (k) => void data.delete(k),
    });
    const calls: unknown[] = [];
    const invoke: Invoke = async (cmd, args) => void calls.push([cmd, args]);
    let release!: () => void;
    resetTextsForTests({ sv: () => new Promise((resolve) => (release = () => resolve(sv))) });
    try {
      await loadTexts("en");
      initLanguage(invoke, ["en-US"]);
      const toSv = setLanguagePref("sv", invoke, ["en-US"]);
      expect([currentLang(), t("common.close"), data.has("mv.lang")]).toEqual(["en", "Close", false]);
      await setLanguagePref("system", invoke, ["en-US"]);
      release();
      await toSv;
      expect([currentLang(), languageState.value.pref, data.has("mv.lang")]).toEqual(["en", "system", false]);
      await setLanguagePref("sv", invoke, ["en-US"]);
      expect([currentLang(), t("common.close"), data.get("mv.lang")]).toEqual([
        "sv",
        sv["common.close"],
        "sv",
      ]);

      resetTextsForTests({ en: () => Promise.reject(new Error("chunk missing")) });
      await loadTexts("sv");
      await expect(setLanguagePref("en", invoke, ["sv-SE"])).rejects.toThrow("chunk missing");
      expect([currentLang(), languageState.value.pref, data.get("mv.lang")]).toEqual(["sv", "sv", "sv"]);
      await Promise.resolve();
      expect(calls).toEqual([
        ["set_menu_language", { lang: "en" }],
        ["set_menu_language", { lang: "sv" }],
      ]);
    } finally {
      resetTextsForTests();
      await Promise.all([loadTexts("sv"), loadTexts("en")]);
    }
  });

  it("formats dates for the language", () => {
    const at = new Date(2026, 2, 5, 9, 7).getTime();
    setCurrentLang("sv");
    expect(formatTimeOfDay(at)).toBe("09:07");
    expect(formatDateTime(at)).toContain("09:07");
    setCurrentLang("en");
    expect(formatDateTime(at)).toContain("Mar 5, 2026");
  });
});
