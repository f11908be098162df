import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { dialogHost } from "../../app/testDialogs";
import SesxImportDialog, { SesxOutsideDialog } from "./SesxImportDialog";
import { importSesx } from "./importer";

let container: HTMLElement;

const SESSION =
  `<sesx><session sampleRate="44100"><tracks><audioTrack>` +
  `<audioClip id="1" fileID="a" endPoint="44100" sourceOutPoint="88200" lockedInTime="true"/>` +
  `<audioClip id="2" fileID="gone" endPoint="44100"/></audioTrack></tracks></session>` +
  `<files><file id="a" absolutePath="/m/a.wav"/></files></sesx>`;
const CLEAN = `<sesx><session sampleRate="48000"><tracks><audioTrack/></tracks></session></sesx>`;

function show(text: string, name?: string) {
  const { project, report } = importSesx(text, "/s/Show.sesx");
  const onOpen = vi.fn();
  const onCancel = vi.fn();
  act(() => {
    render(
      <SesxImportDialog
        name={name ?? project.name}
        path="/s/Show.sesx"
        report={report}
        onOpen={onOpen}
        onCancel={onCancel}
      />,
      container,
    );
  });
  return { onOpen, onCancel };
}

const q = (sel: string) => container.querySelector<HTMLElement>(sel)!;
const key = (el: HTMLElement, k: string) =>
  act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));

dialogHost((el) => (container = el));

describe("the session report", () => {
  it("shows the figures, the session line and the warnings that apply", () => {
    show(SESSION);
    expect(q(".sesx-hint").textContent).toBe(
      "Show can continue as a new Morvane project. Review what will carry over before opening the session.",
    );
    expect([...container.querySelectorAll(".sesx-figure")].map((f) => f.textContent)).toEqual([
      "1tracks",
      "1clips",
      "1source files",
      "0volume points",
      "0fades",
      "0groups",
    ]);
    expect(q(".sesx-preserved").textContent).toContain(
      "Session: 44,100 Hz · 0 muted · 1 locked · 0 looped clips.",
    );
    expect([...container.querySelectorAll(".sesx-warnings li")].map((li) => li.textContent)).toEqual([
      "1 clips appear time-stretched; they will open at their original speed.",
      "1 clips refer to files the session doesn't list; they open as placeholders.",
    ]);
    expect(container.querySelector(".sesx-clean")).toBeNull();
  });

  it("shows the clean line and speaks of the file when the project has no name", () => {
    show(CLEAN, "");
    expect(container.querySelector(".sesx-warnings")).toBeNull();
    expect(q(".sesx-clean").textContent).toBe(
      "No incompatible active effects or clip properties were found.",
    );
    expect(q(".sesx-hint").textContent).toMatch(/^Show\.sesx can continue/);
  });

  it("opens with Enter or the accent button and cancels with Escape, Cancel or the backdrop", () => {
    const a = show(CLEAN);
    expect(document.activeElement).toBe(q('[data-action="open"]'));
    key(q(".modal-body"), "Enter");
    act(() => q('[data-action="open"]').click());
    expect(a.onOpen).toHaveBeenCalledTimes(2);
    // Enter on the focused Cancel button presses Cancel, not Open.
    key(q('[data-action="cancel"]'), "Enter");
    expect(a.onOpen).toHaveBeenCalledTimes(2);
    key(q(".sesx-modal"), "Escape");
    act(() => q('[data-action="cancel"]').click());
    act(() => void q(".modal-backdrop").dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(a.onCancel).toHaveBeenCalledTimes(3);
  });
});

describe("files outside the session's folder", () => {
  const files = Array.from({ length: 14 }, (_, i) => `/home/u/Music/take-${i + 1}.wav`);

  it("are listed in the report, the first twelve by name", () => {
    const { report } = importSesx(CLEAN, "/s/Show.sesx");
    act(() => {
      render(
        <SesxImportDialog
          name="Show"
          path="/s/Show.sesx"
          report={{ ...report, outsideFiles: files }}
          onOpen={vi.fn()}
          onCancel={vi.fn()}
        />,
        container,
      );
    });
    expect(q(".sesx-outside h3").textContent).toBe("14 files outside the session's folder");
    const items = [...container.querySelectorAll(".sesx-outside li")].map((li) => li.textContent);
    expect(items).toEqual([...files.slice(0, 12), "… and 2 more"]);
    expect(q(".sesx-outside p").textContent).toBe("You will be asked before they are imported.");
  });

  it("are not mentioned when there are none", () => {
    show(CLEAN);
    expect(container.querySelector(".sesx-outside")).toBeNull();
  });

  it("are imported only with the Import button; the focus, Escape and the backdrop leave them out", () => {
    const onImport = vi.fn();
    const onSkip = vi.fn();
    act(() => {
      render(<SesxOutsideDialog files={files.slice(0, 2)} onImport={onImport} onSkip={onSkip} />, container);
    });
    expect(q("h2").textContent).toBe("Import files from outside the session's folder?");
    expect(q(".sesx-hint").textContent).toMatch(/^This session uses 2 audio files outside its own folder\./);
    expect(document.activeElement).toBe(q('[data-action="skip"]'));
    key(q(".sesx-modal"), "Escape");
    act(() => q('[data-action="skip"]').click());
    act(() => void q(".modal-backdrop").dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect([onSkip.mock.calls.length, onImport.mock.calls.length]).toEqual([3, 0]);
    act(() => q('[data-action="import"]').click());
    expect(onImport).toHaveBeenCalledTimes(1);
  });

  it("takes Escape pressed in the same task that shows it, before any effect or frame has run", () => {
    const onSkip = vi.fn();
    // Outside act: only what runs while the card is put on screen has happened.
    render(<SesxOutsideDialog files={files.slice(0, 1)} onImport={vi.fn()} onSkip={onSkip} />, container);
    const focused = document.activeElement as HTMLElement;
    expect(focused).toBe(q('[data-action="skip"]'));
    focused.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(onSkip).toHaveBeenCalledTimes(1);
    act(() => render(null, container));
  });
});
