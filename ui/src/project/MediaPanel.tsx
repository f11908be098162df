// The side panel's Media tab: every source of the project with its state on disk, and the
// ways to find a clip, show a file, relink one source or search for the missing ones.

import { useEffect, useMemo, useState } from "preact/hooks";
import { useCore } from "../document/appCore";
import { invoke } from "../platform/bridge";
import { currentLang, t, tr } from "../platform/i18n";
import { revealInFolder } from "../platform/reveal";
import { showToast } from "../platform/toast";
import { timelineOf } from "../commands/services";
import { displayName, mediaRows, metaLine, stateTag, type FileStatus } from "./media";
import { mediaSelectedSource, relinkOffline, replaceSource, searching } from "./openFlow";

export default function MediaPanel() {
  const core = useCore();
  const doc = core.doc.value;
  const tl = timelineOf(core);
  const { tracks, sources } = doc;
  const rows = useMemo(() => mediaRows({ tracks, sources }), [tracks, sources]);
  const [status, setStatus] = useState<ReadonlyMap<string, FileStatus>>(new Map());
  const key = rows
    .filter((r) => !r.source.offline)
    .map((r) => r.source.path)
    .join("\n");
  useEffect(() => {
    let live = true;
    setStatus(new Map());
    const paths = key === "" ? [] : key.split("\n");
    void Promise.all(
      paths.map((p) =>
        invoke<FileStatus>("file_status", { path: p }).then(
          (st): [string, FileStatus] => [p, st],
          (): [string, FileStatus] => [p, { exists: false, isFile: false }],
        ),
      ),
    ).then((list) => {
      if (live) setStatus(new Map(list));
    });
    return () => {
      live = false;
    };
  }, [key]);
  const selectedClip = tl.interaction.selection.value[0];
  const selected =
    doc.tracks.flatMap((tr) => tr.clips).find((c) => c.id === selectedClip)?.sourceId ??
    mediaSelectedSource.value;
  const clips = doc.tracks.reduce((n, tr) => n + tr.clips.length, 0);
  const offline = rows.filter((r) => r.source.offline).length;
  const locale = currentLang() === "sv" ? "sv-SE" : "en-US";
  return (
    <div class="media-panel">
      <p class="media-summary">
        {rows.length} {t(rows.length === 1 ? "media.sourceOne" : "media.sourceMany")} · {clips}{" "}
        {t("media.clipsSuffix")}
      </p>
      {offline > 0 && (
        <div class="media-offline">
          <span>{t("media.offlineCount", { n: offline })}</span>
          <button class="btn" disabled={searching.value} onClick={() => void relinkOffline()}>
            {t(searching.value ? "relink.searching" : "media.findMissing")}
          </button>
        </div>
      )}
      {rows.length === 0 && <p class="panel-empty">{t("media.empty")}</p>}
      <ul class="media-list">
        {rows.map((r) => {
          const s = r.source;
          const tag = stateTag(s, status.get(s.path));
          return (
            <li
              key={s.id}
              class={`media-row ${selected === s.id ? "selected" : ""} ${s.offline ? "offline" : ""}`}
            >
              <div class="media-name" title={s.path}>
                {displayName(s)}
              </div>
              <div class="media-meta">{metaLine(s, locale)}</div>
              <div class="media-path">{s.path}</div>
              <div class="media-tags">
                <span class="media-tag">
                  {r.clips === 1 ? t("media.clipsCountOne") : t("media.clipsCount", { n: r.clips })}
                </span>
                <span class={`media-tag ${tag.missing ? "missing" : ""}`}>{tag.text}</span>
              </div>
              <div class="media-actions">
                <button
                  class="btn small"
                  onClick={() => {
                    const c = r.firstClip;
                    if (!c) {
                      showToast(tr("app.sourceUnused"));
                      return;
                    }
                    tl.interaction.selection.value = [c.id];
                    mediaSelectedSource.value = s.id;
                    tl.transport.seekTo(c.start);
                  }}
                >
                  {t("media.selectFirstClip")}
                </button>
                <button class="btn small" onClick={() => void revealInFolder(s.path)}>
                  {t("media.revealInFinder")}
                </button>
                <button class="btn small" onClick={() => void replaceSource(s.id)}>
                  {t("media.relinkSource")}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
