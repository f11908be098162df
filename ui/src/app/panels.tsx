// The side-panel tabs the shell brings: the undo history and the jobs list.

import { useEffect, useRef } from "preact/hooks";
import { historyTimeText, rowState } from "../document/history";
import { useCore } from "../document/appCore";
import { Bar } from "../platform/Bar";
import { t } from "../platform/i18n";
import { clearFinishedJobs, isActive, jobs, requestJobCancel, type JobEntry } from "../platform/jobs";
import { registerPanelTab } from "../platform/sidePanel";

export function HistoryPanel() {
  const core = useCore();
  const view = core.histView.value;
  const list = useRef<HTMLOListElement>(null);
  useEffect(() => {
    list.current?.querySelector(".hist-row.current")?.scrollIntoView?.({ block: "nearest" });
  }, [view.pos, view.rows.length]);
  const jump = (y: number) => core.history.jumpHistory(y);
  return (
    <div class="history-panel">
      <ol class="hist-list" ref={list}>
        <li>
          <button class={`hist-row ${rowState(0, view.pos)}`} onClick={() => jump(0)}>
            <span class="hist-index">·</span>
            <span class="hist-label">{t("history.start")}</span>
          </button>
        </li>
        {view.rows.map((row, i) => {
          const y = i + 1;
          const time = historyTimeText(row.at);
          return (
            <li key={`${y}-${row.at}`}>
              <button class={`hist-row ${rowState(y, view.pos)}`} title={time} onClick={() => jump(y)}>
                <span class="hist-index">{y}</span>
                <span class="hist-label">{t(row.k)}</span>
                <span class="hist-time">{time}</span>
              </button>
            </li>
          );
        })}
      </ol>
      {view.rows.length === 0 && <p class="panel-empty">{t("history.empty")}</p>}
    </div>
  );
}

const STATUS_KEY: Record<JobEntry["status"], string> = {
  running: "job.running",
  cancelling: "job.cancelling",
  done: "job.done",
  failed: "job.failed",
  cancelled: "job.cancelled",
};

function JobRow({ job }: { job: JobEntry }) {
  const status = t(STATUS_KEY[job.status]);
  const foot =
    job.progress >= 0 ? `${Math.round(job.progress)}%` : job.status === "running" ? t("job.working") : status;
  return (
    <li class={`job-row ${job.status}`}>
      <div class="job-head">
        <span class="job-label">{job.label}</span>
        <span class="job-status">{status}</span>
      </div>
      <div class="job-stage">{job.detail ?? job.stage}</div>
      <Bar pct={job.progress} striped={job.progress === -1 && job.status === "running"} />
      <div class="job-foot">
        <span>{foot}</span>
        {job.status === "running" && job.cancelable && (
          <button class="link" onClick={() => requestJobCancel(job.id)}>
            {t("common.cancel")}
          </button>
        )}
      </div>
    </li>
  );
}

export function JobsPanel() {
  const list = jobs.value;
  const active = list.filter(isActive).length;
  const finished = list.length - active;
  return (
    <div class="jobs-panel">
      <div class="jobs-summary">
        <span>
          {active} {t("job.active")} · {list.length} {t("job.recent")}
        </span>
        <button class="link" disabled={finished === 0} onClick={clearFinishedJobs}>
          {t("job.clearDone")}
        </button>
      </div>
      {list.length === 0 ? (
        <p class="panel-empty">{t("job.empty")}</p>
      ) : (
        <ul class="job-list">
          {list.map((j) => (
            <JobRow key={j.id} job={j} />
          ))}
        </ul>
      )}
    </div>
  );
}

export function registerShellPanels(): () => void {
  const stops = [
    registerPanelTab({ id: "history", icon: "history", labelKey: "history.title", view: HistoryPanel }),
    registerPanelTab({ id: "jobs", icon: "activity", labelKey: "job.title", view: JobsPanel }),
  ];
  return () => stops.forEach((s) => s());
}
