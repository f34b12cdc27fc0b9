import { Download, FileArchive, Rows3 } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Button } from "../../../components/ui/button";
import { ApiError, invokeCmd } from "../../../lib/api";
import type { ExportOut } from "../../../lib/commands";
import { saveFile } from "../../../lib/save-file";
import { useToast } from "../../../lib/use-feedback";
import { useMounted } from "../../../lib/use-load";
import { cn } from "../../../lib/utils";

export interface ExportTabProps {
  projectId: string;
}

type TemplateKey = "zip" | "strip" | "staircase";

// Four small panels in two columns, the right one lowered by half a panel.
function StaircaseIcon() {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinejoin="round" aria-hidden>
      <rect x="3" y="2" width="8" height="9" rx="1.5" />
      <rect x="3" y="13" width="8" height="9" rx="1.5" />
      <rect x="13" y="6.5" width="8" height="7" rx="1.5" />
      <rect x="13" y="15.5" width="8" height="6.5" rx="1.5" />
    </svg>
  );
}

const TEMPLATES: { key: TemplateKey; name: string; description: string; icon: ReactNode }[] = [
  { key: "zip", name: "ZIP 打包", description: "按分镜序号自动重命名（01、02…），逐张原图", icon: <FileArchive /> },
  { key: "strip", name: "单列条漫", description: "所有分镜纵向拼接成一张长图", icon: <Rows3 /> },
  {
    key: "staircase",
    name: "双列阶梯",
    description: "所有分镜分两列，右列下移半张形成错位阶梯",
    icon: <StaircaseIcon />,
  },
];

// The comic's export: a template, then the file the core builds, saved as a
// download under the name the core chose.
export function ExportTab({ projectId }: ExportTabProps) {
  const mounted = useMounted();
  const toast = useToast();
  const [chosen, setChosen] = useState<TemplateKey>("zip");
  const [busy, setBusy] = useState(false);

  const exportFile = async () => {
    setBusy(true);
    let file: ExportOut;
    try {
      file =
        chosen === "zip"
          ? await invokeCmd("export_zip", { projectId })
          : await invokeCmd("export_comic_strip", { projectId, mode: chosen });
    } catch (error) {
      if (!mounted()) return;
      const message =
        error instanceof ApiError && error.code !== "cancelled" && error.message
          ? error.message
          : "导出失败，请确认分镜已出图后重试。";
      toast.error(message);
      setBusy(false);
      return;
    }
    if (!mounted()) return;
    try {
      saveFile(file.filename, file.data, chosen === "zip" ? "application/zip" : "image/png");
      toast.success("已导出 " + file.filename);
    } catch {
      toast.error("写入文件失败，请稍后重试。");
    }
    setBusy(false);
  };

  return (
    <section className="max-w-2xl space-y-4" aria-labelledby="export-heading">
      <h2 id="export-heading" className="font-semibold">
        选择导出模板
      </h2>
      <div className="space-y-3">
        {TEMPLATES.map((template) => {
          const active = template.key === chosen;
          return (
            <button
              key={template.key}
              type="button"
              aria-pressed={active}
              onClick={() => setChosen(template.key)}
              className={cn(
                "flex w-full cursor-pointer items-center gap-4 rounded-xl border bg-card px-4 py-3.5 text-left transition-colors",
                active ? "border-primary ring-2 ring-primary/30" : "border-border hover:bg-muted/60",
              )}
            >
              <span
                className={cn(
                  "flex size-10 shrink-0 items-center justify-center rounded-lg [&_svg]:size-5",
                  active ? "bg-primary/12 text-primary" : "bg-muted text-muted-foreground",
                )}
              >
                {template.icon}
              </span>
              <span className="min-w-0">
                <span className="block text-sm font-medium">{template.name}</span>
                <span className="block text-xs text-muted-foreground">{template.description}</span>
              </span>
            </button>
          );
        })}
      </div>
      <Button onClick={() => void exportFile()} disabled={busy}>
        <Download />
        {busy ? "导出中…" : "导出"}
      </Button>
      <p className="text-xs leading-relaxed text-muted-foreground">
        提示：mock 占位图同样可导出（条漫会以占位面板展示版式）；真实生图后导出即为成片。
      </p>
    </section>
  );
}
