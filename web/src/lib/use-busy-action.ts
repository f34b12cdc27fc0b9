import { useCallback, useState } from "react";
import { useErrorToast } from "./use-feedback";
import { useMounted } from "./use-load";

export interface BusyAction {
  // True while a run is under way.
  busy: boolean;
  // Runs `work` with the flag held. A failure shows as an error toast (the
  // core's message, else the fallback); the flag clears when the work ends,
  // unless the component has gone meanwhile. Never rejects.
  run: (work: () => Promise<unknown>) => Promise<void>;
}

// A user action behind a button that says it is busy while the action runs.
export function useBusyAction(fallback = "操作失败"): BusyAction {
  const [busy, setBusy] = useState(false);
  const mounted = useMounted();
  const showError = useErrorToast();
  const run = useCallback(
    async (work: () => Promise<unknown>) => {
      setBusy(true);
      try {
        await work();
      } catch (error) {
        showError(error, fallback);
      } finally {
        if (mounted()) setBusy(false);
      }
    },
    [fallback, mounted, showError],
  );
  return { busy, run };
}
