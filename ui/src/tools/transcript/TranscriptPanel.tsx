// The transcript panel: a column beside the side panel. While a transcription runs it shows the
// stage, a progress bar and Cancel; with a transcript, a search field, export, transcribe again
// and the segments, each word a button that takes the playhead there, the segment and word under
// the playhead marked; without one, what the tool does and the button that starts it.

import "../../styles/transcript.css";
import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../../document/appCore";
import { Bar } from "../../platform/Bar";
import { t } from "../../platform/i18n";
import { Icon } from "../../platform/icons";
import { speechModels } from "../../platform/speechModels";
import { prefs } from "../../platform/prefs";
import { playheadAccess } from "./access";
import {
  cancelTranscription,
  exportTranscript,
  seekToSourceTime,
  transcribeSelected,
  type TranscriptHost,
} from "./flow";
import { isLive, noteMb, playheadSourceTime, searchSegments, timeLabel } from "./logic";
import { transcript, transcriptBusy, transcriptOpen } from "./state";
import type { TranscriptSegment } from "./subtitles";

function Busy() {
  const busy = transcriptBusy.value!;
  const pct = busy.pct;
  return (
    <div class="tr-busy">
      <div class="tr-busy-label">
        {busy.stage === "download" ? t("transcript.downloadingModel") : `${t("transcript.transcribing")}…`}
      </div>
      <Bar pct={pct} />
      <div class="tr-busy-foot">
        <span class="tr-pct">{pct >= 0 ? `${Math.round(pct)}%` : t("common.preparing")}</span>
        <button class="btn" onClick={cancelTranscription}>
          {t("common.cancel")}
        </button>
      </div>
    </div>
  );
}

function Intro({ host }: { host: TranscriptHost }) {
  const hasClip = host.selection().length > 0;
  const modelId = host.modelId();
  const mb = noteMb(speechModels.value, modelId, prefs.transcribeLang.value);
  return (
    <div class="tr-intro">
      <p>{t("transcript.intro")}</p>
      <button
        class="btn accent"
        disabled={!hasClip}
        title={hasClip ? undefined : t("transcript.selectClip")}
        onClick={() => void transcribeSelected(host)}
      >
        {t("transcript.transcribeClip")}
      </button>
      {!hasClip && <p class="tr-note">{t("transcript.selectClip")}</p>}
      <p class="tr-note">{t("transcript.note", { mb })}</p>
    </div>
  );
}

function Row({
  seg,
  sourceTime,
  host,
}: {
  seg: TranscriptSegment;
  sourceTime: number;
  host: TranscriptHost;
}) {
  const live = isLive(sourceTime, seg.start, seg.end);
  const jump = (s: number) => seekToSourceTime(host, s);
  return (
    <li class={`tr-row ${live ? "live" : ""}`} title={t("app.jumpHere")}>
      <button class="tr-time" onClick={() => jump(seg.start)}>
        {timeLabel(seg.start)}
      </button>
      <span class="tr-text">
        {seg.words.length > 0 ? (
          seg.words.map((w, i) => (
            <Fragment key={i}>
              {i > 0 && " "}
              <button
                class={`tr-word ${isLive(sourceTime, w.start, w.end) ? "live" : ""}`}
                onClick={() => jump(w.start)}
              >
                {w.text}
              </button>
            </Fragment>
          ))
        ) : (
          <button class="tr-word" onClick={() => jump(seg.start)}>
            {seg.text}
          </button>
        )}
      </span>
    </li>
  );
}

function Transcript({ host }: { host: TranscriptHost }) {
  const core = useCore();
  const current = transcript.value!;
  const [query, setQuery] = useState("");
  const search = useRef<HTMLInputElement>(null);
  useEffect(() => {
    search.current?.focus();
  }, []);
  const playhead = playheadAccess().playhead.value;
  const sourceTime = playheadSourceTime(core.doc.value, current.sourceId, playhead);
  const rows = searchSegments(current.segments, query);
  return (
    <div class="tr-body">
      <div class="tr-tools">
        <input
          ref={search}
          class="tr-search"
          type="search"
          value={query}
          placeholder={t("transcript.searchPlaceholder")}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <button
          class="btn tr-icon-btn"
          title={t("transcript.export")}
          aria-label={t("transcript.export")}
          onClick={() => void exportTranscript(core.doc.peek().name)}
        >
          <Icon name="export" size={18} />
        </button>
        <button
          class="btn tr-icon-btn"
          title={t("transcript.redo")}
          aria-label={t("transcript.redo")}
          onClick={() => void transcribeSelected(host)}
        >
          ↻
        </button>
      </div>
      {rows.length === 0 ? (
        <p class="panel-empty">{t("transcript.noHits")}</p>
      ) : (
        <ol class="tr-list">
          {rows.map((s, i) => (
            <Row key={`${i}-${s.start}`} seg={s} sourceTime={sourceTime} host={host} />
          ))}
        </ol>
      )}
    </div>
  );
}

export default function TranscriptPanel({ host }: { host: TranscriptHost }) {
  return (
    <aside class="transcript-panel" aria-label={t("transcript.title")}>
      <header class="tr-head">
        <Icon name="search" size={18} />
        <span class="tr-title">{t("transcript.title")}</span>
        <button
          class="sp-close"
          aria-label={t("common.close")}
          onClick={() => (transcriptOpen.value = false)}
        >
          ×
        </button>
      </header>
      {transcriptBusy.value ? (
        <Busy />
      ) : transcript.value ? (
        <Transcript host={host} />
      ) : (
        <Intro host={host} />
      )}
    </aside>
  );
}
