// Job watching shared by the workspace panels: resuming, polling and the
// progress card.
export { JobProgressCard, type JobProgressCardProps, type JobTexts } from "./job-progress-card";
export {
  jobPercent,
  jobPhase,
  POLL_INTERVAL_MS,
  useJobWatch,
  type JobPhase,
  type JobView,
  type JobWatch,
  type JobWatchOptions,
} from "./use-job-watch";
