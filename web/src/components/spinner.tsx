import { cn } from "../lib/utils";

// A ring in the foreground colour whose upper quarter is primary, turning once a second.
export function Spinner({ className }: { className?: string }) {
  return (
    <span
      aria-hidden="true"
      className={cn(
        "inline-block size-6 animate-spin rounded-full border-2 border-foreground/20 border-t-primary",
        className,
      )}
    />
  );
}
