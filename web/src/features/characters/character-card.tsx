import { ArrowRight, Trash, User } from "lucide-react";
import type { MouseEvent } from "react";
import { Link } from "react-router";
import { assetUrl } from "../../lib/asset";
import type { CharacterOut } from "../../lib/commands";

export function characterHref(id: string): string {
  return `/characters/workspace?id=${encodeURIComponent(id)}`;
}

// "3 张参考图 · 水彩": the count, and the bound style when there is one.
export function characterSummary(character: Pick<CharacterOut, "image_count" | "style_name">): string {
  const count = `${character.image_count} 张参考图`;
  return character.style_name ? `${count} · ${character.style_name}` : count;
}

// One card of the library: the whole card opens the character; the delete
// button sits beside the link, so its press never reaches it.
export function CharacterCard({
  character,
  onDelete,
}: {
  character: CharacterOut;
  onDelete: (e: MouseEvent, character: CharacterOut) => void;
}) {
  const portrait = assetUrl(character.primary_image?.storage_key);
  return (
    <div className="group relative" data-testid="character-card">
      <Link
        to={characterHref(character.id)}
        className="flex aspect-[4/5] flex-col overflow-hidden rounded-xl border border-border bg-card transition-shadow hover:shadow-lg focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:outline-none"
      >
        <div className="relative min-h-0 flex-1 bg-muted">
          {portrait ? (
            <img src={portrait} alt={character.name} className="size-full object-contain" />
          ) : (
            <div className="flex size-full flex-col items-center justify-center gap-2 text-muted-foreground">
              <User className="size-10" />
              <span className="text-sm">未生成</span>
            </div>
          )}
        </div>
        <div className="flex items-center gap-3 border-t border-border px-4 py-3">
          <div className="min-w-0 flex-1">
            <h3 className="truncate font-medium">{character.name}</h3>
            <p className="mt-1 truncate text-xs text-muted-foreground">{characterSummary(character)}</p>
          </div>
          <ArrowRight className="size-4 shrink-0 text-muted-foreground transition-transform group-hover:translate-x-0.5" />
        </div>
      </Link>
      <button
        type="button"
        aria-label="删除角色"
        title="删除角色"
        onClick={(e) => onDelete(e, character)}
        className="absolute top-3 right-3 flex size-8 cursor-pointer items-center justify-center rounded-full bg-background/80 text-muted-foreground opacity-0 backdrop-blur transition-opacity group-hover:opacity-100 hover:text-destructive focus-visible:opacity-100"
      >
        <Trash className="size-4" />
      </button>
    </div>
  );
}
