import { CircleAlert, CircleCheck, LoaderCircle, Sparkles } from "lucide-react";
import { cn } from "../../../lib/utils";
import { jobPercent, jobPhase, type JobPhase, type JobView } from "./use-job-watch";

export interface JobTexts {
  title: string;
  subtitle: string;
}

export interface JobProgressCardProps {
  job: JobView;
  // The title and subtitle for each phase of the job.
  texts: Record<JobPhase, JobTexts>;
  // Add "· 失败 n" to the title while some items failed and the job has not.
  showFailedCount?: boolean;
  // The percentage on the right and the bar along the bottom edge.
  showProgress?: boolean;
  // The image tab's look: sparkles in place of the warning circle, and a
  // shimmer over the bar while the job runs.
  variant?: "default" | "image";
}

const TONE: Record<JobPhase, { badge: string; bar: string }> = {
  running: { badge: "bg-primary/12 text-primary", bar: "bg-primary" },
  done: { badge: "bg-success/15 text-success", bar: "bg-success" },
  failed: { badge: "bg-destructive/12 text-destructive", bar: "bg-destructive" },
};

// The status card of the job a panel watches. It stays after the job ended,
// until the panel goes.
export function JobProgressCard({ job, texts, showFailedCount, showProgress, variant = "default" }: JobProgressCardProps) {
  const phase = jobPhase(job.status);
  // "failed" is the one status coloured destructive; an unknown one keeps the primary colour.
  const tone = job.status === "done" ? TONE.done : job.status === "failed" ? TONE.failed : TONE.running;
  const { title, subtitle } = texts[phase];
  const percent = jobPercent(job.done, job.total);
  const share = job.total > 0 ? Math.min(1, job.done / job.total) : 0;

  return (
    <div
      data-testid="job-progress"
      className="relative overflow-hidden rounded-xl border border-border bg-card px-4 py-3 text-card-foreground"
    >
      <div className="flex items-center gap-3">
        <span className={cn("flex size-9 shrink-0 items-center justify-center rounded-full", tone.badge)}>
          {phase === "running" ? (
            <LoaderCircle className="size-4.5 animate-spin" aria-hidden />
          ) : phase === "done" ? (
            <CircleCheck className="size-4.5" aria-hidden />
          ) : variant === "image" ? (
            <Sparkles className="size-4.5" aria-hidden />
          ) : (
            <CircleAlert className="size-4.5" aria-hidden />
          )}
        </span>
        <div className="min-w-0 flex-1">
          <p className="text-sm font-medium">
            {title}
            {showFailedCount && job.failed > 0 && job.status !== "failed" && (
              <span className="ml-1 text-destructive-text">{"· 失败 " + job.failed}</span>
            )}
          </p>
          <p className="truncate text-xs text-muted-foreground">{subtitle}</p>
        </div>
        {showProgress && <span className="shrink-0 text-sm font-medium tabular-nums">{percent + "%"}</span>}
      </div>
      {showProgress && (
        <div className="absolute inset-x-0 bottom-0 h-1 bg-muted" aria-hidden>
          <div
            data-testid="job-progress-bar"
            className={cn("relative h-full overflow-hidden transition-[width] duration-500", tone.bar)}
            style={{ width: `${share * 100}%` }}
          >
            {variant === "image" && phase === "running" && (
              <span className="absolute inset-0 animate-shimmer bg-gradient-to-r from-transparent via-white/60 to-transparent" />
            )}
          </div>
        </div>
      )}
    </div>
  );
}
