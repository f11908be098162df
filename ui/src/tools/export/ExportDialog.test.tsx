import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { dialogHost } from "../../app/testDialogs";
import ExportDialog, { type ExportDialogProps } from "./ExportDialog";
import { setCurrentLang } from "../../platform/i18n";
import ExportReport from "./ExportReport";
import { DEFAULT_PRESET, type ExportSettings } from "./preset";
import type { ExportAnswer } from "./request";

let container: HTMLElement;

function show(over: Partial<ExportDialogProps> = {}) {
  const onConfirm = vi.fn<(s: ExportSettings) => void>();
  const onClose = vi.fn();
  act(() => {
    render(
      <ExportDialog
        initial={{ ...DEFAULT_PRESET }}
        selection={null}
        initialScope="whole"
        hasChapters={false}
        onClose={onClose}
        onConfirm={onConfirm}
        {...over}
      />,
      container,
    );
  });
  return { onConfirm, onClose };
}

const q = (sel: string) => container.querySelector<HTMLElement>(sel);
const click = (sel: string) => act(() => q(sel)!.click());
const pressed = (group: string) =>
  [...container.querySelectorAll<HTMLElement>(`[aria-label="${group}"] [aria-pressed="true"]`)].map(
    (b) => b.textContent,
  );

dialogHost((el) => (container = el));

describe("the export dialog", () => {
  it("opens on podcast with the advanced settings closed and no scope without a selection", () => {
    show();
    expect(q(".export-preset.on")?.dataset.preset).toBe("podcast");
    expect(q("details.export-advanced")?.hasAttribute("open")).toBe(false);
    expect(container.textContent).not.toContain("Scope");
    expect(container.textContent).not.toContain("Chapters file");
    expect(container.textContent).not.toContain("Velquist");
    expect(pressed("Format")).toEqual(["AAC"]);
  });

  it.each([
    ["en", "Sample rate", ["44.1 kHz", "48 kHz"]],
    ["sv", "Samplingsfrekvens", ["44,1 kHz", "48 kHz"]],
  ] as const)("names the sample rates with the decimal sign of %s", (lang, group, want) => {
    setCurrentLang(lang);
    try {
      show();
      const labels = [...container.querySelectorAll<HTMLElement>(`[aria-label="${group}"] button`)].map(
        (b) => b.textContent,
      );
      expect(labels).toEqual(want);
    } finally {
      setCurrentLang("en");
    }
  });

  it("music hides normalize and limiter behind the master switch; raw hides enhance", () => {
    const { onConfirm } = show();
    click('[data-preset="music"]');
    expect(pressed("Format")).toEqual(["WAV"]);
    expect(pressed("Target (LUFS)")).toEqual(["−14 (streaming)"]);
    expect(container.textContent).toContain("Masters the mix");
    click('[data-preset="raw"]');
    expect(container.textContent).not.toContain("Enhance the audio");
    expect(pressed("Bit depth")).toEqual(["32-bit float"]);
    // FLAC after raw: 24-bit.
    click('[aria-label="Format"] [data-value="FLAC"]');
    expect(pressed("Bit depth")).toEqual(["24-bit"]);
    click('[data-action="confirm"]');
    expect(onConfirm).toHaveBeenCalledWith({
      ...DEFAULT_PRESET,
      format: "FLAC",
      bitDepth: 24,
      normalize: false,
      limiter: false,
      targetLufs: -14, // kept from "music"
      exportRange: null,
    });
  });

  it("exports the selection when that scope is chosen", () => {
    const { onConfirm } = show({
      selection: { from: 12.4, to: 47.6 },
      initialScope: "selection",
      hasChapters: true,
    });
    expect(container.textContent).toContain("Exports only 0:12–0:47 (times restart from 0).");
    const chapters = container.querySelector<HTMLInputElement>('input[aria-label="Chapters file"]')!;
    act(() => chapters.click());
    click('[data-action="confirm"]');
    expect(onConfirm.mock.calls[0]![0]).toMatchObject({
      exportRange: { from: 12.4, to: 47.6 },
      writeChapters: false,
    });
  });

  it("Enter confirms outside a selector, Escape and a press outside close", () => {
    const { onConfirm, onClose } = show();
    const body = q(".modal-body")!;
    act(() => {
      q('[aria-label="Format"] [data-value="WAV"]')!.dispatchEvent(
        new KeyboardEvent("keydown", { key: "Enter", bubbles: true }),
      );
    });
    expect(onConfirm).not.toHaveBeenCalled();
    act(() => {
      body.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    expect(onConfirm).toHaveBeenCalledTimes(1);
    act(() => {
      q(".modal-card")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(onClose).toHaveBeenCalledTimes(1);
    act(() => {
      q(".modal-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("the export report", () => {
  const answer: ExportAnswer = {
    path: "/out/a.m4a",
    format: "AAC",
    sampleRate: 48000,
    bitDepth: null,
    bitrate: 192,
    durationSec: 62,
    targetLufs: -16,
    measuredLufs: -20,
    estimatedOutputLufs: -16,
    truePeakDbtp: -1.2,
    appliedGainDb: 4,
    limiter: true,
    chapters: 2,
    chaptersWritten: false,
    chaptersText: "x",
    reportTextPath: null,
    reportJsonPath: null,
    samplePeakDbfs: -3,
    clippedSamples: 0,
  };

  it("shows the rows and offers saving the chapters and the file manager", () => {
    const onSave = vi.fn();
    const onReveal = vi.fn();
    act(() => {
      render(
        <ExportReport answer={answer} onClose={() => {}} onReveal={onReveal} onSaveChapters={onSave} />,
        container,
      );
    });
    expect(q(".export-report-modal")).not.toBeNull();
    expect(q('[data-field="app.fieldLoudness"] dd')?.textContent).toBe("-16.0 LUFS (target -16)");
    click('[data-action="save-chapters"]');
    expect(onSave).toHaveBeenCalledWith(answer);
    click('[data-action="reveal"]');
    expect(onReveal).toHaveBeenCalledWith("/out/a.m4a");
  });
});
