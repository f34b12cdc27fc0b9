import { Clapperboard, Download, NotebookPen, Sparkles } from "lucide-react";
import { useEffect, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { BackLink } from "../components/back-link";
import { PageLoader } from "../components/page-loader";
import { TabRow, type TabItem } from "../components/tab-row";
import { WORKSPACE_PANELS, type WorkspaceTabKey } from "../features/workspace/panels";
import { invokeCmd } from "../lib/api";
import type { ProjectType } from "../lib/commands";
import { useLoad } from "../lib/use-load";

export function workspaceTabs(type: string): TabItem<WorkspaceTabKey>[] {
  return [
    { key: "storyboard", label: "脚本分镜", icon: <NotebookPen /> },
    { key: "generate", label: "生图工作台", icon: <Sparkles /> },
    type === "video"
      ? { key: "compose", label: "视频合成", icon: <Clapperboard /> }
      : { key: "export", label: "导出", icon: <Download /> },
  ];
}

// The frame of one project: back link, tabs by project type, and the one
// panel shown. The type counts as comic until the core says otherwise.
export default function ProjectWorkspacePage() {
  const [searchParams] = useSearchParams();
  const id = searchParams.get("id") ?? "";
  const navigate = useNavigate();
  const [type, setType] = useState<ProjectType>("comic");
  const [active, setActive] = useState<WorkspaceTabKey>("storyboard");

  useEffect(() => {
    if (!id) void navigate("/projects", { replace: true });
  }, [id, navigate]);

  useLoad(() => (id ? invokeCmd("get_project", { projectId: id }) : Promise.resolve(null)), [id], {
    onData: (project) => project && setType(project.type === "video" ? "video" : "comic"),
    onError: () => setType("comic"),
  });

  if (!id) return <PageLoader />;

  const tabs = workspaceTabs(type);
  const shown = tabs.some((t) => t.key === active) ? active : "storyboard";
  const Panel = WORKSPACE_PANELS[shown];

  return (
    <div className="mx-auto w-full max-w-[80rem] px-6 py-10">
      <div>
        <BackLink href={`/projects?tab=${type}`}>项目</BackLink>
      </div>
      <TabRow tabs={tabs} active={shown} onSelect={setActive} className="mt-6" />
      <div className="mt-6" data-testid={`panel-${shown}`}>
        {Panel && <Panel key={shown} projectId={id} projectType={type} />}
      </div>
    </div>
  );
}
