// The processing rack in the side panel's "rack" tab: the hosted plug-ins of one track with the
// picker and their parameter panels, the cards that start the repair tools, and the track's
// built-in effects with their one-knob amounts. Every change is a track change handed to
// `onChangeTrack`. Loaded on first use.

import { useEffect, useRef, useState } from "preact/hooks";
import {
  firstUseComp,
  firstUseDeEsser,
  firstUseDelay,
  firstUseGate,
  firstUseReverb,
} from "../document/model";
import { hostedSlotKind, type PluginSlot, type Track } from "../document/model";
import { t } from "../platform/i18n";
import { FxSlider } from "./FxSlider";
import {
  AMOUNT_DEFAULT,
  clampParam,
  filterUnits,
  moduleOf,
  newSlot,
  paramFromPosition,
  paramPosition,
  paramStep,
  paramText,
  patchedModule,
  shownAmount,
  slotUnavailable,
  toggledLowCut,
  toggledModule,
  unitCodes,
  withAmount,
  withBandGain,
  withSlotAdded,
  withSlotMoved,
  withSlotParameter,
  withSlotRemoved,
  withSlotToggled,
  withStoredValues,
  PARAM_SLIDER_MAX,
  type AmountModule,
  type InstalledUnit,
  type ModuleKey,
  type UnitParameter,
} from "./rack";
import "../styles/rack.css";

export interface UnitService {
  list(): Promise<InstalledUnit[]>;
  parameters(spec: {
    componentType: string;
    componentSubType: string;
    manufacturer: string;
    parameters: Record<string, number>;
  }): Promise<UnitParameter[]>;
}

export interface RackTools {
  onAutoFix(): void;
  onAB(): void;
  abAvailable: boolean;
  abShowingOriginal: boolean;
  onDenoise(strength: number): void;
  onRepair(sensitivity: number): void;
  onVoiceStrength(strength: number): void;
  velquistInstalled: boolean;
  onSendVoice(): void;
}

export interface RackProps {
  track: Track | undefined;
  onChangeTrack(next: Track): void;
  /** Changes the track as the document holds it when the change is made (after a wait). */
  onUpdateTrack(trackId: string, update: (current: Track) => Track): void;
  units: UnitService;
  tools: RackTools;
}

// ---- Hosted plug-ins.

