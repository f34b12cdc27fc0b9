import { Clapperboard, Download, Film } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "../../../components/ui/button";
import { errorText, invokeCmd } from "../../../lib/api";
import { assetUrl } from "../../../lib/asset";
import type { VideoClip } from "../../../lib/commands";
import { saveFile } from "../../../lib/save-file";
import { useErrorToast, useToast } from "../../../lib/use-feedback";
import { useLoad, useMounted } from "../../../lib/use-load";
import { JobProgressCard, useJobWatch } from "../jobs";

export interface VideoTabProps {
  projectId: string;
}

// "MP4 · 12.3s": the clip's container in capitals and its length to a tenth.
export function clipLabel(clip: Pick<VideoClip, "format" | "duration">): string {
  return clip.format.toUpperCase() + " · " + clip.duration.toFixed(1) + "s";
}

// The project's video: composing it as a job of the core, playing the result
// and saving it as a download.
export function VideoTab({ projectId }: VideoTabProps) {
  const mounted = useMounted();
  const showError = useErrorToast();
  const toast = useToast();
  const [downloading, setDownloading] = useState(false);

  // The core keeps one clip per project; a failed load shows none.
  const clipLoad = useLoad(
    () => invokeCmd("list_video_clips", { projectId }).then((clips) => clips[0] ?? null, () => null),
    [projectId],
  );
  const clip = clipLoad.data ?? null;
  const reloadClip = clipLoad.reload;

  const compose = useJobWatch({
    startTotal: 1,
    onDone: () => reloadClip(),
    onFailed: () => reloadClip(),
    onPollError: () => reloadClip(),
  });
  const { resumeJob } = compose;

  useEffect(() => {
    void resumeJob(projectId, ["compose_video"]);
  }, [projectId, resumeJob]);

  const start = async () => {
    compose.setBusy(true);
    try {
      const started = await invokeCmd("compose_video", { projectId, body: {} });
      if (mounted()) compose.watch(started.id);
    } catch (error) {
      if (!mounted()) return;
      compose.setBusy(false);
      showError(error, "操作失败");
    }
  };

  // Independent of the composition: the current clip may be saved while a
  // new one is being made.
  const download = async () => {
    if (!clip) return;
    setDownloading(true);
    try {
      const file = await invokeCmd("read_clip_bytes", { clipId: clip.id });
      saveFile(file.filename, file.data, "video/mp4");
      toast.success("已下载视频");
    } catch (error) {
      toast.error(errorText(error, "操作失败") || "下载失败");
    } finally {
      if (mounted()) setDownloading(false);
    }
  };

  const job = compose.job;
  const src = clip ? assetUrl(clip.storage_key) : undefined;

  return (
    <section className="space-y-4" aria-labelledby="compose-heading">
      <div className="flex items-center justify-between gap-3">
        <h2 id="compose-heading" className="font-semibold">
          视频合成
        </h2>
        <Button onClick={() => void start()} disabled={compose.busy}>
          <Clapperboard />
          {compose.busy ? "合成中…" : "一键合成"}
        </Button>
      </div>

      <p className="text-xs leading-relaxed text-muted-foreground">
        按「配音生成」的语音句级时间戳切换画面(每镜一张图),底部烧半透字幕条,输出单个 mp4。 合成需先生成语音。
      </p>

      {job && (
        <JobProgressCard
          job={job}
          texts={{
            running: { title: "合成中…", subtitle: "ffmpeg 处理画面 + 字幕 + 音轨" },
            done: { title: "合成完成", subtitle: "视频已生成" },
            failed: { title: "合成失败", subtitle: job.error ?? "合成失败,请确认语音与分镜图就绪后重试" },
          }}
        />
      )}

      {clip && src ? (
        <div className="space-y-3">
          <div className="overflow-hidden rounded-xl bg-black">
            <video key={clip.id} controls preload="metadata" src={src} className="mx-auto max-h-[50vh] w-full">
              您的浏览器不支持视频播放。
            </video>
          </div>
          <div className="flex flex-wrap items-center justify-between gap-3">
            <span className="inline-flex items-center gap-1.5 text-sm text-muted-foreground" data-testid="clip-label">
              <Film className="size-4" aria-hidden />
              {clipLabel(clip)}
            </span>
            <Button variant="outline" onClick={() => void download()} disabled={downloading}>
              <Download />
              {downloading ? "下载中…" : "下载"}
            </Button>
          </div>
        </div>
      ) : (
        !compose.busy && (
          <div className="rounded-xl border-2 border-dashed border-border px-6 py-14 text-center text-sm text-muted-foreground">
            还没有视频,先生成语音并出图后点「一键合成」。
          </div>
        )
      )}
    </section>
  );
}
