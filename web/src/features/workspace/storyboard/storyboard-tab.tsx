import { NotebookPen, Plus, Sparkles } from "lucide-react";
import { useEffect, useRef, useState, type DragEvent } from "react";
import { Button } from "../../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../../components/ui/card";
import { Input, Textarea } from "../../../components/ui/input";
import { Field } from "../../../components/ui/label";
import { Select } from "../../../components/ui/select";
import { invokeCmd } from "../../../lib/api";
import type { ProjectOut, ProjectType, ShotOut } from "../../../lib/commands";
import { byok } from "../../../lib/settings";
import { styleIdOrNull, styleOptions } from "../../../lib/style-options";
import { useBusyAction } from "../../../lib/use-busy-action";
import { useConfirm, useConfirmDelete, useErrorToast, useToast } from "../../../lib/use-feedback";
import { useLoad, useMounted } from "../../../lib/use-load";
import { NarrationPanel } from "../narration/narration-panel";
import { useJobWatch } from "../jobs";
import { AspectRatioPicker } from "./aspect-ratio-picker";
import type { PickerCharacter } from "./character-picker";
import { ShotCard, type CarriedCard } from "./shot-card";

interface StyleChoice {
  id: string;
  name: string;
  type: string;
}

const SPLIT_FAILED_TEXT = "分镜失败，请稍后重试或修改脚本";

// Moves the dragged shot to the place the target had: after it when moving
// down, before it when moving up. Null when either is not in the list.
export function moveShot<T extends { id: string }>(list: T[], draggedId: string, targetId: string): T[] | null {
  const from = list.findIndex((s) => s.id === draggedId);
  const to = list.findIndex((s) => s.id === targetId);
  if (from < 0 || to < 0 || from === to) return null;
  const next = list.filter((s) => s.id !== draggedId);
  next.splice(to, 0, list[from]);
  return next;
}

