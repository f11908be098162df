// The fuzz harness of the session reader, run by Node through vite-node:
//   FUZZ_SECONDS=60 FUZZ_OUT=<folder> node_modules/.bin/vite-node fuzz/sessionReader.fuzz.ts
// Mutates the kept sessions of fuzz/corpus/session (see harness.ts). Node has no XML parser of
// its own: the reader parses with jsdom's, as it does in the page tests.
import { join } from "node:path";
import { JSDOM } from "jsdom";
import { mutateSession, sessionReaderFault } from "../src/project/sesx/readerFuzz";
import { runHarness } from "./harness";

globalThis.DOMParser = new JSDOM().window.DOMParser;

runHarness({
  name: "session",
  corpusDir: join(import.meta.dirname ?? "fuzz", "corpus", "session"),
  ext: ".sesx",
  mutate: mutateSession,
  fault: sessionReaderFault,
});
