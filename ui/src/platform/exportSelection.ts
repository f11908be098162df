// The time selection the export of a selection reads. The timeline hands it in when it is made
// and takes it back when it goes; until then there is none.

/** A time range on the timeline, seconds. */
export interface ExportRange {
  from: number;
  to: number;
}

let get: () => ExportRange | null = () => null;

/** The timeline's time selection; answers the function that takes it away. */
export function setExportSelection(f: () => ExportRange | null): () => void {
  get = f;
  return () => {
    if (get === f) get = () => null;
  };
}

export function exportSelection(): ExportRange | null {
  return get();
}
