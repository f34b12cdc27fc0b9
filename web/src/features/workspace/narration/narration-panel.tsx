import { ExternalLink, Mic, Volume2 } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "../../../components/ui/button";
import { Card } from "../../../components/ui/card";
import { Input } from "../../../components/ui/input";
import { Label } from "../../../components/ui/label";
import { invokeCmd } from "../../../lib/api";
import { assetUrl } from "../../../lib/asset";
import type { AudioTrack } from "../../../lib/commands";
import { byokTts } from "../../../lib/settings";
import { useErrorToast } from "../../../lib/use-feedback";
import { useLoad, useMounted } from "../../../lib/use-load";
import { JobProgressCard, useJobWatch } from "../jobs";

// Where "更多音色" leads: the speech service's list of voices.
const VOICE_LIST_URL = "https://www.volcengine.com/docs/6561/1257544";

// The slider shows rates −50…0 on its left half and 0…100 on its right half.
export function rateToPosition(rate: number): number {
  return rate <= 0 ? 2 * rate : rate;
}

export function positionToRate(position: number): number {
  return position <= 0 ? Math.round(position / 2) : position;
}

// What is saved: a whole number within the service's range.
export function rateToSave(rate: number): number {
  return Math.min(100, Math.max(-50, Math.round(rate)));
}

export interface NarrationPanelProps {
  projectId: string;
  // Called when a narration job ends "done".
  onAudioReady: () => unknown;
}

