import { ArrowRight, Clapperboard, FolderOpen, PanelsTopLeft, Plus, Trash, X } from "lucide-react";
import { useCallback, useRef, useState, type FormEvent, type MouseEvent } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { Dialog } from "../components/dialog";
import { PageHeader } from "../components/page-header";
import { Spinner } from "../components/spinner";
import { TabRow } from "../components/tab-row";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { errorText, invokeCmd } from "../lib/api";
import { assetUrl } from "../lib/asset";
import { relativeTime } from "../lib/time";
import { useLoad } from "../lib/use-load";
import type { ProjectOut } from "../lib/commands";
import { useConfirmDelete, useToast } from "../lib/use-feedback";
import { cn } from "../lib/utils";

type TabKey = "all" | "comic" | "video";
type ProjectType = "comic" | "video";

const TABS: { key: TabKey; label: string }[] = [
  { key: "all", label: "全部" },
  { key: "comic", label: "漫画" },
  { key: "video", label: "视频" },
];

const EMPTY_TEXT: Record<TabKey, { title: string; line: string }> = {
  video: { title: "还没有视频项目", line: "点击创建第一个视频项目" },
  comic: { title: "还没有漫画项目", line: "点击创建第一个漫画项目" },
  all: { title: "还没有项目", line: "点击创建第一个项目" },
};

export function tabFromQuery(value: string | null): TabKey {
  return value === "video" || value === "comic" ? value : "all";
}

function TypeIcon({ type, className }: { type: string; className?: string }) {
  return type === "video" ? <Clapperboard className={className} /> : <PanelsTopLeft className={className} />;
}

function ProjectCard({
  project,
  deleting,
  onDelete,
}: {
  project: ProjectOut;
  deleting: boolean;
  onDelete: (e: MouseEvent, project: ProjectOut) => void;
}) {
  const cover = assetUrl(project.cover_storage_key);
  return (
    <div className="group relative" data-testid="project-card">
      <Link
        to={`/projects/workspace?id=${encodeURIComponent(project.id)}`}
        className="block overflow-hidden rounded-xl border border-border bg-card transition-shadow hover:shadow-lg focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:outline-none"
      >
        <div className="relative aspect-[4/3] overflow-hidden bg-muted">
          {cover ? (
            <img
              src={cover}
              alt={project.name}
              className="size-full object-cover transition-transform duration-500 group-hover:scale-[1.03]"
            />
          ) : (
            <div className="flex size-full items-center justify-center bg-gradient-to-br from-primary/15 via-muted to-primary/5">
              <TypeIcon type={project.type} className="size-10 text-primary/60" />
            </div>
          )}
          <span className="absolute top-3 left-3 flex items-center gap-1.5 rounded-full bg-background/80 px-2.5 py-1 text-xs backdrop-blur">
            <TypeIcon type={project.type} className="size-3.5" />
            <span
              className={cn(
                "size-1.5 rounded-full",
                project.status === "completed" ? "bg-success" : "bg-muted-foreground/50",
              )}
            />
            <span>{project.shot_count + " 格"}</span>
          </span>
        </div>
        <div className="p-4">
          <div className="flex items-center gap-2">
            <h3 className="min-w-0 flex-1 truncate font-medium">{project.name}</h3>
            <ArrowRight className="size-4 shrink-0 text-muted-foreground transition-transform group-hover:translate-x-0.5" />
          </div>
          <p className="mt-1.5 line-clamp-2 min-h-10 text-sm leading-5 text-muted-foreground">
            {project.script ? project.script : "（空脚本）"}
          </p>
          <p className="mt-3 text-xs text-muted-foreground">{"更新于 " + relativeTime(project.updated_at)}</p>
        </div>
      </Link>
      <button
        type="button"
        aria-label="删除项目"
        title="删除项目"
        disabled={deleting}
        onClick={(e) => onDelete(e, project)}
        className={cn(
          "absolute top-3 right-3 flex size-8 cursor-pointer items-center justify-center rounded-full bg-background/80 text-muted-foreground backdrop-blur transition-opacity hover:text-destructive disabled:cursor-default",
          deleting ? "opacity-100" : "opacity-0 group-hover:opacity-100 focus-visible:opacity-100",
        )}
      >
        {deleting ? <Spinner className="size-4" /> : <Trash className="size-4" />}
      </button>
    </div>
  );
}

