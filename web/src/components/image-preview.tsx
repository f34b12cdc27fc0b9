import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { useEffect } from "react";
import { Dialog } from "./dialog";

export interface PreviewImage {
  url: string;
  alt?: string;
}

export interface ImagePreviewProps {
  images: PreviewImage[];
  index: number;
  onClose: () => void;
  onIndex: (index: number) => void;
  onSelect?: (index: number) => void;
  selectLabel?: string;
  // The select action is shown but refused (its owner is busy with another
  // action); looking through the pictures still works.
  selectDisabled?: boolean;
}

const ROUND_BUTTON =
  "absolute flex size-11 cursor-pointer items-center justify-center rounded-full bg-white/10 text-white backdrop-blur transition-colors hover:bg-white/20";

// The full-window viewer. It keeps no state: the caller owns whether it is
// shown and which image it shows.
export function ImagePreview({
  images,
  index,
  onClose,
  onIndex,
  onSelect,
  selectLabel = "设为选用",
  selectDisabled = false,
}: ImagePreviewProps) {
  const count = images.length;
  const several = count > 1;

  // The arrows step even while the focus is elsewhere; Escape is the dialog's.
  useEffect(() => {
    if (!several) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "ArrowLeft") onIndex((index - 1 + count) % count);
      else if (e.key === "ArrowRight") onIndex((index + 1) % count);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [count, several, index, onIndex]);

  const item = images[index];

  return (
    <Dialog onClose={onClose} label="图片预览" className="z-[300] p-0" backdropClassName="bg-black/60">
      <button type="button" aria-label="关闭" className={`${ROUND_BUTTON} top-4 right-4`} onClick={onClose}>
        <X className="size-5" />
      </button>
      {several && (
        <>
          <button
            type="button"
            aria-label="上一张"
            className={`${ROUND_BUTTON} top-1/2 left-4 -translate-y-1/2`}
            onClick={() => onIndex((index - 1 + count) % count)}
          >
            <ChevronLeft className="size-6" />
          </button>
          <button
            type="button"
            aria-label="下一张"
            className={`${ROUND_BUTTON} top-1/2 right-4 -translate-y-1/2`}
            onClick={() => onIndex((index + 1) % count)}
          >
            <ChevronRight className="size-6" />
          </button>
        </>
      )}
      {item && (
        <img
          key={index}
          src={item.url}
          alt={item.alt ?? ""}
          className="relative max-h-[88vh] max-w-[92vw] animate-zoom-in rounded-lg object-contain shadow-2xl"
        />
      )}
      {several && (
        <div className="absolute bottom-6 left-1/2 flex -translate-x-1/2 items-center gap-3 rounded-full bg-black/50 px-4 py-2 text-sm text-white backdrop-blur">
          <span>
            {index + 1} / {count}
          </span>
          {onSelect && (
            <button
              type="button"
              disabled={selectDisabled}
              className="cursor-pointer rounded-full bg-white px-3 py-1 text-xs font-medium text-black hover:bg-white/90 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-white"
              onClick={() => onSelect(index)}
            >
              {selectLabel}
            </button>
          )}
        </div>
      )}
    </Dialog>
  );
}
