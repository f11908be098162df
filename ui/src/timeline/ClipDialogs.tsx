// The clip label dialog (the clip's own name and note) and the clip info dialog (where the clip
// sits and what its source is), opened from the clip menu and the clip panel.

import { useEffect, useRef, useState } from "preact/hooks";
import { findClip } from "../document/clipEdit";
import { renameClip } from "../document/clipOps";
import { wholeClockText } from "../document/timeText";
import { revealInFolder } from "../platform/reveal";
import { formatSampleRate, t } from "../platform/i18n";
import { ModalCard } from "../platform/modal";
import { fileName } from "./editMath";
import { clipDialog } from "./editMenus";
import type { Timeline } from "./timeline";

function close(): void {
  clipDialog.value = null;
}

function LabelDialog({ tl, clipId }: { tl: Timeline; clipId: string }) {
  const place = findClip(tl.core.doc.peek(), clipId);
  const [name, setName] = useState(place?.clip.name ?? "");
  const [note, setNote] = useState(place?.clip.note ?? "");
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    nameRef.current?.focus();
    nameRef.current?.select();
  }, []);
  if (!place) return null;
  const src = tl.core.doc.peek().sources[place.clip.sourceId];
  const save = () => {
    tl.interaction.commit(renameClip(tl.core.doc.peek(), { clipId, name, note }), {
      label: "history.renameClip",
      crossfade: false,
    });
    close();
  };
  return (
    <ModalCard name="cliplabel" label={t("cliplabel.title")} onClose={close} class="clip-label-dialog">
      <div class="modal-head">
        <h2>{t("cliplabel.title")}</h2>
      </div>
      <div class="modal-body">
        <p class="dialog-hint">{t("cliplabel.hint", { file: fileName(src?.path ?? "") })}</p>
        <label class="field">
          <span>{t("cliplabel.name")}</span>
          <input
            ref={nameRef}
            data-testid="clip-label-name"
            value={name}
            onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                save();
              }
            }}
          />
        </label>
        <label class="field">
          <span>{t("cliplabel.note")}</span>
          <textarea
            rows={3}
            data-testid="clip-label-note"
            placeholder={t("cliplabel.notePlaceholder")}
            value={note}
            onInput={(e) => setNote(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                save();
              }
            }}
          />
        </label>
      </div>
      <div class="modal-foot">
        <button class="btn" onClick={close}>
          {t("common.cancel")}
        </button>
        <button class="btn accent" data-testid="clip-label-done" onClick={save}>
          {t("common.done")}
        </button>
      </div>
    </ModalCard>
  );
}

/** "2 channels · 48,000 Hz" in the page's language. */
export function formatText(channels: number, sampleRate: number): string {
  const ch = t(channels === 1 ? "media.channelsOne" : "media.channelsMany", { n: channels });
  return `${ch} · ${formatSampleRate(sampleRate)}`;
}

function InfoDialog({ tl, clipId }: { tl: Timeline; clipId: string }) {
  const doc = tl.core.doc.peek();
  const place = findClip(doc, clipId);
  if (!place) return null;
  const c = place.clip;
  const src = doc.sources[c.sourceId];
  const rows: [string, string][] = [
    ["app.fieldName", c.name],
    ["app.fieldTrack", doc.tracks[place.track]!.name],
    ["app.fieldStart", wholeClockText(c.start)],
    ["app.fieldClipLength", wholeClockText(c.dur)],
    ["app.fieldSource", wholeClockText(src?.durationSec ?? 0)],
    ["app.fieldFormat", formatText(src?.channels ?? 0, src?.sampleRate ?? 0)],
  ];
  return (
    <ModalCard name="clipinfo" label={t("app.clipInfo")} onClose={close} class="clip-info-dialog">
      <div class="modal-head">
        <span aria-hidden="true">⌕</span>
        <h2>{t("app.clipInfo")}</h2>
      </div>
      <div class="modal-body">
        <dl class="info-grid" data-testid="clip-info">
          {rows.map(([k, v]) => (
            <>
              <dt key={`${k}-k`}>{t(k)}</dt>
              <dd key={`${k}-v`}>{v}</dd>
            </>
          ))}
          <dt>{t("app.fieldPath")}</dt>
          <dd class="mono">{src?.path ?? ""}</dd>
        </dl>
      </div>
      <div class="modal-foot">
        <button class="btn" onClick={() => void revealInFolder(src?.path ?? "")}>
          {t("media.revealInFinder")}
        </button>
        <button class="btn accent" onClick={close}>
          {t("common.close")}
        </button>
      </div>
    </ModalCard>
  );
}

export function ClipDialogs({ tl }: { tl: Timeline }) {
  const d = clipDialog.value;
  if (!d) return null;
  return d.kind === "label" ? (
    <LabelDialog key={d.clipId} tl={tl} clipId={d.clipId} />
  ) : (
    <InfoDialog tl={tl} clipId={d.clipId} />
  );
}
