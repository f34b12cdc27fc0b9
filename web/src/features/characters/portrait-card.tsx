import { Trash, ZoomIn } from "lucide-react";
import { Button } from "../../components/ui/button";
import { assetUrl } from "../../lib/asset";
import type { CharacterImageOut } from "../../lib/commands";
import { cn } from "../../lib/utils";

// One reference portrait of the character page.
export function PortraitCard({
  image,
  onPreview,
  onMakePrimary,
  onDelete,
}: {
  image: CharacterImageOut;
  onPreview: () => void;
  onMakePrimary: () => void;
  onDelete: () => void;
}) {
  return (
    <div
      data-testid="portrait-card"
      className={cn(
        "overflow-hidden rounded-xl border bg-card",
        image.is_primary ? "border-primary ring-1 ring-primary" : "border-border",
      )}
    >
      <div className="relative">
        <button
          type="button"
          aria-label="预览"
          onClick={onPreview}
          className="group relative block aspect-square w-full cursor-zoom-in bg-muted"
        >
          <img src={assetUrl(image.storage_key)} alt="" className="size-full object-contain" />
          <span className="absolute inset-0 flex items-center justify-center bg-black/0 text-white opacity-0 transition group-hover:bg-black/35 group-hover:opacity-100">
            <ZoomIn className="size-7" />
          </span>
        </button>
        {/* Beside the button, so that the button's name stays "预览". */}
        {image.is_primary && (
          <span className="pointer-events-none absolute top-3 left-3 rounded-full bg-primary px-2.5 py-1 text-xs font-medium text-primary-foreground">
            主参考图
          </span>
        )}
      </div>
      <div className="flex items-center gap-2 px-3 py-2.5">
        <span className="min-w-0 flex-1 text-xs text-muted-foreground">{image.is_primary ? "当前主图" : "备选"}</span>
        {!image.is_primary && (
          <Button variant="outline" size="xs" onClick={onMakePrimary}>
            设为主图
          </Button>
        )}
        <Button
          variant="ghost"
          size="icon-xs"
          aria-label="删除参考图"
          title="删除参考图"
          onClick={onDelete}
          className="text-muted-foreground hover:text-destructive"
        >
          <Trash />
        </Button>
      </div>
    </div>
  );
}
