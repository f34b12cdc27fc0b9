import { History, LoaderCircle, Maximize2, RefreshCw, Sparkles, Upload } from "lucide-react";
import { useRef, useState, type ChangeEvent } from "react";
import { ImagePreview, type PreviewImage } from "../../../components/image-preview";
import { Button } from "../../../components/ui/button";
import { invokeCmd } from "../../../lib/api";
import { assetUrl } from "../../../lib/asset";
import type { ShotImageOut, ShotOut } from "../../../lib/commands";
import { byok } from "../../../lib/settings";
import { useErrorToast } from "../../../lib/use-feedback";
import { useMounted } from "../../../lib/use-load";
import { cn } from "../../../lib/utils";

type CardAction = "generate" | "regenerate" | "upload" | "history" | "select";

export interface ShotImageCardProps {
  shot: ShotOut;
  // The shot's new selected image and its image count, for the tab's list.
  onUpdate: (storageKey: string, imageCount: number) => void;
}

// One shot on the image tab: its selected image, generating, redrawing,
// uploading, and its history with the viewer. The tab keys it on the shot's
// id, so its history and viewer survive a reload of the shot list.
export function ShotImageCard({ shot, onUpdate }: ShotImageCardProps) {
  const mounted = useMounted();
  const showFailure = useErrorToast();
  const showError = (error: unknown) => showFailure(error, "操作失败");
  const fileInput = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState<CardAction | null>(null);
  // The running action, at once: a second click in the same moment, before
  // the buttons show disabled, finds it taken.
  const running = useRef(false);
  const [history, setHistory] = useState<ShotImageOut[] | null>(null);
  const [preview, setPreview] = useState<number | null>(null);

  const number = shot.index + 1;
  const alt = "分镜 " + number;
  const selectedKey = shot.selected_image_storage_key;
  const historyShown = history !== null && history.length > 0;
  const previewImages: PreviewImage[] = historyShown
    ? history.map((image) => ({ url: assetUrl(image.storage_key) ?? "", alt }))
    : selectedKey
      ? [{ url: assetUrl(selectedKey) ?? "", alt }]
      : [];

  // Runs one action at a time; every button of the card, and the viewer's
  // select, waits for it.
  const run = async (action: CardAction, work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(action);
    try {
      await work();
    } catch (error) {
      if (mounted()) showError(error);
    } finally {
      running.current = false;
      if (mounted()) setBusy(null);
    }
  };

  const generate = (action: "generate" | "regenerate") =>
    run(action, async () => {
      const credentials = await byok("image");
      const image =
        action === "generate"
          ? await invokeCmd("generate_shot", { shotId: shot.id, body: {}, ...credentials })
          : await invokeCmd("regenerate_shot", { shotId: shot.id, body: {}, ...credentials });
      if (!mounted()) return;
      onUpdate(image.storage_key, shot.image_count + 1);
      setHistory(null);
    });

  const upload = (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    // Cleared at once, so that picking the same file again uploads it again.
    e.target.value = "";
    if (!file) return;
    void run("upload", async () => {
      // The file itself goes over the bridge's binary transport.
      const image = await invokeCmd("upload_shot_image", { shotId: shot.id, bytes: file, filename: file.name });
      if (!mounted()) return;
      onUpdate(image.storage_key, shot.image_count + 1);
      setHistory(null);
    });
  };

  const toggleHistory = () => {
    if (history !== null) {
      setHistory(null);
      return;
    }
    void run("history", async () => {
      const images = await invokeCmd("list_shot_images", { shotId: shot.id });
      if (mounted()) setHistory(images);
    });
  };

  const choose = (index: number) => {
    if (running.current) return;
    const entry = history?.[index];
    setPreview(null);
    if (!entry) return;
    void run("select", async () => {
      await invokeCmd("select_shot_image", { shotId: shot.id, imageId: entry.id });
      if (!mounted()) return;
      setHistory((list) => list?.map((image) => ({ ...image, is_selected: image.id === entry.id })) ?? null);
      onUpdate(entry.storage_key, shot.image_count);
    });
  };

  const drawing = busy === "generate" || busy === "regenerate";
  const shownIndex = preview === null ? null : Math.min(preview, previewImages.length - 1);

  return (
    <article
      data-testid="shot-image-card"
      aria-label={alt}
      className="rounded-xl border border-border bg-card p-4 text-card-foreground shadow-xs"
    >
      <div className="flex flex-col gap-4 sm:flex-row">
        <div className="relative size-[180px] shrink-0 overflow-hidden rounded-lg bg-muted">
          {selectedKey ? (
            <button
              type="button"
              aria-label="预览图片"
              className="group relative size-full cursor-zoom-in"
              onClick={() => setPreview(0)}
            >
              <img
                key={selectedKey}
                src={assetUrl(selectedKey)}
                alt={alt}
                className="size-full animate-zoom-in object-contain"
              />
              <span className="absolute right-2 bottom-2 flex size-7 items-center justify-center rounded-full bg-black/55 text-white opacity-0 transition-opacity group-hover:opacity-100 group-focus-visible:opacity-100">
                <Maximize2 className="size-3.5" aria-hidden />
              </span>
            </button>
          ) : (
            <div className="flex size-full items-center justify-center text-sm text-muted-foreground">待生成</div>
          )}
          {drawing && (
            <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-background/60 text-sm backdrop-blur-sm">
              <LoaderCircle className="size-5 animate-spin text-primary" aria-hidden />
              {busy === "generate" ? "生成中" : "重绘中"}
            </div>
          )}
        </div>

        <div className="flex min-w-0 flex-1 flex-col gap-3">
          <div className="flex items-center gap-2">
            <span className="flex size-7 shrink-0 items-center justify-center rounded-full bg-primary/10 text-xs font-semibold text-primary-text">
              {number}
            </span>
            {selectedKey ? (
              <span className="rounded-full bg-success/15 px-2 py-0.5 text-xs font-medium text-[color-mix(in_oklab,var(--success),black_20%)] dark:text-success">已出图</span>
            ) : (
              <span className="rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground">待生成</span>
            )}
          </div>
          <p className={cn("line-clamp-3 text-sm leading-relaxed", !shot.content && "text-muted-foreground")}>
            {shot.content || "（空内容）"}
          </p>
          <div className="mt-auto flex flex-wrap gap-2">
            <Button size="sm" disabled={busy !== null} onClick={() => void generate("generate")}>
              <Sparkles />
              {busy === "generate" ? "生成中…" : "生成"}
            </Button>
            <Button
              size="sm"
              variant="outline"
              disabled={busy !== null || !selectedKey}
              onClick={() => void generate("regenerate")}
            >
              <RefreshCw />
              {busy === "regenerate" ? "重绘中…" : "重绘"}
            </Button>
            <Button size="sm" variant="outline" disabled={busy !== null} onClick={() => fileInput.current?.click()}>
              <Upload />
              上传替换
            </Button>
            <input
              ref={fileInput}
              type="file"
              accept="image/png,image/jpeg,image/webp"
              className="hidden"
              aria-hidden
              tabIndex={-1}
              onChange={upload}
            />
            <Button
              size="sm"
              variant="ghost"
              aria-expanded={history !== null}
              disabled={busy !== null || shot.image_count === 0}
              onClick={toggleHistory}
            >
              <History />
              {"历史（" + shot.image_count + "）"}
            </Button>
          </div>
        </div>
      </div>

      {history !== null && (
        <div className="mt-4 space-y-2 border-t border-border pt-3">
          <p className="text-xs text-muted-foreground">抽卡历史（点击预览，可在大图中选用）</p>
          {history.length === 0 ? (
            <p className="text-sm text-muted-foreground">暂无</p>
          ) : (
            <div className="grid grid-cols-4 gap-2 md:grid-cols-6">
              {history.map((image, i) => (
                <button
                  key={image.id}
                  type="button"
                  aria-label="预览图片"
                  aria-current={image.is_selected || undefined}
                  className={cn(
                    "aspect-square cursor-zoom-in overflow-hidden rounded-md bg-muted",
                    image.is_selected && "ring-2 ring-primary ring-offset-2 ring-offset-card",
                  )}
                  onClick={() => setPreview(i)}
                >
                  <img src={assetUrl(image.storage_key)} alt="" loading="lazy" className="size-full object-cover" />
                </button>
              ))}
            </div>
          )}
        </div>
      )}

      {shownIndex !== null && previewImages.length > 0 && (
        <ImagePreview
          images={previewImages}
          index={shownIndex}
          onClose={() => setPreview(null)}
          onIndex={setPreview}
          onSelect={historyShown ? choose : undefined}
          selectDisabled={busy !== null}
        />
      )}
    </article>
  );
}
