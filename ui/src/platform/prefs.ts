// The page's preferences as signals: read once when the page starts, written back whenever they
// change (and once right after start, so the store holds the values in force). Snapping, ripple
// editing and the nudge step are not stored and start with their defaults every time. Views read
// and set these signals; the settings dialog is one view of them.

import { effect, signal, type Signal } from "@preact/signals";
import {
  CHOICES,
  SNAP_CATS_DEFAULT,
  SWITCHES,
  WAVE_SCALE_DEFAULT,
  readChoice,
  readMicDevice,
  readSnapCats,
  readSwitch,
  readTheme,
  readTranscribeLang,
  readWaveScale,
  writeChoice,
  writeMicDevice,
  writeSnapCats,
  writeSwitch,
  writeTheme,
  writeTranscribeLang,
  writeWaveScale,
  type SnapCats,
  type SwitchSetting,
} from "./settings";

type Choice<K extends keyof typeof CHOICES> = (typeof CHOICES)[K]["values"][number];

export const NUDGE_STEPS_MS = [5, 10, 25, 50] as const;

export const prefs = {
  theme: signal("skymning"),
  snap: signal(true),
  snapCats: signal<SnapCats>({ ...SNAP_CATS_DEFAULT }),
  ripple: signal(false),
  autoCrossfade: signal(true),
  crossfadeOnTrim: signal(false),
  filledWave: signal(true),
  stereoWave: signal(false),
  followMode: signal<Choice<"followMode">>("page"),
  scrub: signal(true),
  returnOnStop: signal(true),
  recordMode: signal(false),
  volMode: signal(false),
  clipAutomation: signal<Choice<"clipAutomation">>("vol"),
  selectSeek: signal<Choice<"selectSeek">>("stopped"),
  multiImport: signal<Choice<"multiImport">>("tracks"),
  autoBeatgrid: signal(true),
  nudgeMode: signal<Choice<"nudgeMode">>("pixel"),
  nudgeStepMs: signal<number>(10),
  micDevice: signal<string | null>(null),
  transcribeLang: signal<"sv" | "en">("en"),
  transcribeTier: signal<Choice<"transcribeTier">>("balanced"),
  waveScale: signal(WAVE_SCALE_DEFAULT),
};

const switches: [Signal<boolean>, SwitchSetting][] = [
  [prefs.autoCrossfade, SWITCHES.autoCrossfade],
  [prefs.crossfadeOnTrim, SWITCHES.crossfadeOnTrim],
  [prefs.filledWave, SWITCHES.filledWave],
  [prefs.stereoWave, SWITCHES.stereoWave],
  [prefs.scrub, SWITCHES.scrub],
  [prefs.returnOnStop, SWITCHES.returnOnStop],
  [prefs.recordMode, SWITCHES.recordMode],
  [prefs.volMode, SWITCHES.volMode],
  [prefs.autoBeatgrid, SWITCHES.autoBeatgrid],
];

const choices = [
  [prefs.followMode, CHOICES.followMode],
  [prefs.clipAutomation, CHOICES.clipAutomation],
  [prefs.selectSeek, CHOICES.selectSeek],
  [prefs.multiImport, CHOICES.multiImport],
  [prefs.nudgeMode, CHOICES.nudgeMode],
  [prefs.transcribeTier, CHOICES.transcribeTier],
] as const;

/** Reads every preference from the store and keeps writing them back; answers the teardown. */
export function initPrefs(uiLang: "sv" | "en"): () => void {
  prefs.theme.value = readTheme();
  prefs.snap.value = true;
  prefs.ripple.value = false;
  prefs.nudgeStepMs.value = 10;
  prefs.snapCats.value = readSnapCats();
  for (const [s, setting] of switches) s.value = readSwitch(setting);
  for (const [s, setting] of choices) (s as Signal<string>).value = readChoice(setting);
  prefs.micDevice.value = readMicDevice();
  prefs.transcribeLang.value = readTranscribeLang(uiLang);
  prefs.waveScale.value = readWaveScale();

  const stops = [
    effect(() => writeTheme(prefs.theme.value)),
    effect(() => writeSnapCats(prefs.snapCats.value)),
    effect(() => writeMicDevice(prefs.micDevice.value)),
    effect(() => writeTranscribeLang(prefs.transcribeLang.value)),
    effect(() => writeWaveScale(prefs.waveScale.value)),
    ...switches.map(([s, setting]) => effect(() => writeSwitch(setting, s.value))),
    ...choices.map(([s, setting]) => effect(() => writeChoice(setting, (s as Signal<string>).value))),
  ];
  return () => stops.forEach((stop) => stop());
}
