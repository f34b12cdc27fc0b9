import { GripVertical, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type DragEvent } from "react";
import { Textarea } from "../../../components/ui/input";
import { invokeCmd } from "../../../lib/api";
import { assetUrl } from "../../../lib/asset";
import type { ShotOut } from "../../../lib/commands";
import { useBusyAction } from "../../../lib/use-busy-action";
import { useMounted } from "../../../lib/use-load";
import { cn } from "../../../lib/utils";
import { CharacterPicker, type PickerCharacter } from "./character-picker";

export interface ShotCardProps {
  shot: ShotOut;
  characters: PickerCharacter[];
  dragging: boolean;
  onShotChanged: (shot: ShotOut) => void;
  onDelete: (shotId: string) => void;
  onDragStart: (e: DragEvent, shotId: string) => void;
  onDrop: (e: DragEvent, shotId: string) => void;
  onDragEnd: () => void;
  // Held by the tab, so it goes when the tab goes.
  carried: Map<string, CarriedCard>;
}

// The card's own save brings a record with a new updated_at, which rebuilds
// the card. What the user had on the old card at that moment (texts typed
// since, which box had the caret, the saved mark) is left here under the
// record's id and time, and the card built for exactly that record takes it
// up. Any other new record starts afresh.
export interface CarriedCard {
  updatedAt: string;
  content: string;
  prompt: string;
  changed: boolean;
  saved: boolean;
  focus: { field: "content" | "prompt"; start: number; end: number } | null;
}

// One shot of the storyboard. The tab keys it on (id, updated_at), so a
// record with a new time builds the card afresh.
export function ShotCard({
  shot,
  characters,
  dragging,
  onShotChanged,
  onDelete,
  onDragStart,
  onDrop,
  onDragEnd,
  carried,
}: ShotCardProps) {
  const mounted = useMounted();
  const [taken] = useState(() => {
    const entry = carried.get(shot.id);
    return entry?.updatedAt === shot.updated_at ? entry : null;
  });
  const [content, setContent] = useState(taken ? taken.content : shot.content);
  const [prompt, setPrompt] = useState(taken ? taken.prompt : (shot.prompt ?? ""));
  const [changed, setChanged] = useState(taken?.changed ?? false);
  const saving = useBusyAction("保存失败");
  const [savedAt, setSavedAt] = useState(taken?.saved ? 1 : 0);
  const characterSaving = useBusyAction("保存失败");
  // The latest texts for a reply that lands after the user typed on.
  const draft = useRef({ content, prompt, changed, saved: savedAt > 0 });
  const contentBox = useRef<HTMLTextAreaElement>(null);
  const promptBox = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    if (!taken?.focus) return;
    const box = taken.focus.field === "content" ? contentBox.current : promptBox.current;
    box?.focus();
    box?.setSelectionRange(taken.focus.start, taken.focus.end);
  }, [taken]);

  const carryOver = (reply: ShotOut, saved: boolean) => {
    const active = document.activeElement;
    const box = active === contentBox.current ? contentBox.current : active === promptBox.current ? promptBox.current : null;
    carried.set(reply.id, {
      updatedAt: reply.updated_at,
      content: draft.current.content,
      prompt: draft.current.prompt,
      changed: draft.current.changed,
      saved,
      focus: box && {
        field: box === contentBox.current ? "content" : "prompt",
        start: box.selectionStart,
        end: box.selectionEnd,
      },
    });
  };

  const number = shot.index + 1;
  const thumb = assetUrl(shot.selected_image_storage_key);

  const saveTexts = () => {
    if (!changed) return;
    setChanged(false);
    draft.current.changed = false;
    void saving.run(async () => {
      const reply = await invokeCmd("update_shot", {
        shotId: shot.id,
        body: { content, prompt: prompt === "" ? null : prompt },
      });
      if (!mounted()) return;
      setSavedAt(Date.now());
      draft.current.saved = true;
      carryOver(reply, true);
      onShotChanged(reply);
    });
  };

  const toggleCharacter = (characterId: string) => {
    if (characterSaving.busy) return;
    const ids = shot.character_ids.includes(characterId)
      ? shot.character_ids.filter((id) => id !== characterId)
      : [...shot.character_ids, characterId];
    void characterSaving.run(async () => {
      const reply = await invokeCmd("update_shot", { shotId: shot.id, body: { character_ids: ids } });
      if (!mounted()) return;
      carryOver(reply, draft.current.saved);
      onShotChanged(reply);
    });
  };

  return (
    <article
      data-testid="shot-card"
      aria-label={"分镜 " + number}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => onDrop(e, shot.id)}
      className={cn(
        "space-y-3 rounded-xl border border-border bg-card p-4 text-card-foreground transition-opacity",
        dragging && "opacity-50 ring-2 ring-primary",
      )}
    >
      <div className="flex items-center gap-2.5">
        <button
          type="button"
          draggable
          aria-label="拖拽排序"
          title="拖拽排序"
          onDragStart={(e) => onDragStart(e, shot.id)}
          onDragEnd={onDragEnd}
          className="flex size-7 cursor-grab items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-muted hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 active:cursor-grabbing"
        >
          <GripVertical className="size-4" />
        </button>
        <span className="flex size-7 shrink-0 items-center justify-center rounded-full bg-primary/10 text-xs font-semibold text-primary-text">
          {number}
        </span>
        {thumb && <img src={thumb} alt={"分镜 " + number} className="size-10 rounded-md object-cover" />}
        <span
          className={cn(
            "rounded-full px-2 py-0.5 text-xs",
            shot.status === "generated" ? "bg-primary/10 text-primary-text" : "bg-muted text-muted-foreground",
          )}
        >
          {shot.status === "generated" ? "已出图" : "待生成"}
        </span>
        <button
          type="button"
          aria-label="删除分镜"
          onClick={() => onDelete(shot.id)}
          className="ml-auto flex size-8 cursor-pointer items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-destructive/10 hover:text-destructive"
        >
          <Trash2 className="size-4" />
        </button>
      </div>
      <Textarea
        aria-label={"分镜 " + number + " 内容"}
        value={content}
        placeholder="动作 + 台词 / 旁白"
        ref={contentBox}
        onChange={(e) => {
          setContent(e.target.value);
          setChanged(true);
          Object.assign(draft.current, { content: e.target.value, changed: true });
        }}
        onBlur={saveTexts}
        className="min-h-16"
      />
      <Textarea
        aria-label={"分镜 " + number + " 提示词"}
        value={prompt}
        placeholder="生图画面提示词（留空则在 M4 自动拼接）"
        ref={promptBox}
        onChange={(e) => {
          setPrompt(e.target.value);
          setChanged(true);
          Object.assign(draft.current, { prompt: e.target.value, changed: true });
        }}
        onBlur={saveTexts}
        className="min-h-11 font-mono text-xs md:text-xs"
      />
      <div className="space-y-1.5">
        <p className="text-xs text-muted-foreground">角色</p>
        <CharacterPicker
          characters={characters}
          selectedIds={shot.character_ids}
          onToggle={toggleCharacter}
          disabled={characterSaving.busy}
        />
      </div>
      <p className={cn("h-4 text-xs", saving.busy ? "text-muted-foreground" : "text-primary-text")} aria-live="polite">
        {saving.busy ? "保存中…" : savedAt > 0 ? "已保存" : ""}
      </p>
    </article>
  );
}
