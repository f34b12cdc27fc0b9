import type { HTMLAttributes } from "react";
import { cn } from "../../lib/utils";

type CardSize = "default" | "sm";

export function Card({ className, size = "default", ...props }: HTMLAttributes<HTMLDivElement> & { size?: CardSize }) {
  return (
    <div
      data-size={size}
      className={cn(
        "group/card flex flex-col rounded-lg border border-border bg-card text-card-foreground shadow-xs",
        size === "sm" ? "gap-3 py-4" : "gap-5 py-6",
        className,
      )}
      {...props}
    />
  );
}

export function CardHeader({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return (
    <div
      className={cn("grid auto-rows-min items-start gap-1.5 px-6 group-data-[size=sm]/card:px-4", className)}
      {...props}
    />
  );
}

export function CardTitle({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("leading-snug font-semibold", className)} {...props} />;
}

export function CardDescription({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("text-sm text-muted-foreground", className)} {...props} />;
}

export function CardContent({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("px-6 group-data-[size=sm]/card:px-4", className)} {...props} />;
}
