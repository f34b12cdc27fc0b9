import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { cn } from "../lib/utils";

export interface TabItem<K extends string> {
  key: K;
  label: string;
  icon?: ReactNode;
}

export interface TabRowProps<K extends string> {
  tabs: readonly TabItem<K>[];
  active: K;
  onSelect: (key: K) => void;
  // Mark the active tab as the current page too (a tab that is an address).
  markCurrent?: boolean;
  className?: string;
}

// The rounded segmented row of tabs; the active one is raised. The arrow keys
// move between tabs as in any tab list.
export function TabRow<K extends string>({ tabs, active, onSelect, markCurrent, className }: TabRowProps<K>) {
  const rowRef = useRef<HTMLDivElement>(null);

  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!step || tabs.length === 0) return;
    e.preventDefault();
    const at = Math.max(0, tabs.findIndex((t) => t.key === active));
    const next = (at + step + tabs.length) % tabs.length;
    onSelect(tabs[next].key);
    rowRef.current?.querySelectorAll<HTMLButtonElement>('[role="tab"]')[next]?.focus();
  };

  return (
    <div ref={rowRef} role="tablist" onKeyDown={onKeyDown} className={cn("inline-flex rounded-full bg-muted p-1", className)}>
      {tabs.map((tab) => {
        const selected = tab.key === active;
        return (
          <button
            key={tab.key}
            type="button"
            role="tab"
            aria-selected={selected}
            aria-current={markCurrent && selected ? "page" : undefined}
            tabIndex={selected ? 0 : -1}
            onClick={() => onSelect(tab.key)}
            className={cn(
              "flex h-9 cursor-pointer items-center gap-2 rounded-full px-4 text-sm transition-colors outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 [&_svg]:size-4",
              selected ? "bg-background font-medium shadow-sm" : "text-muted-foreground hover:text-foreground",
            )}
          >
            {tab.icon}
            {tab.label}
          </button>
        );
      })}
    </div>
  );
}
