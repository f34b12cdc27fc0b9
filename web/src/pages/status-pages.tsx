import { useEffect, type ReactNode } from "react";
import { Link } from "react-router";
import { Button, buttonVariants } from "../components/ui/button";

function StatusColumn({
  emoji,
  title,
  text,
  children,
}: {
  emoji: string;
  title: string;
  text: string;
  children: ReactNode;
}) {
  return (
    <div className="mx-auto flex w-full max-w-[28rem] flex-1 flex-col items-center justify-center px-6 py-24 text-center">
      <div className="text-5xl" aria-hidden="true">
        {emoji}
      </div>
      <h1 className="mt-4 text-2xl leading-tight font-semibold tracking-tight">{title}</h1>
      <p className="mt-2 text-sm text-muted-foreground">{text}</p>
      <div className="mt-6 flex items-center justify-center gap-3">{children}</div>
    </div>
  );
}

export function NotFoundPage() {
  return (
    <StatusColumn emoji="🧭" title="页面不存在" text="你访问的页面找不到，或已被移动。">
      <Link to="/" className={buttonVariants({ className: "h-11 px-5" })}>
        返回首页
      </Link>
    </StatusColumn>
  );
}

export function ErrorPage({ error, retry }: { error: unknown; retry: () => void }) {
  useEffect(() => {
    console.error(error);
  }, [error]);
  return (
    <StatusColumn emoji="😵" title="出错了" text="页面遇到一点问题。可以重试，或返回首页。">
      <Button className="h-11 px-5" onClick={retry}>
        重试
      </Button>
      <Link to="/" className={buttonVariants({ variant: "outline", className: "h-11 px-5" })}>
        返回首页
      </Link>
    </StatusColumn>
  );
}
