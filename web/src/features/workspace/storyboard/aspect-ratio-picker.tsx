import { cn } from "../../../lib/utils";

export const ASPECT_RATIOS = ["21:9", "16:9", "3:2", "4:3", "1:1", "3:4", "2:3", "9:16"] as const;

const OUTLINE_PX = 28;

// The outline of a ratio "w:h": the longer side 28 px, the other scaled,
// rounded half up and never below 4 px.
export function ratioOutline(ratio: string): { width: number; height: number } {
  const [w, h] = ratio.split(":").map(Number);
  const r = w > 0 && h > 0 ? w / h : 1;
  const side = (px: number) => Math.max(4, Math.floor(px + 0.5));
  return r >= 1 ? { width: OUTLINE_PX, height: side(OUTLINE_PX / r) } : { width: side(OUTLINE_PX * r), height: OUTLINE_PX };
}

export function AspectRatioPicker({ value, onChange }: { value: string; onChange: (ratio: string) => void }) {
  return (
    <div className="grid grid-cols-4 gap-2">
      {ASPECT_RATIOS.map((ratio) => {
        const chosen = ratio === value;
        const { width, height } = ratioOutline(ratio);
        return (
          <button
            key={ratio}
            type="button"
            aria-pressed={chosen}
            onClick={() => onChange(ratio)}
            className={cn(
              "flex h-16 cursor-pointer flex-col items-center justify-center gap-1.5 rounded-md border text-xs transition-colors outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50",
              chosen
                ? "border-primary bg-primary/10 font-medium text-primary-text"
                : "border-border text-muted-foreground hover:border-primary/40 hover:text-foreground",
            )}
          >
            <span className="flex h-7 items-center">
              <span
                aria-hidden
                className={cn("rounded-[3px] border-2", chosen ? "border-primary" : "border-current")}
                style={{ width, height }}
              />
            </span>
            {ratio}
          </button>
        );
      })}
    </div>
  );
}
