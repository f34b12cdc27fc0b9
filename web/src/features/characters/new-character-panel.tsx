import { useRef, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Input, Textarea } from "../../components/ui/input";
import { Field } from "../../components/ui/label";
import { Select } from "../../components/ui/select";
import { invokeCmd } from "../../lib/api";
import type { StyleOut } from "../../lib/commands";
import { useBusyAction } from "../../lib/use-busy-action";
import { useToast } from "../../lib/use-feedback";
import { useMounted } from "../../lib/use-load";
import { styleIdOrNull, styleOptions } from "../../lib/style-options";
import { characterHref } from "./character-card";

// The creation form of the library. A new character opens at once, as a new
// history entry, so that going back returns to the library.
export function NewCharacterPanel({ styles }: { styles: StyleOut[] }) {
  const navigate = useNavigate();
  const toast = useToast();
  const [name, setName] = useState("");
  const [appearance, setAppearance] = useState("");
  const [styleId, setStyleId] = useState("");
  const creating = useBusyAction("创建失败");
  // Set at once, where the flag only shows after the next render: a second
  // Enter in the same moment creates nothing.
  const busy = useRef(false);
  const mounted = useMounted();

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy.current) return;
    if (!name.trim() || !appearance.trim()) {
      toast.error("请填写姓名与外貌");
      return;
    }
    busy.current = true;
    void creating.run(async () => {
      try {
        // Sent as typed: the names are the user's, blanks included.
        const character = await invokeCmd("create_character", {
          body: { name, appearance, style_id: styleIdOrNull(styleId) },
        });
        // A reply after the user left the library opens nothing.
        if (!mounted()) return;
        setName("");
        setAppearance("");
        setStyleId("");
        void navigate(characterHref(character.id));
      } finally {
        busy.current = false;
      }
    });
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>新建角色</CardTitle>
      </CardHeader>
      <CardContent>
        <form onSubmit={submit} className="space-y-5">
          <Field htmlFor="new-character-name" label="姓名">
            <Input
              id="new-character-name"
              value={name}
              placeholder="角色名"
              onChange={(e) => setName(e.target.value)}
              className="h-11"
            />
          </Field>
          <Field htmlFor="new-character-appearance" label="外貌描述">
            <Textarea
              id="new-character-appearance"
              value={appearance}
              placeholder="如：短发男孩，戴黑框眼镜，穿白T恤，阳光气质"
              onChange={(e) => setAppearance(e.target.value)}
              className="min-h-[100px]"
            />
          </Field>
          <Field htmlFor="new-character-style" label="画风（生成参考图时带上）">
            <Select
              id="new-character-style"
              value={styleId}
              onValueChange={setStyleId}
              options={styleOptions(styles)}
              placeholder="不绑定"
            />
          </Field>
          <Button type="submit" className="h-11 w-full" disabled={creating.busy}>
            {creating.busy ? "创建中…" : "创建"}
          </Button>
        </form>
      </CardContent>
    </Card>
  );
}
