import { afterEach, describe, expect, it, vi } from "vitest";
import { hasCommand, resetRegistryForTests } from "../commands/registry";
import { VOCABULARY } from "../commands/vocabulary";
import { PageCore, freshProject } from "../document/store";
import { setTransport } from "./bridge";
import { DEFERRED_COMMANDS, deferParts } from "./deferred";
import { startDeferredParts } from "./deferredParts";
import { resetSlotsForTests } from "./slots";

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
  it("register exactly the command ids that are listed before they load", () => {
    const restore = setTransport({ post: async () => "1null" });
    const stop = startDeferredParts(makeCore());
    const registered = Object.keys(VOCABULARY).filter((id) => hasCommand(id));
    expect(registered.sort()).toEqual([...DEFERRED_COMMANDS].sort());
    stop();
    expect(DEFERRED_COMMANDS.filter((id) => hasCommand(id))).toEqual([]);
    restore();
  });

  it("start once, not at all after a stop, and a failed import is tried again", async () => {
    const started = vi.fn(() => () => {});
    let fail = true;
    const importParts = vi.fn(async () => {
      if (fail) throw new Error("chunk missing");
      return { startDeferredParts: started };
    });
    const parts = deferParts(makeCore(), importParts);
    expect(DEFERRED_COMMANDS.every((id) => hasCommand(id))).toBe(true);
    await expect(parts.load()).rejects.toThrow("chunk missing");
    fail = false;
    await Promise.all([parts.load(), parts.load()]);
    expect(importParts).toHaveBeenCalledTimes(2);
    expect(started).toHaveBeenCalledTimes(1);
    parts.stop();
    expect(DEFERRED_COMMANDS.some((id) => hasCommand(id))).toBe(false);

    const late = deferParts(makeCore(), async () => ({ startDeferredParts: started }));
    const loading = late.load();
    late.stop();
    await loading;
    expect(started).toHaveBeenCalledTimes(1);
  });
});
