import { signal } from "@preact/signals";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { lanesDoc, makeClip, makeSource } from "../document/testDocs";
import { setCurrentLang } from "../platform/i18n";
import { ClipDialogs, formatText } from "./ClipDialogs";
import { clipDialog } from "./editMenus";
import type { Timeline } from "./timeline";

afterEach(() => {
  clipDialog.value = null;
  document.body.innerHTML = "";
});

describe("clip info format", () => {
  it("names channels and the rate with grouping", () => {
    expect(formatText(2, 48000)).toBe("2 channels · 48,000 Hz");
    expect(formatText(1, 44100)).toBe("1 channel · 44,100 Hz");
  });
});

describe("the clip info dialog", () => {
  // Start, clip length and source duration: whole seconds, h:mm:ss from an hour, else m:ss.
  it.each([
    [3725.9, 65, 59.99, ["1:02:05", "1:05", "0:59"]],
    [65, 3600, 7322.5, ["1:05", "1:00:00", "2:02:02"]],
    [0, 0.4, 0, ["0:00", "0:00", "0:00"]],
  ])("start %s, length %s, source %s", async (start, dur, src, shown) => {
    setCurrentLang("en");
    const doc = lanesDoc([[makeClip("a", { start, dur, src })]], {
      sources: { s1: makeSource("s1", "/media/take.wav", src) },
    });
    const tl = { core: { doc: signal(doc) } } as unknown as Timeline;
    const host = document.createElement("div");
    document.body.appendChild(host);
    clipDialog.value = { kind: "info", clipId: "a" };
    await act(() => render(<ClipDialogs tl={tl} />, host));
    const values = [...host.querySelectorAll("[data-testid=clip-info] dd")].map((d) => d.textContent);
    expect(values.slice(2, 5)).toEqual(shown);
  });
});
