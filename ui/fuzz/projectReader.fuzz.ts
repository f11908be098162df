// The fuzz harness of the page's project readers, run by Node through vite-node:
//   FUZZ_SECONDS=60 FUZZ_OUT=<folder> node_modules/.bin/vite-node fuzz/projectReader.fuzz.ts
// Mutates the kept inputs of fuzz/corpus/project (see harness.ts).
import { join } from "node:path";
import { mutate, readerFault } from "../src/project/readerFuzz";
import { runHarness } from "./harness";

runHarness({
  name: "project",
  corpusDir: join(import.meta.dirname ?? "fuzz", "corpus", "project"),
  ext: ".morvn",
  mutate,
  fault: readerFault,
});
