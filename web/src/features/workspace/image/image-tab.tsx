import { Sparkles } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { Button } from "../../../components/ui/button";
import { invokeCmd } from "../../../lib/api";
import type { ShotOut } from "../../../lib/commands";
import { byok } from "../../../lib/settings";
import { useErrorToast } from "../../../lib/use-feedback";
import { useLoad, useMounted } from "../../../lib/use-load";
import { JobProgressCard, useJobWatch, type JobView } from "../jobs";
import { ShotImageCard } from "./shot-image-card";

export interface ImageTabProps {
  projectId: string;
}

function batchTexts(job: JobView) {
  return {
    running: { title: `生成中 ${job.done}/${job.total}`, subtitle: "批量生图任务进行中，请稍候" },
    done: { title: `已完成 ${job.done}/${job.total}`, subtitle: "批量生图任务已全部完成" },
    failed: { title: `失败 ${job.failed}`, subtitle: "批量生图任务部分失败，可重试" },
  };
}

// The image workbench: one card per shot, and the batch job that draws every
// shot still without an image.
export function ImageTab({ projectId }: ImageTabProps) {
  const mounted = useMounted();
  const showError = useErrorToast();
  const [shots, setShots] = useState<ShotOut[] | undefined>(undefined);

  const { reload } = useLoad(() => invokeCmd("list_shots", { projectId }), [projectId], {
    onData: setShots,
    onError: () => setShots([]),
  });

  const batch = useJobWatch({ startTotal: 0, onDone: reload, onFailed: reload, onPollError: reload });
  const { resumeJob } = batch;
  useEffect(() => {
    void resumeJob(projectId, ["batch_generate"]);
  }, [projectId, resumeJob]);

  const generateAll = async () => {
    batch.setBusy(true);
    try {
      const started = await invokeCmd("generate_batch", {
        projectId,
        body: { only_pending: true },
        ...(await byok("image")),
      });
      if (mounted()) batch.watch(started.id);
    } catch (error) {
      if (!mounted()) return;
      batch.setBusy(false);
      showError(error, "操作失败");
    }
  };

  // A card's new or chosen image, applied to its shot until the next load.
  const updateShot = useCallback((shotId: string, storageKey: string, imageCount: number) => {
    setShots((list) =>
      list?.map((shot) =>
        shot.id !== shotId
          ? shot
          : {
              ...shot,
              selected_image_storage_key: storageKey,
              image_count: imageCount,
              status: storageKey ? "generated" : shot.status,
            },
      ),
    );
  }, []);

  const count = shots?.length ?? 0;
  const job = batch.job;

  return (
    <section className="space-y-4" aria-labelledby="image-tab-heading">
      <div className="flex items-center justify-between gap-3">
        <h2 id="image-tab-heading" className="font-semibold">
          {"分镜出图（" + count + "）"}
        </h2>
        <Button onClick={() => void generateAll()} disabled={batch.busy || count === 0}>
          <Sparkles />
          {batch.busy ? "批量生成中…" : "批量生图"}
        </Button>
      </div>

      {job && <JobProgressCard job={job} texts={batchTexts(job)} showFailedCount showProgress variant="image" />}

      {shots === undefined ? (
        <p className="py-10 text-center text-sm text-muted-foreground">加载中…</p>
      ) : shots.length === 0 ? (
        <div className="rounded-xl border-2 border-dashed border-border px-6 py-10 text-center text-sm text-muted-foreground">
          还没有分镜，先到「脚本分镜」Tab 拆分脚本。
        </div>
      ) : (
        <ul className="space-y-4">
          {shots.map((shot) => (
            <li key={shot.id}>
              <ShotImageCard shot={shot} onUpdate={(key, n) => updateShot(shot.id, key, n)} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
