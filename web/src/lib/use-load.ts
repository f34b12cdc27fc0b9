import { useCallback, useEffect, useRef, useState, type DependencyList } from "react";

// Whether the calling component is still shown. Replies that arrive after a
// page or panel has gone are dropped by asking this first.
export function useMounted(): () => boolean {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return useCallback(() => mounted.current, []);
}

export interface LoadOptions<T> {
  // Receives each result while the component is still shown.
  onData?: (value: T) => void;
  // Receives each failure while the component is still shown.
  onError?: (error: unknown) => void;
}

export interface Load<T> {
  // The last result applied; undefined until the first load has answered.
  data: T | undefined;
  // Runs the load again; resolves once its result has been applied (or dropped).
  reload: () => Promise<void>;
}

// The load-on-mount pattern: runs `load` when the component is built and
// whenever `deps` change, and again on `reload`. A result that arrives after
// the component has gone, or after `deps` have changed, is dropped.
export function useLoad<T>(load: () => Promise<T>, deps: DependencyList, options: LoadOptions<T> = {}): Load<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const latest = useRef({ load, options });
  latest.current = { load, options };
  // One epoch per set of deps; the effect's cleanup ends it.
  const epoch = useRef({ live: false });

  const run = useCallback(async (current: { live: boolean }) => {
    let value: T;
    try {
      value = await latest.current.load();
    } catch (error) {
      if (current.live) latest.current.options.onError?.(error);
      return;
    }
    if (!current.live) return;
    setData(() => value);
    latest.current.options.onData?.(value);
  }, []);

  useEffect(() => {
    const current = { live: true };
    epoch.current = current;
    void run(current);
    return () => {
      current.live = false;
    };
    // The caller's deps decide when to load again; `run` never changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);

  const reload = useCallback(() => run(epoch.current), [run]);
  return { data, reload };
}
