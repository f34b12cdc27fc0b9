import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Textarea } from "../../components/ui/input";
import { Field } from "../../components/ui/label";
import { Select } from "../../components/ui/select";
import type { StyleOut } from "../../lib/commands";
import { styleOptions } from "../../lib/style-options";

// The editing panel of the character page. Saving and generating run on
// their own, each disabling only its own button.
export function AppearancePanel({
  appearance,
  styleId,
  styles,
  saving,
  generating,
  onAppearance,
  onStyleId,
  onSave,
  onGenerate,
}: {
  appearance: string;
  styleId: string;
  styles: StyleOut[];
  saving: boolean;
  generating: boolean;
  onAppearance: (value: string) => void;
  onStyleId: (value: string) => void;
  onSave: () => void;
  onGenerate: () => void;
}) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>外貌与生成</CardTitle>
      </CardHeader>
      <CardContent className="space-y-5">
        <Field htmlFor="character-appearance" label="外貌描述（喂给生图）">
          <Textarea
            id="character-appearance"
            value={appearance}
            onChange={(e) => onAppearance(e.target.value)}
            className="min-h-[140px]"
          />
        </Field>
        <Field htmlFor="character-style" label="画风（生成参考图时带上）">
          <Select
            id="character-style"
            value={styleId}
            onValueChange={onStyleId}
            options={styleOptions(styles)}
            placeholder="不绑定"
          />
        </Field>
        <div className="grid grid-cols-2 gap-3">
          <Button variant="outline" className="h-11" disabled={saving} onClick={onSave}>
            {saving ? "保存中…" : "保存"}
          </Button>
          <Button className="h-11" disabled={generating} onClick={onGenerate}>
            {generating ? "生成中…" : "生成参考图"}
          </Button>
        </div>
        <p className="text-xs leading-relaxed text-muted-foreground">
          未填方舟 Key 时返回 mock 占位图；在「设置」填好 Key、后端配好模型后即为真实生图。
        </p>
      </CardContent>
    </Card>
  );
}
