import { useEffect, useRef, type MouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { cn } from "../lib/utils";

// The one modal layer of the interface: a window-wide layer with a backdrop,
// attached to the end of the document body. Escape and a press on the
// backdrop ask the caller to close it (each can be held back); Tab keeps the
// focus inside, and the focus goes back where it was when the layer goes.
export interface DialogProps {
  onClose: () => void;
  children: ReactNode;
  // Accessible name: the id of the heading, or a text.
  labelledBy?: string;
  label?: string;
  // Hold back Escape or the backdrop, for example while something runs.
  closeOnEscape?: boolean;
  closeOnBackdrop?: boolean;
  // The layer (stacking level, placement) and the backdrop's look.
  className?: string;
  backdropClassName?: string;
  backdropTestId?: string;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Open layers, innermost last: only the innermost one answers Escape.
const openLayers: HTMLElement[] = [];

function focusables(layer: HTMLElement): HTMLElement[] {
  return [...layer.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[inert]"));
}

export function Dialog({
  onClose,
  children,
  labelledBy,
  label,
  closeOnEscape = true,
  closeOnBackdrop = true,
  className,
  backdropClassName,
  backdropTestId,
}: DialogProps) {
  const layerRef = useRef<HTMLDivElement>(null);
  const backdropRef = useRef<HTMLDivElement>(null);
  const latest = useRef({ onClose, closeOnEscape });
  latest.current = { onClose, closeOnEscape };

  useEffect(() => {
    const layer = layerRef.current!;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openLayers.push(layer);
    // An element marked autoFocus has taken the focus already.
    if (!layer.contains(document.activeElement)) (focusables(layer)[0] ?? layer).focus();

    const onKey = (e: KeyboardEvent) => {
      if (openLayers[openLayers.length - 1] !== layer) return;
      if (e.key === "Escape") {
        if (latest.current.closeOnEscape && !e.defaultPrevented) latest.current.onClose();
        return;
      }
      if (e.key !== "Tab") return;
      const items = focusables(layer);
      if (items.length === 0) {
        e.preventDefault();
        layer.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const inside = layer.contains(document.activeElement);
      if (e.shiftKey && (!inside || document.activeElement === first || document.activeElement === layer)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      openLayers.splice(openLayers.indexOf(layer), 1);
      if (previous?.isConnected) previous.focus();
    };
  }, []);

  const onClick = (e: MouseEvent) => {
    if (!closeOnBackdrop) return;
    if (e.target === layerRef.current || e.target === backdropRef.current) onClose();
  };

  return createPortal(
    <div
      ref={layerRef}
      role="dialog"
      aria-modal="true"
      aria-labelledby={labelledBy}
      aria-label={label}
      tabIndex={-1}
      onClick={onClick}
      className={cn("fixed inset-0 z-50 flex items-center justify-center p-4 outline-none", className)}
    >
      <div
        ref={backdropRef}
        data-testid={backdropTestId}
        className={cn("absolute inset-0 animate-fade-in bg-black/40 backdrop-blur-sm", backdropClassName)}
      />
      {children}
    </div>,
    document.body,
  );
}

// The framed panel most dialogs show in the middle of the layer.
export function DialogPanel({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <div
      className={cn(
        "relative w-full max-w-md animate-zoom-in rounded-xl border border-border bg-card p-6 text-card-foreground shadow-2xl",
        className,
      )}
    >
      {children}
    </div>
  );
}
