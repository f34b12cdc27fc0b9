import { Pencil, Trash } from "lucide-react";
import { useState } from "react";
import { Button } from "../../components/ui/button";
import { assetUrl } from "../../lib/asset";
import type { StyleOut } from "../../lib/commands";
import { cn } from "../../lib/utils";
import { PreviewViewer } from "./preview-viewer";

// One style of the library; only custom styles offer editing and deletion.
export function StyleCard({
  style,
  onEdit,
  onDelete,
}: {
  style: StyleOut;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const [viewerOpen, setViewerOpen] = useState(false);
  const system = style.type === "system";
  return (
    <div data-testid="style-card" className="overflow-hidden rounded-xl border border-border bg-card">
      <div className="relative">
        <button
          type="button"
          aria-label="预览图片"
          onClick={() => setViewerOpen(true)}
          className="block aspect-square w-full cursor-zoom-in bg-muted"
        >
          <img
            src={assetUrl(style.preview_storage_key)}
            alt={style.name}
            loading="lazy"
            className="size-full object-contain"
          />
        </button>
        <span
          className={cn(
            "pointer-events-none absolute top-3 left-3 rounded-full px-2.5 py-1 text-xs font-medium",
            system ? "bg-muted text-muted-foreground" : "bg-primary text-primary-foreground",
          )}
        >
          {system ? "预设" : "自定义"}
        </span>
      </div>
      <div className="space-y-1.5 p-4">
        <h3 className="truncate font-medium">{style.name}</h3>
        <p className="line-clamp-2 text-xs leading-5 text-muted-foreground">{style.prompt}</p>
        {style.editable && (
          <div className="flex gap-2 pt-2">
            <Button variant="outline" size="xs" onClick={onEdit}>
              <Pencil />
              编辑
            </Button>
            <Button variant="ghost" size="xs" onClick={onDelete}>
              <Trash />
              删除
            </Button>
          </div>
        )}
      </div>
      {viewerOpen && (
        <PreviewViewer storageKey={style.preview_storage_key} alt={style.name} onClose={() => setViewerOpen(false)} />
      )}
    </div>
  );
}
