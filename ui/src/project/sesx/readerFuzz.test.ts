import { describe, expect, it } from "vitest";
import { randomSource } from "../readerFuzz";
import { mutateSession, sessionReaderFault } from "./readerFuzz";

// Every kept session: the seeds of the fuzz harness, the hostile ones and the inputs that once
// found a fault.
const kept = import.meta.glob("../../../fuzz/corpus/session/*", {
  query: "?raw",
  import: "default",
  eager: true,
});

describe("the session reader under damaged and hostile sessions", () => {
  it("keeps sessions to replay", () => {
    expect(Object.keys(kept).length).toBeGreaterThan(0);
  });

  it.each(Object.entries(kept))("%s is read or refused, never faults", (_name, text) => {
    expect(sessionReaderFault(text as string)).toBeUndefined();
  });

  it("counts a reader's other errors as faults", () => {
    // The refusal is an answer; anything else the reader throws is a fault.
    expect(sessionReaderFault("<sesx/>")).toBeUndefined();
    expect(sessionReaderFault(null as unknown as string)).toMatch(/^importSesx threw/);
  });

  it("mutations are repeatable from their seed", () => {
    const text = Object.values(kept)[0] as string;
    const a = randomSource(11);
    const b = randomSource(11);
    const run = (rng: () => number) => [1, 2, 3, 4].reduce((t) => mutateSession(t, rng), text);
    expect(run(a)).toEqual(run(b));
  });
});
