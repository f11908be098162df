import { signal } from "@preact/signals";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { lanesDoc, makeClip, makeSource } from "../document/testDocs";
import { setCurrentLang } from "../platform/i18n";
import { toast } from "../platform/toast";
import { ClipDialogs, formatText } from "./ClipDialogs";
import { clipDialog } from "./editMenus";
import type { Timeline } from "./timeline";

// The core refuses to show the file: the dialog's Reveal says why, translated.
vi.mock("../platform/bridge", () => ({ invoke: () => Promise.reject("err.sourceNotFound") }));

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

describe("the clip info dialog's Reveal", () => {
  it("says why the file manager could not show the file", async () => {
    setCurrentLang("en");
    toast.value = null;
    const doc = lanesDoc([[makeClip("a", { start: 0, dur: 2, src: 2 })]], {
      sources: { s1: makeSource("s1", "/media/take.wav", 2) },
    });
    const tl = { core: { doc: signal(doc) } } as unknown as Timeline;
    const host = document.createElement("div");
    document.body.appendChild(host);
    clipDialog.value = { kind: "info", clipId: "a" };
    await act(() => render(<ClipDialogs tl={tl} />, host));
    const reveal = host.querySelector(".modal-foot .btn:not(.accent)");
    await act(async () => {
      (reveal as HTMLButtonElement).click();
      await Promise.resolve();
    });
    await vi.waitFor(() =>
      expect(toast.value?.text).toBe(
        "Could not show it in the file manager: The audio for this clip isn't loaded. Relink the file and try again.",
      ),
    );
  });
});
