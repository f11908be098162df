// The two level-tool dialogs, loaded the first time one opens: strip silence (threshold,
// minimum silence, margin) and auto-duck (reduction, fade). Confirming closes the card and runs
// the tool; Escape, Cancel or a press outside close it.

import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { t } from "../../platform/i18n";
import { ModalCard } from "../../platform/modal";
import { DUCK_DEFAULTS, STRIP_DEFAULTS, type DuckSettings, type StripSettings } from "./flows";
import "./levels.css";

interface SliderRowProps {
  label: string;
  unit: string;
  min: number;
  max: number;
  step: number;
  value: number;
  onInput: (v: number) => void;
}

function SliderRow(p: SliderRowProps) {
  return (
    <label class="lv-row">
      <span class="lv-label">{t(p.label)}</span>
      <input
        type="range"
        min={p.min}
        max={p.max}
        step={p.step}
        value={p.value}
        onInput={(e) => p.onInput(Number((e.currentTarget as HTMLInputElement).value))}
      />
      <span class="lv-value mono">
        {p.value} {p.unit}
      </span>
    </label>
  );
}

/** The card both dialogs share: a title, the rows, Cancel and the button that runs the tool. */
function ToolCard(p: {
  name: string;
  title: string;
  action: string;
  onClose: () => void;
  onRun: () => void;
  children: ComponentChildren;
}) {
  return (
    <ModalCard name={p.name} label={t(p.title)} onClose={p.onClose} class="lv-card">
      <div class="modal-head">
        <h2>{t(p.title)}</h2>
      </div>
      <div class="modal-body">{p.children}</div>
      <div class="modal-foot">
        <button class="btn" onClick={p.onClose}>
          {t("common.cancel")}
        </button>
        <button
          class="btn accent"
          onClick={() => {
            p.onClose();
            p.onRun();
          }}
        >
          {t(p.action)}
        </button>
      </div>
    </ModalCard>
  );
}

function StripSilence({ onClose, onRun }: { onClose: () => void; onRun: (s: StripSettings) => void }) {
  const [threshold, setThreshold] = useState<number>(STRIP_DEFAULTS.thresholdDb);
  const [minMs, setMinMs] = useState<number>(STRIP_DEFAULTS.minSilenceMs);
  const [marginMs, setMarginMs] = useState<number>(STRIP_DEFAULTS.marginMs);
  return (
    <ToolCard
      name="strip-silence"
      title="cmd.strip-silence"
      action="cmd.strip-silence"
      onClose={onClose}
      onRun={() =>
        onRun({
          thresholdDb: threshold,
          minSilenceSec: minMs / 1000,
          marginSec: marginMs / 1000,
        })
      }
    >
      <SliderRow
        label="app.silenceBelow"
        unit="dB"
        min={-70}
        max={-20}
        step={1}
        value={threshold}
        onInput={setThreshold}
      />
      <SliderRow
        label="app.longerThan"
        unit="ms"
        min={100}
        max={2000}
        step={50}
        value={minMs}
        onInput={setMinMs}
      />
      <SliderRow
        label="app.keepAround"
        unit="ms"
        min={0}
        max={200}
        step={10}
        value={marginMs}
        onInput={setMarginMs}
      />
    </ToolCard>
  );
}

function Duck({ onClose, onRun }: { onClose: () => void; onRun: (s: DuckSettings) => void }) {
  const [reduction, setReduction] = useState(DUCK_DEFAULTS.reductionDb);
  const [fade, setFade] = useState(DUCK_DEFAULTS.fadeMs);
  return (
    <ToolCard
      name="duck"
      title="cmd.duck"
      action="app.duckMusic"
      onClose={onClose}
      onRun={() => onRun({ reductionDb: reduction, fadeMs: fade })}
    >
      <SliderRow
        label="app.reduceBy"
        unit="dB"
        min={-24}
        max={-3}
        step={1}
        value={reduction}
        onInput={setReduction}
      />
      <SliderRow label="app.fade" unit="ms" min={50} max={600} step={10} value={fade} onInput={setFade} />
    </ToolCard>
  );
}

export interface LevelsDialogsProps {
  which: "strip" | "duck";
  onClose: () => void;
  onStrip: (s: StripSettings) => void;
  onDuck: (s: DuckSettings) => void;
}

export default function LevelsDialogs({ which, onClose, onStrip, onDuck }: LevelsDialogsProps) {
  if (which === "strip") return <StripSilence onClose={onClose} onRun={onStrip} />;
  if (which === "duck") return <Duck onClose={onClose} onRun={onDuck} />;
  return null;
}
