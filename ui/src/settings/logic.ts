// What the settings dialog shows, apart from drawing it: the microphone list, the transcription
// quality hint, and the assistant section's lines.

import { errorText, failureText, t } from "../platform/i18n";
import { modelFor, type SpeechModel } from "../platform/speechModels";

export interface Option {
  value: string;
  label: string;
}

/**
 * The microphone choices: the system default (value ""), the stored device when it is not
 * connected, then every connected device.
 */
/** What to show when the sound settings could not be opened. */
export function micSettingsFailure(e: unknown): string {
  return failureText(e) === "rec.noSoundSettings" ? t("rec.noSoundSettings") : errorText(e);
}

export function micOptions(stored: string | null, connected: readonly string[]): Option[] {
  const out: Option[] = [{ value: "", label: t("settings.systemDefault") }];
  if (stored !== null && !connected.includes(stored)) {
    out.push({ value: stored, label: t("settings.micNotConnected", { name: stored }) });
  }
  for (const name of connected) out.push({ value: name, label: name });
  return out;
}

export function tierLabel(
  models: readonly SpeechModel[] | null,
  lang: string,
  tier: string,
  key: string,
): string {
  const m = modelFor(models, lang, tier);
  return m?.recommended ? `${t(key)} ★` : t(key);
}

export function qualityHint(models: readonly SpeechModel[] | null, lang: string, tier: string): string {
  const m = modelFor(models, lang, tier);
  let text = t("settings.qualityHint");
  if (m) {
    text += ` · ~${m.approxMb} MB`;
    if (m.present) text += ` · ${t("settings.modelDownloaded")}`;
  }
  return text;
}

export interface McpStatus {
  enabled?: boolean;
  state?: string;
  port?: number;
  canInstall?: boolean;
  temporaryLocation?: boolean;
  helperPath?: string;
}

export interface ClientState {
  id: string;
  detected?: boolean;
  configured?: boolean;
  current?: boolean;
}

export const AI_CLIENTS: readonly [string, string][] = [
  ["claude-desktop", "Claude"],
  ["claude-code", "Claude Code"],
  ["codex", "Codex"],
  ["cursor", "Cursor"],
];

export function aiStateLine(s: McpStatus): string {
  if (!s.enabled) return t("ai.stateOff");
  const port = s.port ?? "";
  switch (s.state) {
    case "listening":
      return t("ai.stateListening", { port });
    case "portInUse":
      return t("ai.statePortInUse", { port });
    case "error":
      return t("ai.stateError");
    default:
      return t("ai.stateStarting");
  }
}

/** The command line for Claude Code, with the helper path single-quoted for any shell. */
export function claudeCodeLine(helperPath: string): string {
  const quoted = `'${helperPath.replace(/'/g, `'\\''`)}'`;
  return `claude mcp add --scope user morvane -- ${quoted} mcp`;
}

/** A client row: "connected" text, or a button with its text and whether it is enabled. */
export function clientRow(id: string, state: ClientState | undefined, busy: boolean) {
  if (state?.configured && state.current) return { connected: true as const };
  const detected = state?.detected === true;
  const text = id === "claude-desktop" ? t("ai.addToClaude") : detected ? t("ai.add") : t("ai.notFound");
  return { connected: false as const, text, enabled: !busy && detected, accent: id === "claude-desktop" };
}

export function installMessage(answer: unknown, client: string): string {
  const results = (answer as { results?: unknown })?.results;
  if (!Array.isArray(results) || results.length === 0) return t("ai.errGeneric");
  const all = results.every((r) => (r as { ok?: unknown })?.ok === true);
  if (!all) return t("ai.errGeneric");
  const restart = results.some((r) => (r as { restartNeeded?: unknown })?.restartNeeded === true);
  return t(restart ? "ai.addedRestart" : "ai.added", { client });
}

export function installFailure(e: unknown): string {
  return e === "mcpErr.temporaryLocation" ? t("ai.moveFirst") : t("ai.errGeneric");
}
