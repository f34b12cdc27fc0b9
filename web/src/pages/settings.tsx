import { Check, Clapperboard, ExternalLink, Image, Mic, TriangleAlert, Type, X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { PageHeader } from "../components/page-header";
import { Spinner } from "../components/spinner";
import { buttonVariants, Button } from "../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { errorText, invokeCmd } from "../lib/api";
import {
  getModelId,
  getProviderKey,
  getTtsApiKey,
  MODEL_KINDS,
  setProviderKey,
  setTtsApiKey,
  setUserModels,
  type ModelKind,
} from "../lib/settings";
import { useToast } from "../lib/use-feedback";
import { cn } from "../lib/utils";

const MODEL_PLAZA_URL = "https://console.volcengine.com/ark/region:ark+cn-beijing/model";
const SPEECH_CONSOLE_URL = "https://console.volcengine.com/speech/app";

const CARDS: { kind: ModelKind; title: string; description: string; placeholder: string; icon: ReactNode }[] = [
  {
    kind: "text",
    title: "文本模型",
    description: "智能分镜：把脚本拆成漫画分镜",
    placeholder: "如 doubao-pro-32k",
    icon: <Type />,
  },
  {
    kind: "voice",
    title: "语音模型",
    description: "视频配音 TTS 凭证（火山语音独立 X-Api-Key）",
    placeholder: "留空使用 mock",
    icon: <Mic />,
  },
  {
    kind: "image",
    title: "生图模型",
    description: "角色图、分镜画面生成",
    placeholder: "如 doubao-seedream-3-0-t2i-250415",
    icon: <Image />,
  },
  {
    kind: "video",
    title: "视频模型",
    description: "图生视频 / 文生视频（二期）",
    placeholder: "如 doubao-seedance",
    icon: <Clapperboard />,
  },
];

type TestState = { state: "idle" } | { state: "testing" } | { state: "done"; ok: boolean; message: string };
type Models = Record<ModelKind, string>;

const IDLE: Record<ModelKind, TestState> = {
  text: { state: "idle" },
  voice: { state: "idle" },
  image: { state: "idle" },
  video: { state: "idle" },
};

const SAVED_NOTE_MS = 2000;

// Said after a save in place of "已保存" when the session has no keychain and
// a key is held only by the running studio.
const MEMORY_ONLY_TEXT = "未找到系统钥匙串，密钥仅保留到本次关闭工坊前";

// What the save card says after a save: saved (for a moment), or that a key
// lasts only until the studio stops (until the next save).
type SaveNotice = "saved" | "memory" | null;

function TestRow({ test, disabled, onTest }: { test: TestState; disabled: boolean; onTest: () => void }) {
  const testing = test.state === "testing";
  return (
    <div className="flex flex-wrap items-center gap-3">
      <Button variant="outline" size="sm" className="h-9" disabled={disabled || testing} onClick={onTest}>
        {testing ? (
          <>
            <Spinner className="size-3.5" />
            测试中
          </>
        ) : (
          "测试连接"
        )}
      </Button>
      {test.state === "done" && (
        <span
          data-testid="test-result"
          className={cn("flex items-center gap-1.5 text-sm", test.ok ? "text-success" : "text-destructive")}
        >
          {test.ok ? <Check className="size-4 shrink-0" /> : <X className="size-4 shrink-0" />}
          {test.message}
        </span>
      )}
    </div>
  );
}

function ExternalButton({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      className={buttonVariants({ variant: "outline", size: "sm", className: "h-9" })}
    >
      {children}
      <ExternalLink className="size-3.5" />
    </a>
  );
}

export default function SettingsPage() {
  const toast = useToast();
  const [providerKey, setProviderKeyField] = useState("");
  const [ttsKey, setTtsKeyField] = useState("");
  const [models, setModels] = useState<Models>({ text: "", voice: "", image: "", video: "" });
  const [tests, setTests] = useState(IDLE);
  const [notice, setNotice] = useState<SaveNotice>(null);
  const timers = useRef<number[]>([]);

  // The keys arrive from the keychain a moment after the page opens; what
  // the user has typed by then wins.
  const edited = useRef({ providerKey: false, ttsKey: false });

  useEffect(() => {
    let alive = true;
    const loaded = {} as Models;
    for (const kind of MODEL_KINDS) loaded[kind] = getModelId(kind) ?? "";
    setModels(loaded);
    void Promise.allSettled([
      getProviderKey().then((key) => alive && !edited.current.providerKey && setProviderKeyField(key ?? "")),
      getTtsApiKey().then((key) => alive && !edited.current.ttsKey && setTtsKeyField(key ?? "")),
    ]).then((results) => {
      if (!alive) return;
      // A keychain that cannot be read says why, once for both keys.
      const texts = new Set<string>();
      for (const r of results) if (r.status === "rejected") texts.add(errorText(r.reason, "读取密钥失败"));
      for (const text of texts) if (text) toast.error(text);
    });
    return () => {
      alive = false;
    };
  }, [toast]);

  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  const fieldOf = (kind: ModelKind) => (kind === "voice" ? ttsKey : models[kind]);
  const configured = (kind: ModelKind) => fieldOf(kind).trim() !== "";

  const runTest = async (kind: ModelKind) => {
    setTests((t) => ({ ...t, [kind]: { state: "testing" } }));
    let result: TestState;
    try {
      const reply =
        kind === "voice"
          ? await invokeCmd("test_tts", { apiKey: ttsKey.trim(), speaker: null, speechRate: 0 })
          : await invokeCmd("test_model", {
              kind,
              modelId: models[kind].trim(),
              providerKey: providerKey.trim(),
            });
      result = { state: "done", ok: reply.ok === true, message: String(reply.message ?? "") };
    } catch {
      result = { state: "done", ok: false, message: "请求失败，请检查网络" };
    }
    setTests((t) => ({ ...t, [kind]: result }));
  };

  const save = async () => {
    const provider = providerKey.trim();
    const tts = ttsKey.trim();
    let memoryOnly: boolean;
    try {
      const providerPlace = await setProviderKey(provider);
      setUserModels(models);
      const ttsPlace = await setTtsApiKey(tts);
      memoryOnly = (provider !== "" && providerPlace === "memory") || (tts !== "" && ttsPlace === "memory");
    } catch (error) {
      const text = errorText(error, "保存失败");
      if (text) toast.error(text);
      return;
    }
    if (memoryOnly) {
      setNotice("memory");
      return;
    }
    setNotice("saved");
    timers.current.push(
      window.setTimeout(() => setNotice((shown) => (shown === "saved" ? null : shown)), SAVED_NOTE_MS),
    );
  };

  return (
    <div className="mx-auto w-full max-w-3xl px-6 py-14">
      <PageHeader title="设置" description="ARK API Key 与模型 id 仅保存在本地浏览器，绝不上传服务器。" />

      <Card className="mt-8">
        <CardHeader>
          <CardTitle>火山方舟凭证</CardTitle>
          <CardDescription>填入 ARK API Key 后启用真实生图/分镜；留空则使用 mock 占位。</CardDescription>
        </CardHeader>
        <CardContent className="space-y-3">
          <Label htmlFor="provider-key">ARK API Key</Label>
          <Input
            id="provider-key"
            type="password"
            autoComplete="off"
            className="h-12"
            placeholder="留空使用 mock"
            value={providerKey}
            onChange={(e) => {
              edited.current.providerKey = true;
              setProviderKeyField(e.target.value);
            }}
          />
          <div className="flex flex-wrap items-center gap-3 pt-1">
            <ExternalButton href={MODEL_PLAZA_URL}>前往火山引擎模型广场开通模型</ExternalButton>
          </div>
          <p className="text-xs text-muted-foreground">在模型广场开通所需模型后，复制其模型 id 粘贴到下方对应卡片。</p>
        </CardContent>
      </Card>

      <div className="mt-6 grid grid-cols-1 gap-4 sm:grid-cols-2">
        {CARDS.map((card) => {
          const isConfigured = configured(card.kind);
          return (
            <Card
              key={card.kind}
              data-testid={`model-card-${card.kind}`}
              className={cn(isConfigured && "border-primary/35 dark:border-primary/40")}
            >
              <CardHeader>
                <div className="flex items-center gap-3">
                  <span className="flex size-10 shrink-0 items-center justify-center rounded-md bg-primary/10 text-primary [&_svg]:size-5">
                    {card.icon}
                  </span>
                  <CardTitle className="flex-1">{card.title}</CardTitle>
                  <span className={cn("text-xs", isConfigured ? "text-success" : "text-muted-foreground")}>
                    {isConfigured ? "已配置" : "未配置"}
                  </span>
                </div>
                <CardDescription className="mt-1">{card.description}</CardDescription>
              </CardHeader>
              <CardContent className="space-y-3">
                {card.kind === "voice" ? (
                  <>
                    <Input
                      type="password"
                      autoComplete="off"
                      aria-label={card.title}
                      className="h-12"
                      placeholder={card.placeholder}
                      value={ttsKey}
                      onChange={(e) => {
                        edited.current.ttsKey = true;
                        setTtsKeyField(e.target.value);
                      }}
                    />
                    <ExternalButton href={SPEECH_CONSOLE_URL}>前往火山引擎语音技术控制台</ExternalButton>
                    <p className="text-xs text-muted-foreground">
                      视频配音 TTS 凭证。音色与语速在视频项目「配音生成」页按项目设置；留空走 mock 占位音。
                    </p>
                  </>
                ) : (
                  <Input
                    aria-label={card.title}
                    className="h-12"
                    placeholder={card.placeholder}
                    value={models[card.kind]}
                    onChange={(e) => setModels((m) => ({ ...m, [card.kind]: e.target.value }))}
                  />
                )}
                <TestRow
                  test={tests[card.kind]}
                  disabled={!isConfigured}
                  onTest={() => void runTest(card.kind)}
                />
                {card.kind !== "voice" && !isConfigured && (
                  <p className="text-xs text-muted-foreground">使用该功能时会提示开通。</p>
                )}
              </CardContent>
            </Card>
          );
        })}
      </div>

      <Card className="mt-6 flex-row items-center justify-between px-6 py-4">
        {notice === "saved" ? (
          <span className="flex items-center gap-1.5 text-sm text-success">
            <Check className="size-4" />
            已保存
          </span>
        ) : notice === "memory" ? (
          <span role="status" className="flex items-center gap-1.5 text-sm text-warning">
            <TriangleAlert className="size-4 shrink-0" aria-hidden />
            {MEMORY_ONLY_TEXT}
          </span>
        ) : (
          <span className="text-sm text-muted-foreground">凭证与模型 id 仅存本地，保存后生效</span>
        )}
        <Button className="h-11 px-6" onClick={() => void save()}>
          保存
        </Button>
      </Card>
    </div>
  );
}
