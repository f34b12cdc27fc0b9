import { useState } from "react";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Input, Textarea } from "../../components/ui/input";
import { Field } from "../../components/ui/label";
import { invokeCmd } from "../../lib/api";
import { assetUrl } from "../../lib/asset";
import type { StyleOut } from "../../lib/commands";
import { byokStyle } from "../../lib/settings";
import { useBusyAction } from "../../lib/use-busy-action";
import { useToast } from "../../lib/use-feedback";
import { useMounted } from "../../lib/use-load";
import { makePreview } from "./make-preview";
import { PreviewViewer } from "./preview-viewer";

// Two steps: a preview from the prompt, then a name to save it under.
export function NewStylePanel({ onCreated }: { onCreated: (style: StyleOut) => void }) {
  const toast = useToast();
  const [prompt, setPrompt] = useState("");
  const [name, setName] = useState("");
  const [preview, setPreview] = useState<string | null>(null);
  const [viewerOpen, setViewerOpen] = useState(false);
  const previewing = useBusyAction();
  const saving = useBusyAction();
  const mounted = useMounted();

  const generatePreview = () => {
    if (!prompt.trim()) {
      toast.error("请输入画风提示词");
      return;
    }
    void previewing.run(async () => {
      // The prompt goes as typed; only the saved style is trimmed.
      const key = await makePreview(prompt);
      if (mounted()) setPreview(key);
    });
  };

  const save = () => {
    if (!name.trim() || !prompt.trim()) {
      toast.error("请填写画风名称与提示词");
      return;
    }
    void saving.run(async () => {
      const style = await invokeCmd("create_style", {
        body: { name: name.trim(), prompt: prompt.trim(), preview_storage_key: preview },
        ...(await byokStyle()),
      });
      if (!mounted()) return;
      onCreated(style);
      setName("");
      setPrompt("");
      setPreview(null);
    });
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>新建画风</CardTitle>
      </CardHeader>
      <CardContent className="space-y-4">
        <Field htmlFor="new-style-prompt" label="提示词">
          <Textarea
            id="new-style-prompt"
            value={prompt}
            placeholder="如：吉卜力风，水彩，暖色调，手绘"
            onChange={(e) => setPrompt(e.target.value)}
            className="min-h-[80px]"
          />
        </Field>
        <Button variant="outline" className="h-11 w-full" disabled={previewing.busy} onClick={generatePreview}>
          {previewing.busy ? "生成中…" : "生成预览"}
        </Button>
        {preview && (
          <button
            type="button"
            aria-label="预览图片"
            onClick={() => setViewerOpen(true)}
            className="block aspect-square w-full cursor-zoom-in overflow-hidden rounded-lg border border-border bg-muted"
          >
            <img src={assetUrl(preview)} alt="预览" className="size-full object-contain" />
          </button>
        )}
        <Field htmlFor="new-style-name" label="命名">
          <Input
            id="new-style-name"
            value={name}
            placeholder="画风名称"
            onChange={(e) => setName(e.target.value)}
            className="h-11"
          />
        </Field>
        <Button className="h-11 w-full" disabled={saving.busy || !preview} onClick={save}>
          {saving.busy ? "保存中…" : "保存画风"}
        </Button>
        <p className="text-xs text-muted-foreground">先「生成预览」看效果，满意后命名保存。</p>
      </CardContent>
      {viewerOpen && preview && (
        <PreviewViewer storageKey={preview} alt="预览" onClose={() => setViewerOpen(false)} />
      )}
    </Card>
  );
}
