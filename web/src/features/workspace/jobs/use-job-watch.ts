import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCmd } from "../../../lib/api";
import type { JobOut, JobType } from "../../../lib/commands";
import { useErrorToast } from "../../../lib/use-feedback";
import { useMounted } from "../../../lib/use-load";

export const POLL_INTERVAL_MS = 1500;

// What a panel keeps of the job it watches.
export type JobView = Pick<JobOut, "id" | "status" | "total" | "done" | "failed" | "error">;

export interface JobWatchOptions {
  // The total a job view starts with until the first poll answers.
  startTotal?: number;
  // Run when a poll sees the job end; the busy flag is cleared first.
  onDone: (job: JobOut) => unknown;
  onFailed: (job: JobOut) => unknown;
  // Run when a poll itself fails, before its error toast.
  onPollError: () => unknown;
}

export interface JobWatch {
  // The watched job as last seen; null until a job is started or resumed.
  job: JobView | null;
  busy: boolean;
  // Set before a start command; a failed start clears it again.
  setBusy: (busy: boolean) => void;
  // Watch a job the panel has just started (or found running).
  watch: (jobId: string) => void;
  // Find the newest pending or running job of these types and watch it.
  resumeJob: (projectId: string, types: readonly JobType[]) => Promise<void>;
  pollJob: (jobId: string) => void;
  stopPolling: () => void;
}

// Every panel of the workspace that starts a long job watches it through this:
// one job, one repeating timer and one busy flag per panel. The timer and all
// late replies end with the panel; the job itself runs on in the core.
export function useJobWatch(options: JobWatchOptions): JobWatch {
  const [job, setJob] = useState<JobView | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useMounted();
  const showError = useErrorToast();
  const latest = useRef(options);
  latest.current = options;
  // The running poll: its timer and whether it still counts.
  const poll = useRef<{ timer: number; live: boolean } | null>(null);

  const stopPolling = useCallback(() => {
    if (!poll.current) return;
    window.clearInterval(poll.current.timer);
    poll.current.live = false;
    poll.current = null;
  }, []);

  const pollJob = useCallback(
    (jobId: string) => {
      stopPolling();
      const current = { timer: 0, live: true };
      // Ticks are not chained: a slow reply may overlap the next call. A
      // reply that comes after its poll has stopped is dropped.
      current.timer = window.setInterval(() => {
        invokeCmd("get_job", { jobId }).then(
          (reply) => {
            if (!current.live || !mounted()) return;
            setJob(reply);
            if (reply.status !== "done" && reply.status !== "failed") return;
            stopPolling();
            setBusy(false);
            if (reply.status === "done") latest.current.onDone(reply);
            else latest.current.onFailed(reply);
          },
          (error: unknown) => {
            if (!current.live || !mounted()) return;
            stopPolling();
            setBusy(false);
            latest.current.onPollError();
            showError(error, "操作失败");
          },
        );
      }, POLL_INTERVAL_MS);
      poll.current = current;
    },
    [mounted, stopPolling, showError],
  );

  const watch = useCallback(
    (jobId: string) => {
      setJob({ id: jobId, status: "running", total: latest.current.startTotal ?? 0, done: 0, failed: 0, error: null });
      setBusy(true);
      pollJob(jobId);
    },
    [pollJob],
  );

  const resumeJob = useCallback(
    async (projectId: string, types: readonly JobType[]) => {
      let active: JobOut[];
      try {
        active = await invokeCmd("list_active_jobs", { projectId });
      } catch {
        return;
      }
      if (!mounted()) return;
      // The core lists newest first.
      const found = active.find((j) => types.includes(j.type));
      if (found) watch(found.id);
    },
    [mounted, watch],
  );

  useEffect(() => stopPolling, [stopPolling]);

  return { job, busy, setBusy, watch, resumeJob, pollJob, stopPolling };
}

export type JobPhase = "running" | "done" | "failed";

// "pending" and "running" are both in progress; anything but "done" otherwise is a failure.
export function jobPhase(status: string): JobPhase {
  if (status === "running" || status === "pending") return "running";
  return status === "done" ? "done" : "failed";
}

// done ÷ total as a whole percentage, rounded half up; 0 while total is 0.
export function jobPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.floor((done * 100) / total + 0.5);
}
