import { Check, ChevronDown, Users } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { assetUrl } from "../../../lib/asset";
import { cn } from "../../../lib/utils";

export interface PickerCharacter {
  id: string;
  name: string;
  primary_image_storage_key: string | null;
}

export interface CharacterPickerProps {
  characters: PickerCharacter[];
  selectedIds: string[];
  onToggle: (characterId: string) => void;
  disabled?: boolean;
}

// A button that opens the character list under it; each entry toggles one
// character. A press outside the picker or Escape closes the list.
export function CharacterPicker({ characters, selectedIds, onToggle, disabled }: CharacterPickerProps) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const listId = useId();

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPointer);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const selected = characters.filter((c) => selectedIds.includes(c.id));

  return (
    <div ref={rootRef} className="relative">
      <button
        type="button"
        disabled={disabled}
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        onClick={() => setOpen((o) => !o)}
        className="flex h-9 w-full cursor-pointer items-center gap-2 rounded-md border border-input px-3 text-left text-sm transition-colors outline-none hover:bg-muted/50 focus-visible:ring-[3px] focus-visible:ring-ring/30 disabled:cursor-default disabled:opacity-50 dark:bg-input/20"
      >
        <Users className="size-4 shrink-0 text-muted-foreground" />
        <span className={cn("min-w-0 flex-1 truncate", selected.length === 0 && "text-muted-foreground")}>
          {selected.length === 0 ? "选择角色…" : selected.map((c) => c.name).join("、")}
        </span>
        <ChevronDown className={cn("size-4 shrink-0 text-muted-foreground transition-transform", open && "rotate-180")} />
      </button>
      {open && (
        <ul
          id={listId}
          className="absolute inset-x-0 top-full z-20 mt-1 max-h-64 overflow-y-auto rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-lg"
        >
          {characters.length === 0 ? (
            <li className="px-2 py-3 text-center text-sm text-muted-foreground">角色库为空，请先创建角色</li>
          ) : (
            characters.map((c) => {
              const on = selectedIds.includes(c.id);
              const portrait = assetUrl(c.primary_image_storage_key);
              return (
                <li key={c.id}>
                  <button
                    type="button"
                    aria-pressed={on}
                    onClick={() => {
                      if (!disabled) onToggle(c.id);
                    }}
                    className={cn(
                      "flex w-full cursor-pointer items-center gap-2 rounded-sm px-2 py-1.5 text-left text-sm outline-none hover:bg-muted focus-visible:bg-muted",
                      on && "text-primary-text",
                    )}
                  >
                    {portrait ? (
                      <img src={portrait} alt={c.name} className="size-6 shrink-0 rounded-sm object-cover" />
                    ) : (
                      <span
                        aria-hidden
                        className="flex size-6 shrink-0 items-center justify-center rounded-sm bg-muted text-xs text-muted-foreground"
                      >
                        {Array.from(c.name)[0] ?? ""}
                      </span>
                    )}
                    <span className="min-w-0 flex-1 truncate">{c.name}</span>
                    {on && <Check className="size-4 shrink-0" />}
                  </button>
                </li>
              );
            })
          )}
        </ul>
      )}
    </div>
  );
}
