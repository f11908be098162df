import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { CrashBoundary } from "./crash";
import { trapFocus } from "./focusTrap";
import { signal } from "@preact/signals";
import { languageState, loadTexts, setCurrentLang, setLanguagePref, t } from "./i18n";
import { setSettingsStoreForTests } from "./settings";

afterEach(() => {
  document.body.innerHTML = "";
});

function Broken(): null {
  throw new Error("boom");
}

describe("the crash boundary", () => {
  it("replaces the page with the crash screen and reports the error once", async () => {
    setCurrentLang("en");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const container = document.createElement("div");
    document.body.appendChild(container);
    await act(() =>
      render(
        <CrashBoundary>
          <Broken />
        </CrashBoundary>,
        container,
      ),
    );
    expect(container.querySelector(".crash-card h1")?.textContent).toBe("Something went wrong");
    expect(errors.mock.calls.filter((c) => c[0] === "[morvane] render error")).toHaveLength(1);
    render(null, container);
    errors.mockRestore();
  });
});

describe("the focus trap", () => {
  const tab = (shiftKey = false) => {
    const e = new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true });
    (document.activeElement ?? document.body).dispatchEvent(e);
    return e;
  };

  it("focuses the first element, wraps both ways, also from outside, and gives the focus back", () => {
    document.body.innerHTML = `<button id="opener">open</button><div id="card"><button id="a">a</button><input id="h" type="hidden"><button id="d" disabled>d</button><input id="b"></div><button id="out">out</button>`;
    const opener = document.getElementById("opener")!;
    opener.focus();
    const release = trapFocus(document.getElementById("card")!, { isVisible: () => true });
    expect(document.activeElement?.id).toBe("a");
    expect(tab(true).defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe("b");
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe("a");
    document.getElementById("out")!.focus();
    tab();
    expect(document.activeElement?.id).toBe("a");
    release();
    expect(document.activeElement?.id).toBe("opener");
  });

  it("with nothing focusable the card takes the focus and Tab does nothing", () => {
    document.body.innerHTML = `<div id="card"><p>text</p></div>`;
    const card = document.getElementById("card")!;
    const release = trapFocus(card, { isVisible: () => true });
    expect(document.activeElement).toBe(card);
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(card);
    release();
  });
});

describe("a change of language", () => {
  it("redraws views that draw only from signals, which their parent's redraw skips", async () => {
    const store = new Map<string, string>();
    setSettingsStoreForTests({
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    } as never);
    await Promise.all([loadTexts("sv"), loadTexts("en")]);
    await setLanguagePref("en");
    const count = signal(2);
    // A view of signals only, under a parent that never redraws.
    const Bar = () => <span id="bar">{`${t("music.analyzeTempo")} ${count.value}`}</span>;
    const container = document.createElement("div");
    document.body.appendChild(container);
    await act(() => render(<Bar />, container));
    const shown = () => container.querySelector("#bar")?.textContent;
    expect(shown()).toBe("Find tempo 2");
    for (const [lang, want] of [
      ["sv", "Hitta tempo 2"],
      ["en", "Find tempo 2"],
    ] as const) {
      await act(() => setLanguagePref(lang));
      expect(languageState.peek().lang).toBe(lang);
      expect(shown()).toBe(want);
    }
    render(null, container);
    setSettingsStoreForTests(undefined);
  });
});
