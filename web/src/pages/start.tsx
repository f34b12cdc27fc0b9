import { Clapperboard } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { spotlightAngle } from "../lib/spotlight";
import { useTheme } from "../lib/theme";
import { cn } from "../lib/utils";

type Kind = "comic" | "video";

function ComicPageIcon() {
  return (
    <svg viewBox="0 0 48 48" className="size-12" fill="none" aria-hidden="true">
      <rect x="8" y="4" width="32" height="40" rx="4" stroke="currentColor" strokeWidth="2.5" />
      <rect x="12.5" y="8.5" width="13" height="12" rx="1.5" fill="currentColor" opacity="0.85" />
      <rect x="28.5" y="8.5" width="7" height="12" rx="1.5" fill="currentColor" opacity="0.5" />
      <rect x="12.5" y="23.5" width="7" height="16" rx="1.5" fill="currentColor" opacity="0.5" />
      <rect x="22.5" y="23.5" width="13" height="16" rx="1.5" fill="currentColor" opacity="0.85" />
    </svg>
  );
}

const CARDS: { kind: Kind; heading: string; text: string; icon: ReactNode }[] = [
  { kind: "comic", heading: "漫画制作", text: "草稿秒变精致日漫，让你的故事跃然纸上", icon: <ComicPageIcon /> },
  {
    kind: "video",
    heading: "视频制作",
    text: "多模态智能剪辑，一键生成高清震撼大片",
    icon: <Clapperboard className="size-12" strokeWidth={1.75} />,
  },
];

const FLARE_MS = 1200;

export default function StartPage() {
  const navigate = useNavigate();
  const { setTheme } = useTheme();
  const [light, setLight] = useState<"on" | "flare">("on");
  const [picked, setPicked] = useState<Kind | null>(null);
  const [shown, setShown] = useState(false);
  const pickedRef = useRef(false);
  const timerRef = useRef<number | undefined>(undefined);
  const spotlightRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const frame = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    let frame = 0;
    let angle = 0;
    const onMove = (e: PointerEvent) => {
      angle = spotlightAngle(e.clientX, window.innerWidth);
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const el = spotlightRef.current;
        if (el) el.style.transform = `translateX(-50%) rotate(${angle}deg)`;
      });
    };
    window.addEventListener("pointermove", onMove);
    return () => {
      window.removeEventListener("pointermove", onMove);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  useEffect(() => () => window.clearTimeout(timerRef.current), []);

  const pick = (kind: Kind) => {
    if (pickedRef.current) return;
    pickedRef.current = true;
    setLight("flare");
    setPicked(kind);
    timerRef.current = window.setTimeout(() => {
      setTheme("light");
      void navigate(`/projects?tab=${kind}`);
    }, FLARE_MS);
  };

  return (
    <div
      data-testid="start-page"
      className={cn(
        "relative flex min-h-screen flex-1 flex-col items-center justify-center overflow-hidden bg-[#070707] px-6 py-16 text-white transition-opacity duration-700 ease-out selection:bg-[#2d8afc]/30",
        shown ? "opacity-100" : "opacity-0",
      )}
    >
      <div className="pointer-events-none absolute inset-0 bg-[radial-gradient(ellipse_at_top,rgba(255,255,255,0.06),transparent_60%)]" />
      <div
        ref={spotlightRef}
        data-testid="spotlight"
        style={{
          transform: "translateX(-50%) rotate(0deg)",
          clipPath: "polygon(50% 0%, 0% 100%, 100% 100%)",
          background:
            "linear-gradient(to bottom, rgba(255,248,235,0.45) 0%, rgba(255,248,235,0.08) 55%, rgba(255,248,235,0) 100%)",
        }}
        className={cn(
          "pointer-events-none absolute top-0 left-1/2 h-[85vh] w-[440px] origin-top transition-[opacity,filter] duration-500",
          light === "flare" ? "opacity-100 brightness-200" : "opacity-50 brightness-110",
        )}
      />
      <div className="pointer-events-none absolute top-0 left-1/2 size-2 -translate-x-1/2 -translate-y-1/2 rounded-full bg-white shadow-[0_0_24px_8px_rgba(255,255,255,0.5)]" />

      <div
        className={cn(
          "relative mb-16 flex flex-col items-center text-center transition-all duration-700",
          picked && "scale-95 opacity-0",
        )}
      >
        <span className="rounded-full border border-white/10 bg-white/5 px-3 py-1 text-xs text-[#8dc0ff]">AI 创作</span>
        <h1 className="mt-5 text-4xl font-semibold tracking-tight sm:text-5xl">开启您的 AI 创作旅程</h1>
        <p className="mt-4 text-white/45">选择您今日的创作舞台</p>
      </div>

      <div className="relative grid w-full max-w-4xl grid-cols-1 gap-8 sm:grid-cols-2">
        {CARDS.map((card) => {
          const isPicked = picked === card.kind;
          const isOther = picked !== null && !isPicked;
          return (
            <button
              key={card.kind}
              type="button"
              onClick={() => pick(card.kind)}
              className={cn(
                "group flex cursor-pointer flex-col items-center rounded-[1.75rem] border border-white/10 bg-white/[0.04] p-12 text-center backdrop-blur-xl transition-all duration-500 outline-none",
                "hover:-translate-y-1 hover:border-[#2d8afc]/40 hover:bg-white/[0.07] focus-visible:ring-2 focus-visible:ring-[#2d8afc]",
                isPicked && "scale-[1.02] border-[#2d8afc]/60 shadow-[0_0_60px_-8px_rgba(45,138,252,0.5)]",
                isOther && "pointer-events-none scale-95 opacity-25",
              )}
            >
              <span className="flex size-22 items-center justify-center rounded-2xl border border-white/10 bg-white/[0.06] text-white/85">
                {card.icon}
              </span>
              <span className="mt-6 text-xl font-semibold text-white/90">{card.heading}</span>
              <span className="mt-2 max-w-64 text-sm text-white/45">{card.text}</span>
            </button>
          );
        })}
      </div>

      <div
        aria-hidden="true"
        className={cn(
          "pointer-events-none fixed inset-0 z-50 bg-white transition-opacity duration-1000",
          picked ? "opacity-100" : "opacity-0",
        )}
      />
    </div>
  );
}
