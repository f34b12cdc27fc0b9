import { useCallback, useMemo } from "react";
import { errorText } from "./api";
import { emitConfirm, emitToast, type ToastType } from "./feedback";
import { useMounted } from "./use-load";

export interface ToastOptions {
  type?: ToastType;
  duration?: number;
}

export function useToast() {
  return useMemo(() => {
    const raise = (message: string, defaults: ToastOptions, options?: ToastOptions) => {
      const o = { ...defaults, ...options };
      return emitToast(o.type ?? "info", message, o.duration ?? 3000);
    };
    return {
      toast: (message: string, options?: ToastOptions) => raise(message, {}, options),
      success: (message: string, options?: ToastOptions) => raise(message, { type: "success" }, options),
      error: (message: string, options?: ToastOptions) => raise(message, { type: "error" }, options),
      info: (message: string, options?: ToastOptions) => raise(message, { type: "info" }, options),
    };
  }, []);
}

export interface ConfirmOptions {
  title: string;
  message?: string;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
}

export function useConfirm() {
  return useMemo(
    () =>
      ({ title, message = "", confirmText = "确认", cancelText = "取消", danger = false }: ConfirmOptions) =>
        emitConfirm(title, message, confirmText, cancelText, danger),
    [],
  );
}

// The question before deleting something: "删除" on the red button.
export function useConfirmDelete() {
  const confirm = useConfirm();
  return useCallback(
    (title: string, message: string) => confirm({ title, message, confirmText: "删除", danger: true }),
    [confirm],
  );
}

// Shows a failed call as an error toast: the core's message, the fallback for
// any other failure, nothing when the call was already answered (cancelled)
// or when the calling component has gone meanwhile.
export function useErrorToast() {
  const { error: showError } = useToast();
  const mounted = useMounted();
  return useCallback(
    (error: unknown, fallback: string) => {
      const text = errorText(error, fallback);
      if (text && mounted()) showError(text);
    },
    [showError, mounted],
  );
}
