import { beforeEach, describe, expect, it } from "vitest";
import type { SourceInfo } from "../../document/model";
import { setCurrentLang } from "../../platform/i18n";
import { brushCells, spectrogramPixels, spectrumColor } from "./spectral";
import { SpectralSession } from "./session";

beforeEach(() => setCurrentLang("en"));

describe("colours", () => {
  it.each([
    [0, [13, 10, 8]],
    [-1, [13, 10, 8]],
    [NaN, [13, 10, 8]],
    [0.3, [123, 89, 66]],
    [0.6, [232, 168, 124]],
    [0.8, [244, 209, 184]],
    [1, [255, 250, 244]],
  ])("%s is drawn as %j", (v, rgb) => {
    expect(spectrumColor(v)).toEqual(rgb);
  });

  it("puts the highest bin on the top row", () => {
    const px = spectrogramPixels({ width: 2, height: 2, data: [0, 1, 0.6, 0] });
    // Row 0 (top): column 0 bin 1 = 1, column 1 bin 1 = 0.
    expect(Array.from(px.slice(0, 8))).toEqual([255, 250, 244, 255, 13, 10, 8, 255]);
    expect(Array.from(px.slice(8, 16))).toEqual([13, 10, 8, 255, 232, 168, 124, 255]);
  });
});

describe("brush", () => {
  const rect = { left: 10, top: 20, width: 1000, height: 360 };

  it("at the top-left corner marks the 4 × 11 cells inside, the top row being the highest bin", () => {
    const cells = brushCells(10, 20, rect, 1000, 512);
    expect(cells).toHaveLength(44);
    expect(new Set(cells.map((c) => c.x))).toEqual(new Set([0, 1, 2, 3]));
    const first = cells.filter((c) => c.x === 0).map((c) => c.index);
    expect(first).toEqual([511, 510, 509, 508, 507, 506, 505, 504, 503, 502, 501]);
  });

  it("maps the pointer through the stretched surface and covers 7 × 21 cells inside", () => {
    const cells = brushCells(10 + 500, 20 + 180, rect, 100, 64);
    expect(cells).toHaveLength(7 * 21);
    expect(Math.min(...cells.map((c) => c.x))).toBe(47);
    expect(Math.max(...cells.map((c) => c.row))).toBe(42);
    expect(brushCells(0, 0, { ...rect, width: 0 }, 100, 64)).toEqual([]);
  });
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function session(
  spec: { width: number; height: number; data: number[] } | Error = { width: 4, height: 8, data: [] },
) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const placed: SourceInfo[] = [];
  let attenuation = deferred<SourceInfo>();
  const s = new SpectralSession(
    { trackId: "t", clipId: "c", sourceId: "s1", from: 2, to: 4, name: "Take" },
    {
      invoke: async <T>(cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        if (cmd === "spectrogram") {
          if (spec instanceof Error) throw spec.message;
          return spec as T;
        }
        if (cmd === "spectral_attenuate") return (await attenuation.promise) as T;
        return null as T;
      },
      place: (src) => placed.push(src),
      now: () => 1234,
    },
  );
  return {
    s,
    calls,
    placed,
    attenuation: () => attenuation,
    fresh: () => (attenuation = deferred<SourceInfo>()),
  };
}

const rect = { left: 0, top: 0, width: 4, height: 8 };
const repaired = {
  id: "repair-1",
  path: "/r.wav",
  durationSec: 9,
  channels: 1,
  sampleRate: 48000,
  peaks: [],
};

describe("spectral session", () => {
  it("loads the window, attenuates only painted cells and hands the result on", async () => {
    const f = session({ width: 10, height: 8, data: [] });
    await f.s.load();
    expect(f.calls[0]).toEqual({ cmd: "spectrogram", args: { req: { sourceId: "s1", from: 2, to: 4 } } });
    expect(f.s.loading.value).toBe(false);
    expect(f.s.canAttenuate()).toBe(false);
    f.s.paint(0, 0, { ...rect, width: 10 });
    expect(f.s.canAttenuate()).toBe(true);
    const run = f.s.attenuate();
    expect(f.s.running.value).toBe(true);
    expect(f.s.canAttenuate()).toBe(false);
    f.attenuation().resolve(repaired);
    await run;
    const req = f.calls[1]!.args.req as Record<string, unknown>;
    expect(req).toMatchObject({
      sourceId: "s1",
      from: 2,
      to: 4,
      maskWidth: 10,
      maskHeight: 8,
      attenDb: -48,
      jobId: "sp-1234",
    });
    // Columns 0..3 with all of their bins; the brush reaches no further.
    expect(req.mask).toEqual([...new Array<number>(32).fill(1), ...new Array<number>(48).fill(0)]);
    expect(f.placed).toEqual([repaired]);
    expect(f.s.running.value).toBe(false);
  });

  it("clearing after painting disables the attenuation again", async () => {
    const f = session();
    await f.s.load();
    f.s.paint(2, 4, rect);
    f.s.clear();
    expect(f.s.canAttenuate()).toBe(false);
    expect(Array.from(f.s.mask).every((b) => b === 0)).toBe(true);
  });

  it("cancelling shows no error and leaves the clip alone", async () => {
    const f = session();
    await f.s.load();
    f.s.paint(2, 4, rect);
    const run = f.s.attenuate();
    f.s.cancel();
    f.attenuation().reject("repair task: cancelled");
    await run;
    expect(f.calls.map((c) => c.cmd)).toEqual(["spectrogram", "spectral_attenuate", "cancel_job"]);
    expect(f.calls.find((c) => c.cmd === "cancel_job")!.args).toEqual({ jobId: "sp-1234" });
    expect(f.s.error.value).toBeNull();
    expect(f.placed).toEqual([]);
    expect(f.s.running.value).toBe(false);
  });

  it("closing mid-attenuation cancels it and a late answer changes nothing", async () => {
    const f = session();
    await f.s.load();
    f.s.paint(2, 4, rect);
    const run = f.s.attenuate();
    f.s.close();
    f.attenuation().resolve(repaired);
    await run;
    expect(f.calls.some((c) => c.cmd === "cancel_job")).toBe(true);
    expect(f.placed).toEqual([]);
  });

  it("shows a failure with its text, and a too-short window", async () => {
    const f = session();
    await f.s.load();
    f.s.paint(2, 4, rect);
    const run = f.s.attenuate();
    f.attenuation().reject("err.sourceNotFound");
    await run;
    expect(f.s.error.value).toMatch(/^Spectral analysis failed \(.+\)$/);
    f.fresh();
    const refused = f.s.attenuate();
    f.attenuation().reject("err.notEnoughMemory need=8.5 free=5.1");
    await refused;
    expect(f.s.error.value).toBe(
      "Spectral analysis failed (Not enough memory for this: it needs 8.5 GB and 5.1 GB is free. Close other programs or work on a shorter part, then try again.)",
    );
    expect(f.placed).toEqual([]);
    const short = session({ width: 0, height: 512, data: [] });
    await short.s.load();
    expect(short.s.tooShort.value).toBe(true);
    const broken = session(new Error("spectrogram task failed: x"));
    await broken.s.load();
    expect(broken.s.error.value).toBe("Spectral analysis failed (spectrogram task failed: x)");
  });
});
