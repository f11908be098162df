// What the repair tools read of other views: the timeline's clip selection and the transcript's
// source. The views hand them in when they are made and take them back when they go; until then
// a tool works on the first track and no transcript follows.

let selection: () => readonly string[] = () => [];
let choose: (ids: string[]) => void = () => {};
let transcript: { get(): string | null; set(id: string): void } | null = null;

/**
 * The timeline's ordered clip selection, and how a tool selects the clips it made; answers the
 * function that takes them away.
 */
export function setToolSelection(get: () => readonly string[], set?: (ids: string[]) => void): () => void {
  selection = get;
  const mine = set ?? (() => {});
  choose = mine;
  return () => {
    if (selection === get) selection = () => [];
    if (choose === mine) choose = () => {};
  };
}

export function toolSelection(): readonly string[] {
  return selection();
}

export function selectToolClips(ids: string[]): void {
  choose(ids);
}

/** The transcript's source, which follows a clip switched to a new source. */
export function setTranscriptAccess(access: { get(): string | null; set(id: string): void }): () => void {
  transcript = access;
  return () => {
    if (transcript === access) transcript = null;
  };
}

export function transcriptSource(): string | null {
  return transcript?.get() ?? null;
}

export function setTranscriptSource(id: string): void {
  transcript?.set(id);
}