function NewProjectDialog({
  open,
  name,
  type,
  creating,
  onName,
  onType,
  onClose,
  onSubmit,
}: {
  open: boolean;
  name: string;
  type: ProjectType;
  creating: boolean;
  onName: (name: string) => void;
  onType: (type: ProjectType) => void;
  onClose: () => void;
  onSubmit: () => void;
}) {
  if (!open) return null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  return (
    <Dialog onClose={onClose} labelledBy="new-project-title">
      <form
        onSubmit={submit}
        className="relative w-full max-w-md animate-zoom-in rounded-xl border border-border bg-card p-6 text-card-foreground shadow-2xl"
      >
        <div className="flex items-center justify-between">
          <h2 id="new-project-title" className="text-lg font-semibold">
            {"新建" + (type === "video" ? "视频" : "漫画") + "项目"}
          </h2>
          <button
            type="button"
            aria-label="关闭"
            onClick={onClose}
            className="flex size-8 cursor-pointer items-center justify-center rounded-full text-muted-foreground transition-colors hover:bg-muted hover:text-foreground"
          >
            <X className="size-4" />
          </button>
        </div>
        <div className="mt-5 space-y-2">
          <Label>类型</Label>
          <div className="grid grid-cols-2 gap-1 rounded-lg bg-muted p-1">
            {(
              [
                ["comic", "漫画"],
                ["video", "视频"],
              ] as const
            ).map(([key, label]) => (
              <button
                key={key}
                type="button"
                aria-pressed={type === key}
                onClick={() => onType(key)}
                className={cn(
                  "h-9 cursor-pointer rounded-md text-sm transition-colors",
                  type === key ? "bg-background font-medium shadow-sm" : "text-muted-foreground hover:text-foreground",
                )}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
        <div className="mt-5 space-y-2">
          <Label htmlFor="new-project-name">项目名称</Label>
          <Input
            autoFocus
            id="new-project-name"
            value={name}
            placeholder={type === "video" ? "如：第一集 · 觉醒" : "如：第一话 · 觉醒"}
            onChange={(e) => onName(e.target.value)}
            className="h-11"
          />
        </div>
        <div className="mt-6 flex justify-end gap-2">
          <Button variant="ghost" className="h-10" onClick={onClose}>
            取消
          </Button>
          <Button type="submit" className="h-10" disabled={creating}>
            {creating ? "创建中…" : "创建并进入"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export default function ProjectListPage() {
  const [searchParams, setSearchParams] = useSearchParams();
  const tab = tabFromQuery(searchParams.get("tab"));
  const navigate = useNavigate();
  const toast = useToast();
  const confirmDelete = useConfirmDelete();

  const [projects, setProjects] = useState<ProjectOut[] | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [name, setName] = useState("");
  const [type, setType] = useState<ProjectType>("comic");
  const [creating, setCreating] = useState(false);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const projectsRef = useRef<ProjectOut[] | null>(null);
  projectsRef.current = projects;

  useLoad(() => invokeCmd("list_projects"), [], {
    onData: (list) => setProjects(Array.isArray(list) ? list : []),
    onError: () => setProjects([]),
  });

  const switchTab = (key: TabKey) => {
    setSearchParams({ tab: key }, { replace: true, preventScrollReset: true });
  };

  const openDialog = () => {
    setName("");
    setType(tab === "video" ? "video" : "comic");
    setDialogOpen(true);
  };
  const closeDialog = useCallback(() => setDialogOpen(false), []);

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed) {
      toast.error("请填写项目名称");
      return;
    }
    setCreating(true);
    try {
      const project = await invokeCmd("create_project", { body: { name: trimmed, type } });
      void navigate(`/projects/workspace?id=${encodeURIComponent(project.id)}`);
    } catch (error) {
      const text = errorText(error, "创建失败");
      if (text) toast.error(text);
    } finally {
      setCreating(false);
    }
  };

  const remove = async (e: MouseEvent, project: ProjectOut) => {
    e.preventDefault();
    e.stopPropagation();
    const yes = await confirmDelete("删除项目", "删除后无法恢复，确定删除该项目及其所有分镜？");
    if (!yes) return;
    const before = projectsRef.current;
    setProjects((list) => (list ? list.filter((p) => p.id !== project.id) : list));
    setDeletingId(project.id);
    try {
      await invokeCmd("delete_project", { projectId: project.id });
    } catch (error) {
      setProjects(before);
      const text = errorText(error, "删除失败");
      if (text) toast.error(text);
    } finally {
      setDeletingId(null);
    }
  };

  const shown = projects && (tab === "all" ? projects : projects.filter((p) => p.type === tab));
  const empty = EMPTY_TEXT[tab];

  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-14">
      <PageHeader title="我的项目" description="新建项目，粘贴脚本，一键拆成分镜 / 合成成片。">
        <Button className="h-10" onClick={openDialog}>
          <Plus />
          新建项目
        </Button>
      </PageHeader>

      <TabRow tabs={TABS} active={tab} onSelect={switchTab} markCurrent className="mt-8" />

      <div className="mt-6">
        {shown === null ? (
          <p className="py-16 text-center text-sm text-muted-foreground">加载中…</p>
        ) : shown.length === 0 ? (
          <button
            type="button"
            onClick={openDialog}
            className="flex w-full cursor-pointer flex-col items-center justify-center gap-3 rounded-xl border-2 border-dashed border-border px-6 py-16 text-center transition-colors hover:border-primary/40 hover:bg-muted/40"
          >
            {tab === "video" ? (
              <Clapperboard className="size-9 text-muted-foreground" />
            ) : (
              <FolderOpen className="size-9 text-muted-foreground" />
            )}
            <span className="font-medium">{empty.title}</span>
            <span className="text-sm text-muted-foreground">{empty.line}</span>
          </button>
        ) : (
          <div className="grid grid-cols-1 gap-5 sm:grid-cols-2 xl:grid-cols-3">
            {shown.map((project) => (
              <ProjectCard
                key={project.id}
                project={project}
                deleting={deletingId === project.id}
                onDelete={(e, project) => void remove(e, project)}
              />
            ))}
          </div>
        )}
      </div>

      <NewProjectDialog
        open={dialogOpen}
        name={name}
        type={type}
        creating={creating}
        onName={setName}
        onType={setType}
        onClose={closeDialog}
        onSubmit={() => void create()}
      />
    </div>
  );
}