// The first panel of the workspace: the project's fields, the smart split
// and the shot list; in video projects also the narration panel.
export function StoryboardTab({ projectId, projectType }: { projectId: string; projectType: ProjectType }) {
  const video = projectType === "video";
  const toast = useToast();
  const confirm = useConfirm();
  const confirmDelete = useConfirmDelete();
  const mounted = useMounted();
  const showFailure = useErrorToast();
  const showError = (error: unknown) => showFailure(error, "操作失败");

  const project = useRef<ProjectOut | null>(null);
  const [name, setName] = useState("");
  const [script, setScript] = useState("");
  const [styleId, setStyleId] = useState("");
  const [ratio, setRatio] = useState("1:1");
  const fieldsChanged = useRef(false);
  const fieldsSaving = useBusyAction();
  const [shots, setShots] = useState<ShotOut[]>([]);
  const [characters, setCharacters] = useState<PickerCharacter[]>([]);
  const [styles, setStyles] = useState<StyleChoice[]>([]);
  const [hasNarration, setHasNarration] = useState(false);
  const adding = useBusyAction();
  const [draggedId, setDraggedId] = useState<string | null>(null);
  const carried = useRef(new Map<string, CarriedCard>());

  const { reload } = useLoad(
    () =>
      Promise.all([
        invokeCmd("get_project", { projectId }),
        invokeCmd("list_shots", { projectId }),
        invokeCmd("list_characters"),
        invokeCmd("list_styles"),
        invokeCmd("list_audio_tracks", { projectId }),
      ]),
    [projectId],
    {
      onData: ([p, shotList, characterList, styleList, tracks]) => {
        setHasNarration(tracks.length > 0);
        project.current = p;
        setName(p.name);
        setScript(p.script);
        setStyleId(p.style_id ?? "");
        setRatio(p.aspect_ratio ?? "1:1");
        setShots(shotList);
        setCharacters(
          characterList.map((c) => ({
            id: c.id,
            name: c.name,
            primary_image_storage_key: c.primary_image?.storage_key ?? null,
          })),
        );
        setStyles(styleList.map((s) => ({ id: s.id, name: s.name, type: s.type })));
      },
      onError: showError,
    },
  );

  const split = useJobWatch({
    onDone: () => reload(),
    onFailed: (job) => toast.error(job.error?.trim() || SPLIT_FAILED_TEXT),
    onPollError: () => reload(),
  });
  const { resumeJob } = split;

  useEffect(() => {
    void resumeJob(projectId, ["split", "regenerate_shots"]);
  }, [projectId, resumeJob]);

  const fieldsBody = () => ({ name, script, style_id: styleIdOrNull(styleId), aspect_ratio: ratio });

  const changeField = <T,>(set: (value: T) => void) => (value: T) => {
    set(value);
    fieldsChanged.current = true;
  };

  // Leaving a field writes all four fields once, only after a change.
  const saveFields = () => {
    if (!project.current || !fieldsChanged.current) return;
    fieldsChanged.current = false;
    void fieldsSaving.run(async () => {
      project.current = await invokeCmd("update_project", { projectId, body: fieldsBody() });
    });
  };

  // Unsaved fields go first; when that fails no split starts.
  const saveBeforeSplit = async (): Promise<boolean> => {
    if (!fieldsChanged.current) return true;
    fieldsChanged.current = false;
    try {
      project.current = await invokeCmd("update_project", { projectId, body: fieldsBody() });
      return true;
    } catch (error) {
      showError(error);
      return false;
    }
  };

  const startSplit = async () => {
    if (video) {
      if (!hasNarration) {
        toast.error("请先生成语音再分镜");
        return;
      }
    } else if (!script.trim()) {
      toast.error("请先填写脚本再分镜");
      return;
    }
    if (shots.length > 0) {
      const yes = await confirm({
        title: "重新分镜",
        message: video
          ? "将由最新语音重新派生分镜,清空现有分镜及已绑定的角色,确定?"
          : "将清空现有分镜并重新生成，确定？",
        confirmText: "清空并重新分镜",
        cancelText: "取消",
        danger: true,
      });
      if (!yes) return;
    }
    if (!(await saveBeforeSplit()) || !mounted()) return;
    split.setBusy(true);
    try {
      const credentials = await byok("text");
      const started = video
        ? await invokeCmd("regenerate_shots_from_audio", { projectId, ...credentials })
        : await invokeCmd("split_storyboard", { projectId, body: {}, ...credentials });
      if (mounted()) split.watch(started.id);
    } catch (error) {
      if (!mounted()) return;
      split.setBusy(false);
      showError(error);
    }
  };

  const addShot = () =>
    void adding.run(async () => {
      const shot = await invokeCmd("add_shot", { projectId, body: { content: "" } });
      if (mounted()) setShots((list) => [...list, shot]);
    });

  const deleteShot = async (shotId: string) => {
    const yes = await confirmDelete("删除分镜", "删除该分镜？");
    if (!yes) return;
    try {
      await invokeCmd("delete_shot", { shotId });
      if (mounted()) setShots((list) => list.filter((s) => s.id !== shotId));
    } catch (error) {
      showError(error);
    }
  };

  const replaceShot = (shot: ShotOut) => setShots((list) => list.map((s) => (s.id === shot.id ? shot : s)));

  const onDragStart = (e: DragEvent, shotId: string) => {
    e.dataTransfer.effectAllowed = "move";
    e.dataTransfer.setData("text/plain", shotId);
    setDraggedId(shotId);
  };

  const onDrop = async (e: DragEvent, targetId: string) => {
    e.preventDefault();
    const dragged = draggedId;
    setDraggedId(null);
    if (!dragged) return;
    const next = moveShot(shots, dragged, targetId);
    if (!next) return;
    setShots(next);
    try {
      const reply = await invokeCmd("reorder_shots", { projectId, body: { shot_ids: next.map((s) => s.id) } });
      if (mounted()) setShots(reply);
    } catch (error) {
      if (!mounted()) return;
      showError(error);
      void reload();
    }
  };

  const splitLabel = split.busy ? "分镜中…" : "智能分镜";
  const emptyText = video
    ? hasNarration
      ? "语音已就绪，点上方「智能分镜」生成分镜。"
      : "还没有分镜，先生成语音再点「智能分镜」。"
    : "还没有分镜，填好脚本后点「智能分镜」自动拆分。";

  return (
    <div className="grid gap-6 lg:grid-cols-[380px_minmax(0,1fr)] lg:items-start">
      <Card className="lg:sticky lg:top-24">
        <CardHeader>
          <CardTitle>
            <h2>项目信息</h2>
          </CardTitle>
        </CardHeader>
        <CardContent className="space-y-5">
          <Field htmlFor="project-name" label="项目名称">
            <Input id="project-name" value={name} onChange={(e) => changeField(setName)(e.target.value)} onBlur={saveFields} />
          </Field>
          <Field htmlFor="project-script" label="脚本">
            <Textarea
              id="project-script"
              value={script}
              placeholder="把你的漫画脚本粘贴到这里…"
              onChange={(e) => changeField(setScript)(e.target.value)}
              onBlur={saveFields}
              className="min-h-[200px]"
            />
          </Field>
          <Field htmlFor="project-style" label="画风">
            <Select
              id="project-style"
              value={styleId}
              onValueChange={changeField(setStyleId)}
              options={styleOptions(styles)}
              placeholder="不绑定"
              onBlur={saveFields}
            />
          </Field>
          <div className="space-y-2">
            <p className="text-sm leading-none font-medium" id="project-ratio-label">
              图片比例
            </p>
            <div role="group" aria-labelledby="project-ratio-label">
              <AspectRatioPicker value={ratio} onChange={changeField(setRatio)} />
            </div>
            <p className="text-xs text-muted-foreground">全项目出图统一比例，单张/批量生图默认沿用。</p>
          </div>
          {!video && (
            <div className="flex items-center gap-3">
              <Button onClick={() => void startSplit()} disabled={split.busy}>
                <Sparkles />
                {splitLabel}
              </Button>
              {fieldsSaving.busy && <span className="text-xs text-muted-foreground">保存中…</span>}
            </div>
          )}
          <p className="text-xs leading-relaxed text-muted-foreground">
            {video
              ? "填好脚本后先生成语音,再点「智能分镜」由语音派生分镜(音画字同步);每个分镜可绑定角色。"
              : "智能分镜会按你的脚本自动拆成合适数量的分镜。需先在「设置」填好方舟 API Key 与文本模型。"}
          </p>
        </CardContent>
      </Card>

      <div className="min-w-0 space-y-4">
        {video && (
          <>
            <NarrationPanel projectId={projectId} onAudioReady={reload} />
            <div className="flex items-center justify-end gap-3">
              {!hasNarration && <span className="text-sm text-muted-foreground">先生成语音后即可派生分镜</span>}
              <Button
                onClick={() => void startSplit()}
                disabled={split.busy || !hasNarration}
                title={hasNarration ? undefined : "请先生成语音"}
              >
                <Sparkles />
                {splitLabel}
              </Button>
            </div>
          </>
        )}
        <div className="flex items-center justify-between">
          <h2 className="font-semibold">{"分镜（" + shots.length + "）"}</h2>
          {!video && (
            <Button variant="outline" size="sm" onClick={addShot} disabled={adding.busy}>
              <Plus />
              {adding.busy ? "新增中…" : "新增分镜"}
            </Button>
          )}
        </div>
        {shots.length === 0 ? (
          <div className="flex flex-col items-center justify-center gap-3 rounded-xl border-2 border-dashed border-border px-6 py-14 text-center text-sm text-muted-foreground">
            <NotebookPen className="size-8" />
            <p>{emptyText}</p>
          </div>
        ) : (
          <div className="space-y-3">
            {shots.map((shot) => (
              <ShotCard
                key={shot.id + "@" + shot.updated_at}
                shot={shot}
                characters={characters}
                dragging={draggedId === shot.id}
                onShotChanged={replaceShot}
                onDelete={(shotId) => void deleteShot(shotId)}
                onDragStart={onDragStart}
                onDrop={(e, targetId) => void onDrop(e, targetId)}
                onDragEnd={() => setDraggedId(null)}
                carried={carried.current}
              />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
