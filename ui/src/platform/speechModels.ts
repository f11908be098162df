// The catalogue of speech models, asked for once when the page starts. Until it answers (or when
// it fails) the settings dialog shows no recommendation and no size.

import { signal } from "@preact/signals";
import type { Invoke } from "./invokeType";

export interface SpeechModel {
  id: string;
  lang: string;
  tier: string;
  approxMb: number;
  recommended: boolean;
  present: boolean;
}

export const speechModels = signal<readonly SpeechModel[] | null>(null);

function isModel(v: unknown): v is SpeechModel {
  if (typeof v !== "object" || v === null) return false;
  const m = v as Record<string, unknown>;
  return typeof m.id === "string" && typeof m.lang === "string" && typeof m.tier === "string";
}

export function loadSpeechModels(invoke: Invoke): void {
  try {
    invoke("whisper_models").then(
      (list) => {
        if (Array.isArray(list)) {
          speechModels.value = list.filter(isModel).map((m) => ({
            ...m,
            approxMb: typeof m.approxMb === "number" ? m.approxMb : 0,
            recommended: m.recommended === true,
            present: m.present === true,
          }));
        }
      },
      () => undefined,
    );
  } catch {
    // No catalogue: the dialog shows the tiers without hints.
  }
}

export function modelFor(
  models: readonly SpeechModel[] | null,
  lang: string,
  tier: string,
): SpeechModel | undefined {
  return models?.find((m) => m.lang === lang && m.tier === tier);
}