function Picker(props: {
  units: InstalledUnit[] | null;
  failed: boolean;
  onPick: (u: InstalledUnit) => void;
}) {
  const [search, setSearch] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const list = props.units ? filterUnits(props.units, search) : [];
  return (
    <div class="rack-picker">
      <input
        ref={input}
        class="rack-search"
        type="search"
        placeholder={t("rack.searchEffects")}
        aria-label={t("rack.searchEffects")}
        value={search}
        onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => e.stopPropagation()}
      />
      {props.failed ? (
        <p class="rack-note">{t("rack.scanFailed")}</p>
      ) : props.units === null ? (
        <p class="rack-note loading">…</p>
      ) : list.length === 0 ? (
        <p class="rack-note">{t("rack.noEffects")}</p>
      ) : (
        <ul class="rack-units" role="listbox">
          {list.map((u) => (
            <li key={unitCodes(u) + u.name}>
              <button
                class="rack-unit"
                disabled={!u.hostable}
                title={u.hostable ? unitCodes(u) : t("rack.auv3Unavailable")}
                onClick={() => props.onPick(u)}
              >
                <span class="rack-unit-name">{u.name}</span>
                <span class="rack-unit-vendor">{u.vendor} · LV2</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ParamRow(props: { p: UnitParameter; onChange: (v: number) => void }) {
  const { p } = props;
  const pos = Math.round(paramPosition(p, p.value));
  return (
    <div class="rack-param">
      <span class="rack-param-name" title={p.name}>
        {p.name}
      </span>
      <input
        type="range"
        min={0}
        max={PARAM_SLIDER_MAX}
        step={1}
        value={Number.isFinite(pos) ? pos : 0}
        aria-label={p.name}
        onInput={(e) =>
          props.onChange(paramFromPosition(p, Number((e.currentTarget as HTMLInputElement).value)))
        }
      />
      <input
        class="rack-param-num"
        type="number"
        min={p.min}
        max={p.max}
        step={paramStep(p)}
        value={paramText(p.value)}
        aria-label={`${p.name} ${p.unit}`}
        onKeyDown={(e) => e.stopPropagation()}
        onChange={(e) => {
          const v = Number((e.currentTarget as HTMLInputElement).value);
          if (Number.isFinite(v)) props.onChange(clampParam(p, v));
        }}
      />
      <span class="rack-param-unit">{p.unit}</span>
    </div>
  );
}

function SlotRow(props: {
  slot: PluginSlot;
  index: number;
  count: number;
  unavailable: boolean;
  open: boolean;
  params: UnitParameter[] | undefined;
  onToggle: () => void;
  onOpen: () => void;
  onMove: (dir: -1 | 1) => void;
  onRemove: () => void;
  onParam: (id: string, v: number) => void;
}) {
  const { slot } = props;
  const state = props.unavailable
    ? t("rack.effectUnavailable")
    : slot.enabled
      ? t("common.on")
      : t("common.off");
  const writable = (props.params ?? []).filter((p) => p.writable);
  return (
    <li
      class={`plugin-slot ${props.unavailable ? "missing" : ""} ${slot.enabled ? "" : "bypassed"}`}
      data-slot={slot.id}
    >
      <div class="slot-head">
        <button
          class={`slot-power ${slot.enabled ? "on" : ""}`}
          aria-pressed={slot.enabled}
          aria-label={`${slot.name}: ${state}`}
          disabled={props.unavailable}
          onClick={props.onToggle}
        >
          ⏻
        </button>
        <button class="slot-name" aria-expanded={props.open} title={slot.name} onClick={props.onOpen}>
          {slot.name}
        </button>
        <span class="slot-state">{state}</span>
        <button
          class="slot-btn"
          title={t("rack.moveEffectUp")}
          disabled={props.index === 0}
          onClick={() => props.onMove(-1)}
        >
          ▲
        </button>
        <button
          class="slot-btn"
          title={t("rack.moveEffectDown")}
          disabled={props.index === props.count - 1}
          onClick={() => props.onMove(1)}
        >
          ▼
        </button>
        <button
          class="slot-btn"
          title={t("rack.removeEffect")}
          aria-label={t("rack.removeEffect")}
          onClick={props.onRemove}
        >
          ×
        </button>
      </div>
      {props.open && (
        <div class="slot-params">
          {props.params === undefined ? (
            <p class="rack-note loading">…</p>
          ) : writable.length === 0 ? (
            <p class="rack-note">{t("rack.noParameters")}</p>
          ) : (
            writable.map((p) => (
              <ParamRow key={String(p.id)} p={p} onChange={(v) => props.onParam(String(p.id), v)} />
            ))
          )}
        </div>
      )}
    </li>
  );
}

function PluginSection(props: {
  track: Track;
  units: UnitService;
  onChange: (next: Track) => void;
  onUpdate: RackProps["onUpdateTrack"];
}) {
  const { track } = props;
  const [installed, setInstalled] = useState<InstalledUnit[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [picker, setPicker] = useState(false);
  const [openSlot, setOpenSlot] = useState<string | null>(null);
  const [params, setParams] = useState<Record<string, UnitParameter[]>>({});
  const scan = useRef<Promise<void> | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const ensureList = () =>
    (scan.current ??= props.units.list().then(
      (list) => {
        if (live.current) setInstalled(Array.isArray(list) ? list : []);
      },
      () => {
        if (!live.current) return;
        setFailed(true);
        setInstalled([]);
      },
    ));
  const slots = track.pluginSlots ?? [];
  const hasUnitSlot = slots.some((s) => hostedSlotKind(s.kind));
  useEffect(() => {
    if (hasUnitSlot) void ensureList();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hasUnitSlot]);
  const known = failed ? null : installed;

  const loadParams = (slot: PluginSlot) => {
    if (params[slot.id] !== undefined) return;
    if (!hostedSlotKind(slot.kind)) {
      setParams((p) => ({ ...p, [slot.id]: [] }));
      return;
    }
    props.units
      .parameters({
        componentType: slot.componentType ?? "",
        componentSubType: slot.componentSubType ?? "",
        manufacturer: slot.manufacturer ?? "",
        parameters: slot.parameters ?? {},
      })
      .then(
        (list) => withStoredValues(Array.isArray(list) ? list : [], slot.parameters ?? {}),
        () => [] as UnitParameter[],
      )
      .then((list) => {
        if (live.current) setParams((p) => ({ ...p, [slot.id]: list }));
      });
  };

  const add = async (unit: InstalledUnit) => {
    if (!unit.hostable) return;
    let answered: UnitParameter[] = [];
    try {
      const list = await props.units.parameters({
        componentType: unit.componentType,
        componentSubType: unit.componentSubType,
        manufacturer: unit.manufacturer,
        parameters: {},
      });
      answered = Array.isArray(list) ? list : [];
    } catch {
      answered = [];
    }
    // The answer may come after other edits of the track: the slot joins the track as it is now.
    const made: { slot?: PluginSlot } = {};
    props.onUpdate(track.id, (current) => {
      const slot = newSlot(current, unit, answered);
      made.slot = slot;
      return withSlotAdded(current, slot);
    });
    const slot = made.slot;
    if (!slot || !live.current) return;
    setParams((p) => ({ ...p, [slot.id]: answered }));
    setOpenSlot(slot.id);
    setPicker(false);
  };

  const setParam = (slotId: string, id: string, v: number) => {
    setParams((p) => ({
      ...p,
      [slotId]: (p[slotId] ?? []).map((x) => (String(x.id) === id ? { ...x, value: v } : x)),
    }));
    props.onChange(withSlotParameter(track, slotId, id, v));
  };

  return (
    <section class="rack-section">
      <div class="rack-section-head">
        <span>{t("rack.audioUnits")}</span>
        <button
          class="btn rack-add"
          aria-expanded={picker}
          onClick={() => {
            void ensureList();
            setPicker(!picker);
          }}
        >
          + {t("rack.addEffect")}
        </button>
      </div>
      {picker && <Picker units={installed} failed={failed} onPick={(u) => void add(u)} />}
      {slots.length > 0 && (
        <ul class="slot-list">
          {slots.map((s, i) => (
            <SlotRow
              key={s.id}
              slot={s}
              index={i}
              count={slots.length}
              unavailable={slotUnavailable(s, known)}
              open={openSlot === s.id}
              params={params[s.id]}
              onToggle={() => props.onChange(withSlotToggled(track, s.id))}
              onOpen={() => {
                if (openSlot === s.id) setOpenSlot(null);
                else {
                  setOpenSlot(s.id);
                  loadParams(s);
                }
              }}
              onMove={(dir) => props.onChange(withSlotMoved(track, s.id, dir))}
              onRemove={() => props.onChange(withSlotRemoved(track, s.id))}
              onParam={(id, v) => setParam(s.id, id, v)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

// ---- Cards of the repair tools.

function Cards(props: { track: Track; tools: RackTools }) {
  const { tools } = props;
  const [strength, setStrength] = useState(50);
  const [sensitivity, setSensitivity] = useState(50);
  const [voice, setVoice] = useState(60);
  const noClips = props.track.clips.length === 0;
  return (
    <>
      <section class="rack-card">
        <div class="rack-kicker">{t("rack.oneClick")}</div>
        <div class="rack-card-title">{t("rack.autoFixTitle")}</div>
        <div class="rack-card-sub">{t("rack.autoFixSub")}</div>
        <div class="rack-card-row">
          <button
            class="btn accent"
            disabled={noClips}
            title={t(noClips ? "rack.repairDisabled" : "rack.autoFixReady")}
            onClick={tools.onAutoFix}
          >
            {t("rack.runAutoFix")}
          </button>
          <button
            class={`btn ab ${tools.abShowingOriginal ? "orig" : ""}`}
            disabled={!tools.abAvailable}
            title={t(tools.abAvailable ? "rack.abHint" : "rack.abDisabled")}
            onClick={tools.onAB}
          >
            {t(tools.abShowingOriginal ? "rack.abShowingOriginal" : "rack.abShowingFixed")}
          </button>
        </div>
        <p class="rack-note">{t("rack.autoFixNote")}</p>
      </section>
      {tools.velquistInstalled && (
        <section class="rack-card">
          <div class="rack-card-title">{t("rack.voiceProTitle")}</div>
          <div class="rack-card-sub">{t("rack.voiceProSub")}</div>
          <button class="btn" disabled={noClips} onClick={tools.onSendVoice}>
            {t("voice.sendTrack")}
          </button>
        </section>
      )}
      <div class="rack-heading">
        <span>{t("rack.process")}</span>
        <small>{t("rack.processHint")}</small>
      </div>
      <section class="rack-card">
        <div class="rack-card-title">{t("rack.denoiseTitle")}</div>
        <div class="rack-card-sub">{t("rack.denoiseSub")}</div>
        <FxSlider
          label={t("rack.strength")}
          value={strength}
          min={0}
          max={100}
          def={50}
          disabled={noClips}
          onChange={setStrength}
        />
        <button
          class="btn"
          disabled={noClips}
          title={t(noClips ? "rack.denoiseDisabled" : "rack.denoiseReady")}
          onClick={() => tools.onDenoise(strength / 100)}
        >
          {t("rack.runDenoise")}
        </button>
        <p class="rack-note">{t("rack.denoiseNote")}</p>
      </section>
      <section class="rack-card">
        <div class="rack-card-title">{t("rack.repairTitle")}</div>
        <div class="rack-card-sub">{t("rack.repairSub")}</div>
        <FxSlider
          label={t("rack.sensitivity")}
          value={sensitivity}
          min={0}
          max={100}
          def={50}
          disabled={noClips}
          onChange={setSensitivity}
        />
        <button
          class="btn"
          disabled={noClips}
          title={t(noClips ? "rack.repairDisabled" : "rack.repairReady")}
          onClick={() => tools.onRepair(sensitivity / 100)}
        >
          {t("rack.runRepair")}
        </button>
        <p class="rack-note">{t("rack.repairNote")}</p>
      </section>
      <div class="rack-heading">
        <span>{t("rack.title")}</span>
        <small>{t("rack.effectsHint")}</small>
      </div>
      <section class="rack-card">
        <div class="rack-card-title">{t("rack.voiceTitle")}</div>
        <div class="rack-card-sub">{t("rack.voiceSub")}</div>
        <FxSlider
          label={t("rack.strength")}
          value={voice}
          min={0}
          max={100}
          def={60}
          disabled={noClips}
          onChange={(v) => {
            setVoice(v);
            tools.onVoiceStrength(v / 100);
          }}
        />
      </section>
    </>
  );
}

// ---- Built-in modules.

function Module(props: {
  id: ModuleKey;
  title: string;
  on: boolean;
  onPower: () => void;
  children: preact.ComponentChildren;
  advanced?: preact.ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const [adv, setAdv] = useState(false);
  return (
    <section class={`rack-module ${props.on ? "on" : ""}`} data-module={props.id}>
      <div class="rack-module-head">
        <button
          class={`mod-power ${props.on ? "on" : ""}`}
          role="switch"
          aria-checked={props.on}
          aria-label={props.title}
          onClick={props.onPower}
        />
        <button class="mod-title" aria-expanded={open} onClick={() => setOpen(!open)}>
          {props.title}
          <span class="mod-caret">{open ? "▾" : "▸"}</span>
        </button>
      </div>
      {open && (
        <div class="rack-module-body">
          {props.children}
          {props.advanced && (
            <>
              <button class="link mod-adv" aria-expanded={adv} onClick={() => setAdv(!adv)}>
                {t("rack.advanced")} {adv ? "▾" : "▸"}
              </button>
              {adv && <div class="mod-adv-body">{props.advanced}</div>}
            </>
          )}
        </div>
      )}
    </section>
  );
}

const EQ_CURVE = "M0 30 C 30 30, 40 22, 70 24 S 120 34, 150 26 S 210 14, 240 18";

function Modules(props: { track: Track; onChange: (next: Track) => void }) {
  const { track, onChange } = props;
  const on = (k: ModuleKey) => track[k]?.enabled ?? false;
  const power = (k: ModuleKey) => () => onChange(toggledModule(track, k));
  const amount = (k: AmountModule) => (
    <FxSlider
      label={t("rack.amount")}
      value={shownAmount(track, k)}
      min={0}
      max={100}
      def={AMOUNT_DEFAULT[k]}
      onChange={(v) => onChange(withAmount(track, k, v))}
    />
  );
  const eq = moduleOf(track, "eq");
  const comp = moduleOf(track, "comp");
  const de = moduleOf(track, "deesser");
  const gate = moduleOf(track, "gate");
  const delay = moduleOf(track, "delay");
  const reverb = moduleOf(track, "reverb");
  const bandKeys = ["rack.bass", "rack.mid", "rack.presence", "rack.air"];
  return (
    <>
      <Module id="eq" title={t("rack.eq")} on={on("eq")} onPower={power("eq")}>
        <button
          class={`btn hpf ${eq.highPassHz !== null && track.eq ? "on" : ""}`}
          aria-pressed={eq.highPassHz !== null && !!track.eq}
          title={t("rack.hpfTitle")}
          onClick={() => onChange(toggledLowCut(track))}
        >
          {t("rack.hpf")}
        </button>
        <svg class="eq-curve" viewBox="0 0 240 48" aria-hidden="true">
          <path d={EQ_CURVE} />
        </svg>
        {bandKeys.map((key, i) => (
          <FxSlider
            key={key}
            label={t(key)}
            value={eq.bands[i]?.gainDb ?? 0}
            min={-12}
            max={12}
            unit="dB"
            def={0}
            onChange={(v) => onChange(withBandGain(track, i, v))}
          />
        ))}
      </Module>
      <Module
        id="comp"
        title={t("rack.compressor")}
        on={on("comp")}
        onPower={power("comp")}
        advanced={
          <>
            <FxSlider
              label={t("rack.threshold")}
              value={comp.thresholdDb}
              min={-40}
              max={0}
              unit="dB"
              def={firstUseComp().thresholdDb}
              onChange={(v) => onChange(patchedModule(track, "comp", { thresholdDb: v }))}
            />
            <FxSlider
              label={t("rack.ratio")}
              value={comp.ratio}
              min={1}
              max={12}
              unit=":1"
              def={firstUseComp().ratio}
              onChange={(v) => onChange(patchedModule(track, "comp", { ratio: v }))}
            />
            <FxSlider
              label={t("rack.attack")}
              value={comp.attackMs}
              min={1}
              max={120}
              unit="ms"
              def={firstUseComp().attackMs}
              onChange={(v) => onChange(patchedModule(track, "comp", { attackMs: v }))}
            />
            <FxSlider
              label={t("rack.makeup")}
              value={comp.makeupDb}
              min={0}
              max={18}
              unit="dB"
              def={firstUseComp().makeupDb}
              onChange={(v) => onChange(patchedModule(track, "comp", { makeupDb: v }))}
            />
          </>
        }
      >
        {amount("comp")}
      </Module>
      <Module
        id="deesser"
        title={t("rack.deesser")}
        on={on("deesser")}
        onPower={power("deesser")}
        advanced={
          <>
            <FxSlider
              label={t("rack.frequency")}
              value={de.freq / 1000}
              min={2}
              max={12}
              unit="kHz"
              def={firstUseDeEsser().freq / 1000}
              onChange={(v) => onChange(patchedModule(track, "deesser", { freq: v * 1000 }))}
            />
            <FxSlider
              label={t("rack.threshold")}
              value={de.thresholdDb}
              min={-60}
              max={0}
              unit="dB"
              def={firstUseDeEsser().thresholdDb}
              onChange={(v) => onChange(patchedModule(track, "deesser", { thresholdDb: v }))}
            />
          </>
        }
      >
        {amount("deesser")}
      </Module>
      <Module
        id="gate"
        title={t("rack.gate")}
        on={on("gate")}
        onPower={power("gate")}
        advanced={
          <>
            <FxSlider
              label={t("rack.threshold")}
              value={gate.thresholdDb}
              min={-80}
              max={0}
              unit="dB"
              def={firstUseGate().thresholdDb}
              onChange={(v) => onChange(patchedModule(track, "gate", { thresholdDb: v }))}
            />
            <FxSlider
              label={t("rack.hold")}
              value={gate.holdMs}
              min={0}
              max={500}
              unit="ms"
              def={firstUseGate().holdMs}
              onChange={(v) => onChange(patchedModule(track, "gate", { holdMs: v }))}
            />
            <FxSlider
              label={t("rack.range")}
              value={gate.rangeDb}
              min={0}
              max={90}
              unit="dB"
              def={firstUseGate().rangeDb}
              onChange={(v) => onChange(patchedModule(track, "gate", { rangeDb: v }))}
            />
          </>
        }
      >
        {amount("gate")}
      </Module>
      <Module
        id="delay"
        title={t("rack.delay")}
        on={on("delay")}
        onPower={power("delay")}
        advanced={
          <>
            <FxSlider
              label={t("rack.time")}
              value={delay.timeMs}
              min={20}
              max={1000}
              unit="ms"
              def={firstUseDelay().timeMs}
              onChange={(v) => onChange(patchedModule(track, "delay", { timeMs: v }))}
            />
            <FxSlider
              label={t("rack.feedback")}
              value={delay.feedback * 100}
              min={0}
              max={100}
              def={firstUseDelay().feedback * 100}
              onChange={(v) => onChange(patchedModule(track, "delay", { feedback: v / 100 }))}
            />
          </>
        }
      >
        {amount("delay")}
      </Module>
      <Module
        id="reverb"
        title={t("rack.reverb")}
        on={on("reverb")}
        onPower={power("reverb")}
        advanced={
          <>
            <FxSlider
              label={t("rack.room")}
              value={reverb.roomsize * 100}
              min={0}
              max={100}
              def={firstUseReverb().roomsize * 100}
              onChange={(v) => onChange(patchedModule(track, "reverb", { roomsize: v / 100 }))}
            />
            <FxSlider
              label={t("rack.damp")}
              value={reverb.damp * 100}
              min={0}
              max={100}
              def={firstUseReverb().damp * 100}
              onChange={(v) => onChange(patchedModule(track, "reverb", { damp: v / 100 }))}
            />
          </>
        }
      >
        {amount("reverb")}
      </Module>
    </>
  );
}

export default function ProcessingRack(props: RackProps) {
  const track = props.track;
  if (!track) return <p class="panel-empty">{t("rack.emptyHint")}</p>;
  return (
    <div class="rack" data-track={track.id}>
      <div class="rack-track" style={{ color: track.color }}>
        {track.name}
      </div>
      <PluginSection
        track={track}
        units={props.units}
        onChange={props.onChangeTrack}
        onUpdate={props.onUpdateTrack}
      />
      <Cards track={track} tools={props.tools} />
      <Modules track={track} onChange={props.onChangeTrack} />
    </div>
  );
}
