import { afterEach, describe, expect, it, vi } from "vitest";
import { hasCommand, resetRegistryForTests } from "../platform/commandRegistry";
import { VOCABULARY } from "../commands/vocabulary";
import { PageCore, freshProject } from "../document/store";
import { setTransport } from "../platform/bridge";
import { DEFERRED_COMMANDS, EDITOR_COMMANDS, deferParts, type StartParts } from "./deferred";
import { startDeferredParts } from "./deferredParts";
import { startEditorParts } from "./editorParts";
import { provideAreaServices } from "./services";
import { resetSlotsForTests } from "../platform/slots";

const makeCore = () =>
  new PageCore({
    invoke: async () => null,
    initial: freshProject(),
    requestFrame: () => 0,
    cancelFrame: () => {},
  });

afterEach(() => {
  resetRegistryForTests();
  resetSlotsForTests();
});

describe("the parts that load after the first frame", () => {
  it.each([
    ["the editor's areas", EDITOR_COMMANDS, startEditorParts],
    // They start after the editor's areas, whose services they use.
    [
      "the deferred parts",
      DEFERRED_COMMANDS,
      (core) => {
        const services = provideAreaServices();
        const stop = startDeferredParts(core);
        return () => {
          stop();
          services();
        };
      },
    ],
  ] as [string, readonly string[], StartParts][])(
    "%s register exactly the command ids that are listed before they load",
    (_, ids, start) => {
      const restore = setTransport({ post: async () => "1null" });
      const stop = start(makeCore());
      const registered = Object.keys(VOCABULARY).filter((id) => hasCommand(id));
      expect(registered.sort()).toEqual([...ids].sort());
      stop();
      expect(ids.filter((id) => hasCommand(id))).toEqual([]);
      restore();
    },
  );

  it("start once, not at all after a stop, and a failed import is tried again", async () => {
    const started = vi.fn(() => () => {});
    let fail = true;
    const importParts = vi.fn(async () => {
      if (fail) throw new Error("chunk missing");
      return started;
    });
    const parts = deferParts(makeCore(), DEFERRED_COMMANDS, importParts);
    expect(DEFERRED_COMMANDS.every((id) => hasCommand(id))).toBe(true);
    await expect(parts.load()).rejects.toThrow("chunk missing");
    fail = false;
    await Promise.all([parts.load(), parts.load()]);
    expect(importParts).toHaveBeenCalledTimes(2);
    expect(started).toHaveBeenCalledTimes(1);
    parts.stop();
    expect(DEFERRED_COMMANDS.some((id) => hasCommand(id))).toBe(false);

    const late = deferParts(makeCore(), DEFERRED_COMMANDS, async () => started);
    const loading = late.load();
    late.stop();
    await loading;
    expect(started).toHaveBeenCalledTimes(1);
  });
});
