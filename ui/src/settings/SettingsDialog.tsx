// The settings dialog: every control is a view of one preference and applies at once. Opening
// it asks the core for the version, the input devices and the assistant bridge's status.

import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { invoke, listen, confirm as confirmDialog } from "../platform/bridge";
import { languageState, setLanguagePref, t } from "../platform/i18n";
import { Icon } from "../platform/icons";
import { ModalCard } from "../platform/modal";
import { Row, Seg, Toggle } from "../platform/controls";
import { NUDGE_STEPS_MS, prefs } from "../platform/prefs";
import { THEME_IDS, THEME_LABEL_KEYS } from "../platform/theme";
import { checkForUpdates } from "../platform/updates";
import type { LangPref, SnapCats } from "../platform/settings";
import {
  AI_CLIENTS,
  aiStateLine,
  claudeCodeLine,
  clientRow,
  installFailure,
  installMessage,
  micOptions,
  micSettingsFailure,
  qualityHint,
  tierLabel,
  type ClientState,
  type McpStatus,
} from "./logic";
import { speechModels } from "../platform/speechModels";

function Select(props: {
  value: string;
  options: readonly { value: string; label: string }[];
  onChange: (v: string) => void;
  label: string;
}) {
  return (
    <select
      class="select"
      value={props.value}
      aria-label={props.label}
      onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
    >
      {props.options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

function Section(props: { title: string; children: ComponentChildren }) {
  return (
    <section class="set-section">
      <h3>{props.title}</h3>
      {props.children}
    </section>
  );
}

function General() {
  const { pref } = languageState.value;
  return (
    <Section title={t("settings.secGeneral")}>
      <Row label={t("settings.language")}>
        <Seg<LangPref>
          label={t("settings.language")}
          value={pref}
          options={[
            { value: "system", label: t("settings.langSystem") },
            { value: "sv", label: "Svenska" },
            { value: "en", label: "English" },
          ]}
          onChange={(p) =>
            void setLanguagePref(p, invoke).catch((e: unknown) =>
              console.error("[morvane] the texts failed to load", e),
            )
          }
        />
      </Row>
      <Row label={t("settings.theme")}>
        <Seg
          label={t("settings.theme")}
          value={prefs.theme.value}
          options={THEME_IDS.map((id) => ({ value: id, label: t(THEME_LABEL_KEYS[id]) }))}
          onChange={(id) => (prefs.theme.value = id)}
        />
      </Row>
    </Section>
  );
}

const SNAP_CATS: (keyof SnapCats)[] = ["clips", "markers", "playhead", "seconds"];

function Editing() {
  const p = prefs;
  const cats = p.snapCats.value;
  return (
    <Section title={t("settings.secEditing")}>
      <Row label={t("settings.snap")}>
        <Toggle label={t("settings.snap")} on={p.snap.value} onChange={(v) => (p.snap.value = v)} />
        {p.snap.value && (
          <div class="checks">
            {SNAP_CATS.map((c) => (
              <label key={c} class="check">
                <input
                  type="checkbox"
                  checked={cats[c]}
                  onChange={(e) =>
                    (p.snapCats.value = {
                      ...p.snapCats.peek(),
                      [c]: (e.currentTarget as HTMLInputElement).checked,
                    })
                  }
                />
                <span>{t(`settings.snapCat.${c}`)}</span>
              </label>
            ))}
          </div>
        )}
      </Row>
      <Row label={t("settings.ripple")}>
        <Toggle label={t("settings.ripple")} on={p.ripple.value} onChange={(v) => (p.ripple.value = v)} />
      </Row>
      <Row label={t("settings.autoCrossfade")} hint={t("settings.autoCrossfadeHint")}>
        <Toggle
          label={t("settings.autoCrossfade")}
          on={p.autoCrossfade.value}
          onChange={(v) => (p.autoCrossfade.value = v)}
        />
        {p.autoCrossfade.value && (
          <label class="check">
            <input
              type="checkbox"
              checked={p.crossfadeOnTrim.value}
              onChange={(e) => (p.crossfadeOnTrim.value = (e.currentTarget as HTMLInputElement).checked)}
            />
            <span>{t("settings.crossfadeOnTrim")}</span>
          </label>
        )}
      </Row>
      <Row label={t("settings.filledWave")} hint={t("settings.filledWaveHint")}>
        <Toggle
          label={t("settings.filledWave")}
          on={p.filledWave.value}
          onChange={(v) => (p.filledWave.value = v)}
        />
      </Row>
      <Row label={t("settings.stereoWave")} hint={t("settings.stereoWaveHint")}>
        <Toggle
          label={t("settings.stereoWave")}
          on={p.stereoWave.value}
          onChange={(v) => (p.stereoWave.value = v)}
        />
      </Row>
      <Row label={t("settings.followMode")} hint={t("settings.followModeHint")}>
        <Seg
          label={t("settings.followMode")}
          value={p.followMode.value}
          options={(["page", "centered", "off"] as const).map((v) => ({
            value: v,
            label: t(`settings.follow_${v}`),
          }))}
          onChange={(v) => (p.followMode.value = v)}
        />
      </Row>
      <Row label={t("settings.scrub")}>
        <Toggle label={t("settings.scrub")} on={p.scrub.value} onChange={(v) => (p.scrub.value = v)} />
      </Row>
      <Row label={t("settings.returnOnStop")}>
        <Toggle
          label={t("settings.returnOnStop")}
          on={p.returnOnStop.value}
          onChange={(v) => (p.returnOnStop.value = v)}
        />
      </Row>
      <Row label={t("settings.recordMode")} hint={t("settings.recordModeHint")}>
        <Toggle
          label={t("settings.recordMode")}
          on={p.recordMode.value}
          onChange={(v) => (p.recordMode.value = v)}
        />
      </Row>
      <Row label={t("settings.selectSeek")} hint={t("settings.selectSeekHint")}>
        <Select
          label={t("settings.selectSeek")}
          value={p.selectSeek.value}
          options={[
            { value: "stopped", label: t("settings.selectSeekStopped") },
            { value: "always", label: t("settings.selectSeekAlways") },
          ]}
          onChange={(v) => (p.selectSeek.value = v === "always" ? "always" : "stopped")}
        />
      </Row>
      <Row label={t("settings.multiImport")} hint={t("settings.multiImportHint")}>
        <Select
          label={t("settings.multiImport")}
          value={p.multiImport.value}
          options={[
            { value: "tracks", label: t("settings.multiImportTracks") },
            { value: "sequence", label: t("settings.multiImportSequence") },
          ]}
          onChange={(v) => (p.multiImport.value = v === "sequence" ? "sequence" : "tracks")}
        />
      </Row>
      <Row label={t("settings.autoBeatgrid")} hint={t("settings.autoBeatgridHint")}>
        <Toggle
          label={t("settings.autoBeatgrid")}
          on={p.autoBeatgrid.value}
          onChange={(v) => (p.autoBeatgrid.value = v)}
        />
      </Row>
      <Row label={t("settings.nudgeMode")} hint={t("settings.nudgeHint")}>
        <Select
          label={t("settings.nudgeMode")}
          value={p.nudgeMode.value}
          options={[
            { value: "pixel", label: t("settings.nudgeModePixel") },
            { value: "fixed", label: t("settings.nudgeModeFixed") },
          ]}
          onChange={(v) => (p.nudgeMode.value = v === "fixed" ? "fixed" : "pixel")}
        />
        {p.nudgeMode.value === "fixed" && (
          <div class="sub-row">
            <span class="sub-label">{t("settings.nudge")}</span>
            <Select
              label={t("settings.nudge")}
              value={String(p.nudgeStepMs.value)}
              options={NUDGE_STEPS_MS.map((ms) => ({ value: String(ms), label: `${ms} ms` }))}
              onChange={(v) => (p.nudgeStepMs.value = Number(v))}
            />
          </div>
        )}
      </Row>
    </Section>
  );
}

function Recording({ devices }: { devices: readonly string[] }) {
  const stored = prefs.micDevice.value;
  const [message, setMessage] = useState<string | null>(null);
  const openSoundSettings = () => {
    setMessage(null);
    invoke("open_mic_settings").then(
      () => undefined,
      (e: unknown) => setMessage(micSettingsFailure(e)),
    );
  };
  return (
    <Section title={t("settings.secRecording")}>
      <Row label={t("settings.mic")}>
        <Select
          label={t("settings.mic")}
          value={stored ?? ""}
          options={micOptions(stored, devices)}
          onChange={(v) => (prefs.micDevice.value = v === "" ? null : v)}
        />
      </Row>
      <Row label={t("settings.micAccess")} hint={t("settings.micAccessHint")}>
        <button class="btn mic-settings" onClick={openSoundSettings}>
          {t("settings.openSoundSettings")}
        </button>
      </Row>
      {message && (
        <p class="set-message" role="status">
          {message}
        </p>
      )}
    </Section>
  );
}

function Transcription() {
  const models = speechModels.value;
  const lang = prefs.transcribeLang.value;
  const tier = prefs.transcribeTier.value;
  const tiers = [
    ["fast", "settings.tierFast"],
    ["balanced", "settings.tierBalanced"],
    ["best", "settings.tierBest"],
  ] as const;
  return (
    <Section title={t("settings.transcription")}>
      <p class="set-intro">{t("settings.transcribeIntro")}</p>
      <Row label={t("settings.transcribeLang")} hint={t("settings.transcribeLangHint")}>
        <Seg
          label={t("settings.transcribeLang")}
          value={lang}
          options={[
            { value: "sv", label: "Svenska" },
            { value: "en", label: "English" },
          ]}
          onChange={(v) => (prefs.transcribeLang.value = v)}
        />
      </Row>
      <Row label={t("settings.quality")} hint={qualityHint(models, lang, tier)}>
        <Seg
          label={t("settings.quality")}
          value={tier}
          options={tiers.map(([v, key]) => {
            const label = tierLabel(models, lang, v, key);
            return label.endsWith("★")
              ? { value: v, label, title: t("settings.recommended") }
              : { value: v, label };
          })}
          onChange={(v) => (prefs.transcribeTier.value = v)}
        />
      </Row>
    </Section>
  );
}

function Assistant() {
  const [status, setStatus] = useState<McpStatus | null>(null);
  const [clients, setClients] = useState<ClientState[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");

  const fetchClients = () =>
    invoke<{ clients?: ClientState[] }>("mcp_clients_status").then(
      (a) => setClients(Array.isArray(a?.clients) ? a.clients : null),
      () => setClients(null),
    );

  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    invoke<McpStatus>("mcp_host_status").then(
      (s) => live && setStatus(s),
      () => undefined,
    );
    listen<McpStatus>("mcp://status", (e) => live && setStatus(e.payload)).then(
      (s) => (live ? (stop = s) : s()),
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const canInstall = status?.canInstall === true;
  useEffect(() => {
    if (canInstall && clients === null) void fetchClients();
    // Fetched on the first status that allows installing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [canInstall]);

  if (!status) return null;
  const run = async (f: () => Promise<void>) => {
    setBusy(true);
    try {
      await f();
    } finally {
      setBusy(false);
    }
  };
  const setEnabled = (enabled: boolean) =>
    run(async () => {
      try {
        setStatus(await invoke<McpStatus>("mcp_host_set_enabled", { enabled }));
      } catch {
        setMessage(t("ai.errGeneric"));
      }
    });
  const install = (id: string, name: string) =>
    run(async () => {
      let ok = false;
      try {
        ok = await confirmDialog(t("ai.confirmAdd", { client: name }), {
          title: "Morvane",
          okLabel: t("ai.add"),
          cancelLabel: t("common.cancel"),
        });
      } catch {
        ok = false;
      }
      if (!ok) return;
      try {
        setMessage(installMessage(await invoke("mcp_install_client", { client: id }), name));
      } catch (e) {
        setMessage(installFailure(e));
      }
      await fetchClients();
    });
  const newKey = () =>
    run(async () => {
      let ok = false;
      try {
        ok = await confirmDialog(t("ai.confirmNewKey"), {
          title: "Morvane",
          okLabel: t("ai.newKey"),
          cancelLabel: t("common.cancel"),
        });
      } catch {
        ok = false;
      }
      if (!ok) return;
      try {
        setStatus(await invoke<McpStatus>("mcp_rotate_token"));
        setMessage(t("ai.newKeyDone"));
      } catch {
        setMessage(t("ai.errGeneric"));
      }
    });
  const enabled = status.enabled === true;
  return (
    <Section title={t("ai.section")}>
      <Row label={t("ai.toggle")}>
        <Toggle label={t("ai.toggle")} on={enabled} disabled={busy} onChange={(v) => void setEnabled(v)} />
      </Row>
      <p class="set-hint">{aiStateLine(status)}</p>
      {enabled && canInstall && (
        <div class="ai-clients">
          {AI_CLIENTS.map(([id, name]) => {
            const row = clientRow(
              id,
              clients?.find((c) => c.id === id),
              busy,
            );
            return (
              <div class="ai-client" key={id}>
                <span>{name}</span>
                {row.connected ? (
                  <span class="ai-connected">{t("ai.connected")}</span>
                ) : (
                  <button
                    class={`btn ${row.accent ? "accent" : ""}`}
                    disabled={!row.enabled}
                    onClick={() => void install(id, name)}
                  >
                    {row.text}
                  </button>
                )}
              </div>
            );
          })}
        </div>
      )}
      {enabled && !canInstall && status.helperPath && (
        <p class="set-hint">
          {t("ai.claudeCode")} <code class="copy-line">{claudeCodeLine(status.helperPath)}</code>
        </p>
      )}
      {enabled && status.temporaryLocation && <p class="set-hint">{t("ai.moveFirst")}</p>}
      {enabled && (
        <Row label={t("ai.key")}>
          <button class="btn" disabled={busy} onClick={() => void newKey()}>
            {t("ai.newKey")}
          </button>
        </Row>
      )}
      <p class="set-hint">{t("ai.hint")}</p>
      {message && <p class="set-message">{message}</p>}
    </Section>
  );
}

function Updates({ version }: { version: string }) {
  return (
    <Section title={t("settings.secUpdates")}>
      <Row label="Morvane" hint={t("settings.updatesHint")}>
        <span class="mono" id="settings-version">
          {version}
        </span>
        <button class="btn" onClick={checkForUpdates}>
          {t("settings.checkUpdates")}
        </button>
      </Row>
    </Section>
  );
}

const LICENCES: [string, string, string][] = [
  ["DeepFilterNet3", "settings.licVoice", "MIT / Apache-2.0"],
  ["KB-Whisper", "settings.licWhisperSv", "Apache-2.0"],
  ["whisper.cpp", "settings.licWhisperEn", "MIT"],
  ["FFmpeg", "", "LGPL-2.1"],
  ["libFLAC", "", "BSD-3-Clause"],
  ["libebur128", "", "MIT"],
  ["libopus", "", "BSD-3-Clause"],
  ["FFTW", "", "GPL-2.0-or-later"],
  ["PulseAudio", "", "LGPL-2.1"],
  ["Boost", "", "BSL-1.0"],
  ["OpenSSL", "", "Apache-2.0"],
  ["libsodium", "", "ISC"],
  ["libcurl", "", "curl"],
  ["ICU", "", "Unicode-3.0"],
  ["nlohmann/json", "", "MIT"],
  ["WebKitGTK, GTK", "", "LGPL-2.1"],
  ["Preact", "", "MIT"],
  ["Schibsted Grotesk, Geist Mono", "", "OFL-1.1"],
];

function About({ version }: { version: string }) {
  const [open, setOpen] = useState(false);
  return (
    <section class="set-section about">
      <button class="disclosure" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "▾" : "▸"} {t("settings.about")}
      </button>
      {open && (
        <div class="about-body">
          <p>
            <b>Morvane</b> {version} — {t("settings.aboutApp")}
          </p>
          <p>
            <b>{t("settings.privacyLabel")}</b> {t("settings.privacyUpdates")}
          </p>
          <p>{t("settings.licensesHeading")}</p>
          <ul class="licences">
            {LICENCES.map(([name, key, licence]) => (
              <li key={name}>
                {name}
                {key && ` (${t(key)})`} — {licence}
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

export default function SettingsDialog({ onClose }: { onClose: () => void }) {
  const [version, setVersion] = useState("");
  const [devices, setDevices] = useState<readonly string[]>([]);
  useEffect(() => {
    invoke<string>("app_version").then(
      (v) => typeof v === "string" && setVersion(v),
      () => undefined,
    );
    invoke<string[]>("list_input_devices").then(
      (list) => Array.isArray(list) && setDevices(list.filter((d) => typeof d === "string")),
      () => undefined,
    );
  }, []);
  return (
    <ModalCard name="settings" label={t("cmd.settings")} onClose={onClose} class="settings-dialog">
      <div class="modal-head">
        <Icon name="gear" />
        <h2>{t("cmd.settings")}</h2>
      </div>
      <div class="modal-body">
        <General />
        <Editing />
        <Recording devices={devices} />
        <Transcription />
        <Assistant />
        <Updates version={version} />
        <About version={version} />
      </div>
      <div class="modal-foot">
        <button class="btn accent" onClick={onClose}>
          {t("common.done")}
        </button>
      </div>
    </ModalCard>
  );
}
