import { Clapperboard, Download, NotebookPen, Sparkles } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { BackLink } from "../components/back-link";
import { PageLoader } from "../components/page-loader";
import { invokeCmd } from "../lib/api";
import type { ProjectOut } from "../lib/types";
import { cn } from "../lib/utils";

type TabKey = "storyboard" | "generate" | "compose" | "export";

export function workspaceTabs(type: string): { key: TabKey; label: string; icon: ReactNode }[] {
  const tabs: { key: TabKey; label: string; icon: ReactNode }[] = [
    { key: "storyboard", label: "脚本分镜", icon: <NotebookPen /> },
    { key: "generate", label: "生图工作台", icon: <Sparkles /> },
  ];
  tabs.push(
    type === "video"
      ? { key: "compose", label: "视频合成", icon: <Clapperboard /> }
      : { key: "export", label: "导出", icon: <Download /> },
  );
  return tabs;
}

// The frame of one project: back link, tabs by project type, and the slot of
// the active panel.
export default function ProjectWorkspacePage() {
  const [searchParams] = useSearchParams();
  const id = searchParams.get("id") ?? "";
  const navigate = useNavigate();
  const [type, setType] = useState("comic");
  const [active, setActive] = useState<TabKey>("storyboard");

  useEffect(() => {
    if (!id) navigate("/projects", { replace: true });
  }, [id, navigate]);

  useEffect(() => {
    if (!id) return;
    let alive = true;
    invokeCmd<ProjectOut>("get_project", { projectId: id })
      .then((project) => alive && setType(project?.type || "comic"))
      .catch(() => alive && setType("comic"));
    return () => {
      alive = false;
    };
  }, [id]);

  if (!id) return <PageLoader />;

  const tabs = workspaceTabs(type);
  const shownKey = tabs.some((t) => t.key === active) ? active : "storyboard";

  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-10">
      <BackLink href={`/projects?tab=${type}`}>项目</BackLink>
      <div className="mt-6 inline-flex rounded-full bg-muted p-1" role="tablist">
        {tabs.map((tab) => (
          <button
            key={tab.key}
            type="button"
            role="tab"
            aria-selected={shownKey === tab.key}
            onClick={() => setActive(tab.key)}
            className={cn(
              "flex h-9 cursor-pointer items-center gap-2 rounded-full px-4 text-sm transition-colors [&_svg]:size-4",
              shownKey === tab.key ? "bg-background font-medium shadow-sm" : "text-muted-foreground hover:text-foreground",
            )}
          >
            {tab.icon}
            {tab.label}
          </button>
        ))}
      </div>
      <div className="mt-6" data-testid={`panel-${shownKey}`} />
    </div>
  );
}
