// One feedback store per page load: toasts and at most one pending confirm
// request. Code outside React (the command module) raises them through the
// store's functions; components read it through useSyncExternalStore.

export type ToastType = "success" | "error" | "info";

export interface Toast {
  id: number;
  type: ToastType;
  message: string;
  duration: number;
}

export interface ConfirmRequest {
  id: number;
  title: string;
  message: string;
  confirmText: string;
  cancelText: string;
  danger: boolean;
  resolve: (answer: boolean) => void;
}

export interface FeedbackSnapshot {
  toasts: Toast[];
  confirm: ConfirmRequest | null;
}

const EMPTY: FeedbackSnapshot = { toasts: [], confirm: null };

let snapshot: FeedbackSnapshot = EMPTY;
let nextToastId = 1;
let nextConfirmId = 1;
const listeners = new Set<() => void>();

function update(next: FeedbackSnapshot) {
  snapshot = next;
  for (const listener of [...listeners]) listener();
}

export function emitToast(type: ToastType = "info", message: string, duration = 3000): number {
  const id = nextToastId++;
  update({ ...snapshot, toasts: [...snapshot.toasts, { id, type, message, duration }] });
  return id;
}

export function dismissToast(id: number): void {
  if (!snapshot.toasts.some((t) => t.id === id)) return;
  update({ ...snapshot, toasts: snapshot.toasts.filter((t) => t.id !== id) });
}

export function emitConfirm(
  title: string,
  message: string,
  confirmText: string,
  cancelText: string,
  danger: boolean,
): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    // A newer question supersedes the open one, which counts as declined.
    snapshot.confirm?.resolve(false);
    const request: ConfirmRequest = {
      id: nextConfirmId++,
      title,
      message,
      confirmText,
      cancelText,
      danger,
      resolve,
    };
    update({ ...snapshot, confirm: request });
  });
}

export function resolveConfirm(answer: boolean): void {
  const pending = snapshot.confirm;
  if (!pending) return;
  pending.resolve(answer);
  update({ ...snapshot, confirm: null });
}

export function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function getSnapshot(): FeedbackSnapshot {
  return snapshot;
}

export function getServerSnapshot(): FeedbackSnapshot {
  return EMPTY;
}
