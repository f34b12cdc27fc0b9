import { useState } from "react";
import { Button } from "../../components/ui/button";
import { Input, Textarea } from "../../components/ui/input";
import { invokeCmd } from "../../lib/api";
import { assetUrl } from "../../lib/asset";
import type { StyleOut } from "../../lib/commands";
import { byokStyle } from "../../lib/settings";
import { useBusyAction } from "../../lib/use-busy-action";
import { useMounted } from "../../lib/use-load";
import { makePreview } from "./make-preview";

// A custom style edited in its card's place. It saves what it shows: the
// preview sent is the one on screen, so a prompt changed without a new
// preview keeps the earlier picture.
export function StyleEditor({ style, onClose }: { style: StyleOut; onClose: () => void }) {
  const [name, setName] = useState(style.name);
  const [prompt, setPrompt] = useState(style.prompt);
  const [preview, setPreview] = useState(style.preview_storage_key);
  // One flag for both actions: either one holds both buttons.
  const { busy, run } = useBusyAction();
  const mounted = useMounted();

  const regenerate = () =>
    void run(async () => {
      const key = await makePreview(prompt);
      if (mounted()) setPreview(key);
    });

  const save = () =>
    void run(async () => {
      await invokeCmd("update_style", {
        styleId: style.id,
        body: { name, prompt, preview_storage_key: preview || null },
        ...(await byokStyle()),
      });
      // Also when the editor has moved on meanwhile: the list still reloads.
      onClose();
    });

  return (
    <div data-testid="style-editor" className="overflow-hidden rounded-xl border-2 border-primary bg-card">
      <div className="aspect-square w-full bg-muted">
        {preview && <img src={assetUrl(preview)} alt="" loading="lazy" className="size-full object-contain" />}
      </div>
      <div className="space-y-2 p-4">
        <Input aria-label="画风名称" value={name} onChange={(e) => setName(e.target.value)} />
        <Textarea
          aria-label="提示词"
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
          className="min-h-[60px] text-xs md:text-xs"
        />
        <div className="flex flex-wrap gap-2 pt-1">
          <Button variant="outline" size="xs" disabled={busy} onClick={regenerate}>
            重生预览
          </Button>
          <Button size="xs" disabled={busy} onClick={save}>
            保存
          </Button>
          <Button variant="ghost" size="xs" onClick={onClose}>
            取消
          </Button>
        </div>
      </div>
    </div>
  );
}