// The voice, the speech rate, the narration job and the narration tracks of
// a video project.
export function NarrationPanel({ projectId, onAudioReady }: NarrationPanelProps) {
  const mounted = useMounted();
  const [voice, setVoice] = useState("");
  const [rate, setRate] = useState(0);
  const [hasSpeechKey, setHasSpeechKey] = useState(true);

  const showFailure = useErrorToast();
  const showError = (error: unknown) => showFailure(error, "操作失败");

  const tracksLoad = useLoad(
    () => invokeCmd("list_audio_tracks", { projectId }).catch((): AudioTrack[] => []),
    [projectId],
  );
  const tracks = tracksLoad.data;
  const reloadTracks = tracksLoad.reload;

  useLoad(() => invokeCmd("get_project", { projectId }), [projectId], {
    onData: (project) => {
      setVoice(project.tts_speaker ?? "");
      setRate(typeof project.tts_speech_rate === "number" ? project.tts_speech_rate : 0);
    },
  });

  useLoad(() => byokTts(), [], { onData: ({ apiKey }) => setHasSpeechKey(!!apiKey) });

  const narration = useJobWatch({
    onDone: () => {
      void reloadTracks();
      void onAudioReady();
    },
    onFailed: () => reloadTracks(),
    onPollError: () => reloadTracks(),
  });
  const { resumeJob } = narration;

  useEffect(() => {
    void resumeJob(projectId, ["tts"]);
  }, [projectId, resumeJob]);

  // Saved on every blur, changed or not.
  const saveVoice = async () => {
    const trimmed = voice.trim();
    try {
      await invokeCmd("update_project", { projectId, body: { tts_speaker: trimmed === "" ? null : trimmed } });
    } catch (error) {
      showError(error);
    }
  };

  const saveRate = async () => {
    try {
      await invokeCmd("update_project", { projectId, body: { tts_speech_rate: rateToSave(rate) } });
    } catch (error) {
      showError(error);
    }
  };

  const generate = async () => {
    narration.setBusy(true);
    try {
      const { apiKey } = await byokTts();
      const started = await invokeCmd("generate_audio", { projectId, body: {}, apiKey });
      if (mounted()) narration.watch(started.id);
    } catch (error) {
      if (!mounted()) return;
      narration.setBusy(false);
      showError(error);
    }
  };

  const job = narration.job;

  return (
    <section className="space-y-4" aria-labelledby="narration-heading">
      <div className="flex items-center justify-between gap-3">
        <h2 id="narration-heading" className="font-semibold">
          {"配音（" + (tracks?.length ?? 0) + "）"}
        </h2>
        <Button onClick={() => void generate()} disabled={narration.busy}>
          <Mic />
          {narration.busy ? "生成中…" : "一键生成语音"}
        </Button>
      </div>

      <Card className="grid gap-6 px-5 py-5 md:grid-cols-2">
        <div className="space-y-2">
          <div className="flex items-center justify-between">
            <Label htmlFor="tts-speaker">音色</Label>
            <a
              href={VOICE_LIST_URL}
              target="_blank"
              rel="noreferrer"
              className="inline-flex items-center gap-1 text-xs text-primary-text hover:underline"
            >
              更多音色
              <ExternalLink className="size-3" />
            </a>
          </div>
          <Input
            id="tts-speaker"
            value={voice}
            placeholder="留空使用默认音色"
            onChange={(e) => setVoice(e.target.value)}
            onBlur={() => void saveVoice()}
          />
          <p className="text-xs leading-relaxed text-muted-foreground">
            豆包 TTS 音色 ID（如 zh_male_ruyaqingnian_uranus_bigtts）。留空走默认音色,每个视频项目可单独设置。
          </p>
        </div>
        <div className="space-y-2">
          <div className="flex items-center justify-between">
            <Label htmlFor="tts-rate">语速</Label>
            <span className="text-sm tabular-nums" data-testid="tts-rate-value">
              {(1 + rate / 100).toFixed(2)}×
            </span>
          </div>
          <input
            id="tts-rate"
            type="range"
            aria-label="语速"
            min={-100}
            max={100}
            step={1}
            value={rateToPosition(rate)}
            onChange={(e) => setRate(positionToRate(Number(e.target.value)))}
            onPointerUp={() => void saveRate()}
            onKeyUp={() => void saveRate()}
            className="h-9 w-full cursor-pointer accent-primary"
          />
          <div className="flex justify-between text-xs text-muted-foreground">
            <span>0.5×</span>
            <span>1.0×</span>
            <span>2.0×</span>
          </div>
        </div>
      </Card>

      <p className="text-xs leading-relaxed text-muted-foreground">
        按脚本 300 字 + 自然句切块,逐块送火山 TTS 合成;音色与语速在上方按本视频项目设置。
        {!hasSpeechKey && " 未配置语音凭证,将使用 mock 占位音。"}
      </p>

      {job && (
        <JobProgressCard
          job={job}
          showProgress
          showFailedCount
          texts={{
            running: { title: `合成中 ${job.done}/${job.total}`, subtitle: "语音生成进行中,请稍候" },
            done: { title: `已完成 ${job.done}/${job.total}`, subtitle: "语音已全部生成" },
            failed: { title: `失败 ${job.failed}`, subtitle: job.error ?? "部分失败,可重新生成" },
          }}
        />
      )}

      {tracks === undefined ? (
        <p className="py-6 text-center text-sm text-muted-foreground">加载中…</p>
      ) : tracks.length === 0 ? (
        <div className="rounded-xl border-2 border-dashed border-border px-6 py-8 text-center text-sm text-muted-foreground">
          还没有语音,填好脚本后点「一键生成语音」。
        </div>
      ) : (
        <ul className="space-y-3">
          {tracks.map((track) => {
            const src = assetUrl(track.storage_key);
            return (
              <li key={track.id} data-testid="audio-track" className="space-y-2 rounded-xl border border-border bg-card p-4">
                <div className="flex items-start gap-2.5">
                  <span className="flex size-6 shrink-0 items-center justify-center rounded-full bg-primary/10 text-xs font-semibold text-primary-text">
                    {track.index + 1}
                  </span>
                  <p className="line-clamp-2 text-sm">{track.text}</p>
                </div>
                <div className="flex flex-wrap items-center gap-x-4 gap-y-1 text-xs text-muted-foreground">
                  <span className="inline-flex items-center gap-1">
                    <Volume2 className="size-3.5" />
                    {track.duration.toFixed(1) + "s"}
                  </span>
                  {track.speaker && <span>{"音色 " + track.speaker}</span>}
                  <span>{"语速 " + track.speech_rate}</span>
                  <span>{(track.subtitle?.sentences?.length ?? 0) + " 句"}</span>
                </div>
                {src && (
                  <audio controls preload="metadata" src={src} className="h-9 w-full">
                    您的浏览器不支持音频播放。
                  </audio>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
