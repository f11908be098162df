// The loop shared by the page's fuzz harnesses: mutates kept inputs for FUZZ_SECONDS; an input
// that makes a reader fault is written to FUZZ_OUT and the run ends with status 1. Keep such an
// input in the harness's corpus folder once the fault is mended: the page tests replay every
// kept input.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { randomSource } from "../src/project/readerFuzz";

export interface Harness {
  /** Name in messages and in the names of fault files. */
  name: string;
  corpusDir: string;
  /** Extension of fault files, with its dot. */
  ext: string;
  mutate(text: string, rng: () => number): string;
  /** A description of the fault the input causes, or nothing. */
  fault(text: string): string | undefined;
}

export function runHarness(h: Harness): never {
  const seconds = Number(process.env.FUZZ_SECONDS ?? "60");
  const out = process.env.FUZZ_OUT ?? "fuzz-crashes";
  const seed = Number(process.env.FUZZ_SEED ?? Date.now() % 1_000_000);
  const seeds = readdirSync(h.corpusDir).map((n) => readFileSync(join(h.corpusDir, n), "utf8"));
  const rng = randomSource(seed);
  const end = Date.now() + seconds * 1000;
  let runs = 0;
  let faults = 0;
  while (Date.now() < end) {
    let text = seeds[Math.floor(rng() * seeds.length)] as string;
    const steps = 1 + Math.floor(rng() * 4);
    for (let i = 0; i < steps; i++) text = h.mutate(text, rng);
    runs += 1;
    const found = h.fault(text);
    if (found) {
      faults += 1;
      mkdirSync(out, { recursive: true });
      const file = join(out, `${h.name}-fault-${seed}-${runs}${h.ext}`);
      writeFileSync(file, text);
      console.log(`fault: ${found}\n  input: ${file}`);
      if (faults >= 5) break;
    }
  }
  console.log(`${h.name} reader: ${runs} inputs in ${seconds} s (seed ${seed}), ${faults} faults`);
  process.exit(faults > 0 ? 1 : 0);
}
