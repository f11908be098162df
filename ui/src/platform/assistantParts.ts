// Parts of the live page the assistant tools read, handed in by the views that own them: the
// import flow's placement of files and the transport's playhead. Each answers the function that
// takes it away again.

/** Places files on the timeline as the import flow does; answers the new clips' ids. */
export type ImportFiles = (paths: string[], trackId?: string, start?: number) => Promise<string[]>;

let importFiles: ImportFiles | null = null;
let playhead: () => number = () => 0;

export function provideAssistantImport(fn: ImportFiles): () => void {
  importFiles = fn;
  return () => {
    if (importFiles === fn) importFiles = null;
  };
}

export function provideAssistantPlayhead(fn: () => number): () => void {
  playhead = fn;
  return () => {
    if (playhead === fn) playhead = () => 0;
  };
}

export function assistantImport(): ImportFiles | null {
  return importFiles;
}

export function assistantPlayhead(): number {
  return playhead();
}
