import { CircleCheck, CircleExclamationPoint, Info, X } from "lucide-react";
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { createPortal } from "react-dom";
import {
  dismissToast,
  getServerSnapshot,
  getSnapshot,
  resolveConfirm,
  subscribe,
  type ConfirmRequest,
  type Toast,
} from "../lib/feedback";
import { cn } from "../lib/utils";
import { Dialog, DialogPanel } from "./dialog";
import { Button } from "./ui/button";

const ICONS = {
  success: <CircleCheck className="size-5 shrink-0 text-primary" />,
  error: <CircleExclamationPoint className="size-5 shrink-0 text-destructive" />,
  info: <Info className="size-5 shrink-0 text-muted-foreground" />,
};

function ToastCard({ toast }: { toast: Toast }) {
  useEffect(() => {
    if (toast.duration <= 0) return;
    const timer = window.setTimeout(() => dismissToast(toast.id), toast.duration);
    return () => window.clearTimeout(timer);
  }, [toast.id, toast.duration]);

  return (
    <div
      role={toast.type === "error" ? "alert" : "status"}
      data-toast-type={toast.type}
      className="pointer-events-auto flex animate-toast-in items-start gap-3 rounded-lg border border-foreground/10 bg-background/80 p-3.5 shadow-lg backdrop-blur-xl"
    >
      {ICONS[toast.type]}
      <p className="min-w-0 flex-1 pt-0.5 text-sm break-words">{toast.message}</p>
      <button
        type="button"
        aria-label="关闭"
        onClick={() => dismissToast(toast.id)}
        className="-m-1 cursor-pointer rounded-sm p-1 text-muted-foreground transition-colors hover:text-foreground"
      >
        <X className="size-4" />
      </button>
    </div>
  );
}

function ConfirmDialog({ request }: { request: ConfirmRequest }) {
  return (
    <Dialog
      onClose={() => resolveConfirm(false)}
      labelledBy="qelvo-confirm-title"
      className="z-[210]"
      backdropClassName="bg-black/30"
      backdropTestId="confirm-backdrop"
    >
      <DialogPanel className="max-w-[28rem]">
        <h2 id="qelvo-confirm-title" className="text-lg font-semibold">
          {request.title}
        </h2>
        {request.message && <p className="mt-2 text-sm text-muted-foreground">{request.message}</p>}
        <div className="mt-6 flex justify-end gap-2">
          <Button variant="ghost" className="h-11" onClick={() => resolveConfirm(false)}>
            {request.cancelText}
          </Button>
          <Button
            variant={request.danger ? "destructive" : "default"}
            className="h-11"
            autoFocus
            onClick={() => resolveConfirm(true)}
          >
            {request.confirmText}
          </Button>
        </div>
      </DialogPanel>
    </Dialog>
  );
}

export function FeedbackProvider({ children }: { children: ReactNode }) {
  const { toasts, confirm } = useSyncExternalStore(subscribe, getSnapshot, getServerSnapshot);
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);

  return (
    <>
      {children}
      {mounted &&
        createPortal(
          <>
            <div
              className={cn(
                "pointer-events-none fixed top-4 right-4 z-[200] flex w-[calc(100%-2rem)] max-w-[24rem] flex-col gap-2",
              )}
            >
              {toasts.map((toast) => (
                <ToastCard key={toast.id} toast={toast} />
              ))}
            </div>
            {confirm && <ConfirmDialog key={confirm.id} request={confirm} />}
          </>,
          document.body,
        )}
    </>
  );
}
